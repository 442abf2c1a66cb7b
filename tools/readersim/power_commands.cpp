/*
 * Names the reader's reported device power state by its distance from PowerDeviceD0, so
 * PowerDeviceD3 reads "D3".
 */
#include "power_commands.h"

#include <ntsim/power_host.h>

#include "session.h"
#include "tavrel/frame/device_ext.h"

namespace readersim {

std::string device_power_text(Session& session)
{
    const DEVICE_POWER_STATE state = ntsim::power::reported_device_state(session.reader()->Self);
    return "D" + std::to_string(int(state) - int(PowerDeviceD0));
}

} // namespace readersim
