// The storm's control requests beside the disk class, as users' tools send them: the
// reader's vendor codes (power state, parameter dump, memory log, configuration space)
// and the shell's (the drive map of the icons, the child's storage property and
// geometry). Each returns its status; none waits for anything but its own request.
#pragma once

#include <support/user_requests.h>

#include "tavrel/frame/device_interface.h"

namespace tavrel_storm {

using ntsim_test::ask;

// The reader's vendor code `which` (0 to 3): the power state, the parameter dump, the
// memory log, the first 64 bytes of configuration space (the tool runs as administrator).
inline NTSTATUS vendor_code(ntsim_test::UserCaller& app, unsigned which)
{
    switch (which) {
    case 0: return ask(app, IOCTL_TAV_GET_SS_STATE, {}, 1);
    case 1: return ask(app, IOCTL_TAV_DUMP_PARAS, {}, 4096);
    case 2: return ask(app, IOCTL_TAV_DUMP_MEM_LOG, {}, 4096);
    default: return ask(app, IOCTL_TAV_READ_CFG, {0, 0, 64}, 64);
    }
}

// What the shell asks: of the reader, which drive letter each LUN has; of the child disk,
// its device property and its geometry (`which` 0 to 2; `app` opened on the one asked).
inline NTSTATUS shell_code(ntsim_test::UserCaller& app, unsigned which)
{
    switch (which) {
    case 0: return ask(app, IOCTL_TAV_GET_LUN_DRIVE, {}, 32);
    case 1: return ntsim_test::query_device_property(app);
    default: return ask(app, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, sizeof(DISK_GEOMETRY));
    }
}

} // namespace tavrel_storm
