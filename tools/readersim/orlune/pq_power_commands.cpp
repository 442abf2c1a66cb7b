// The power commands on Orlune's reader.
#include <ntsim/pnp_manager.h>
#include <ntsim/power_host.h>

#include "orlune/pdx.h"

#include "../power_commands.h"
#include "../session.h"

namespace readersim {

std::string device_power_text(Session&)
{
    PDEVICE_OBJECT pdo = ntsim::pnp::pci_pdo(1, 0, 0);
    PDEVICE_OBJECT fdo = pdo != nullptr ? pdo->AttachedDevice : nullptr;
    const DEVICE_POWER_STATE state = fdo != nullptr ? fdo_of(fdo)->PowerState : PowerDeviceD3;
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
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(seconds) * 10000000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    c.out << "idle " << seconds << " s, reader in " << device_power_text(c.session) << "\n";
    return true;
}

} // namespace readersim
