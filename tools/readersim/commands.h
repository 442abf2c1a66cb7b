// The commands readersim runs against the child disk, one table: name, arguments, help
// and the routine that does the work inside the session.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "options.h"

namespace readersim {

class Session;

// What a command writes: its report on `out`; a failure returns false with a one-line
// reason in `error`.
struct CommandContext {
    Session& session;
    std::ostream& out;
    std::string* error;
};

struct CommandSpec {
    const char* name;
    unsigned arguments;
    const char* usage;
    const char* help;
    bool (*run)(CommandContext& c, const Command& command);
};

const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(const std::string& name);

} // namespace readersim
