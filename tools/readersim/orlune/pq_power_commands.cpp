// The reader's device power state for the shared power commands, from Orlune.
#include <ntsim/pnp_manager.h>

#include "orlune/frame/pdx.h"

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

} // namespace readersim
