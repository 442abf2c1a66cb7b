#include "power_commands.h"

#include <cstdlib>

#include <ntsim/power_host.h>

#include "session.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/kernel_helpers.h"

namespace readersim {

std::string device_power_text(Session& session)
{
    const DEVICE_POWER_STATE state = ntsim::power::reported_device_state(session.reader()->Self);
    return "D" + std::to_string(int(state) - int(PowerDeviceD0));
}

bool sleep_and_wake(CommandContext& c, const Command&)
{
    if (ntsim::power::set_system_state(PowerSystemSleeping3) != STATUS_SUCCESS) {
        *c.error = "sleep: the system could not enter S3";
        return false;
    }
    c.out << "system in S3, reader in " << device_power_text(c.session) << "\n";
    if (ntsim::power::set_system_state(PowerSystemWorking) != STATUS_SUCCESS) {
        *c.error = "sleep: the system could not return to S0";
        return false;
    }
    c.out << "system in S0, reader in " << device_power_text(c.session) << "\n";
    return true;
}

bool idle(CommandContext& c, const Command& cmd)
{
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(cmd.args[0].c_str(), &end, 10);
    if (cmd.args[0].empty() || *end != '\0' || cmd.args[0][0] == '-' || seconds > 86400) {
        *c.error = "idle: SECONDS is a whole number up to 86400";
        return false;
    }
    tav_delay_ms(ULONG(seconds * 1000));
    c.out << "idle " << seconds << " s, reader in " << device_power_text(c.session) << "\n";
    return true;
}

} // namespace readersim
