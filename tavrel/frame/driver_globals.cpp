// Driver-wide state chosen at load.
#include "driver_globals.h"

// Starts from the pool type and mapping flags that older systems accept and switches both
// together, so a failed version query leaves a matching pair.
POOL_TYPE tav_pool_type = NonPagedPool;
ULONG tav_mdl_priority_flags = 0;
ULONGLONG tav_load_time = 0;
BOOLEAN tav_first_start_done = FALSE;

void tav_choose_pool_by_version()
{
    tav_pool_type = NonPagedPool;
    tav_mdl_priority_flags = 0;
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!NT_SUCCESS(RtlGetVersion(&version))) {
        return;
    }
    // Version 10.0 passes by its major number alone; 6.1 fails the minor test.
    if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2)) {
        tav_pool_type = NonPagedPoolNx;
        tav_mdl_priority_flags = MdlMappingNoExecute;
    }
}
