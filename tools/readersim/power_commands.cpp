#include "power_commands.h"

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
    const uint64_t seconds = cmd.count; // checked with the command line
    tav_delay_ms(ULONG(seconds * 1000));
    c.out << "idle " << seconds << " s, reader in " << device_power_text(c.session) << "\n";
    return true;
}

} // namespace readersim
