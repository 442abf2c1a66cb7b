// readersim's power commands: a system sleep and wake, virtual time without requests, and
// the reader's device power state.
#pragma once

#include <string>

#include "commands.h"

namespace readersim {

// "D0" to "D3": the state the reader last reported to the power manager.
std::string device_power_text(Session& session);
bool sleep_and_wake(CommandContext& c, const Command& cmd);
bool idle(CommandContext& c, const Command& cmd);

} // namespace readersim
