// The Windows version level of AddDevice: the first NTDDI version the system has.
#include "add_device.h"

#include "trace.h"

namespace {

// Maps the running Windows version to a small level number by asking for each listed NTDDI version
// in turn and taking the first available one.
struct os_level_entry {
    ULONG ntddi;
    LONG level;
    PCSTR text;
};

// Must stay newest first, since the check also succeeds for versions older than the running
// system: on 0x06010000 three entries fail and level 3 is returned.
constexpr os_level_entry os_levels[] = {
    {0x0A000000, 0, "OS is Win10 \n"},       {0x06030000, 1, "OS is WinBlue \n"},
    {0x06020000, 2, "OS is Win8 \n"},        {0x06010000, 3, "OS is Win7 \n"},
    {0x06000100, 4, "OS is Server 2008 \n"}, {0x06000000, 5, "OS is VISTA \n"},
    {0x05020000, 6, "OS is Server 2003 \n"}, {0x05010000, 7, "OS is WinXp \n"},
    {0x05000000, 8, "OS is Win2k \n"},
};

constexpr LONG os_level_unknown = 11;

} // namespace

LONG tav_get_os_level()
{
    for (const os_level_entry& entry : os_levels) {
        if (RtlIsNtDdiVersionAvailable(entry.ntddi)) {
            TAV_TRACE(TAV_DBG_INFO, "%s", entry.text);
            return entry.level;
        }
    }
    TAV_TRACE(TAV_DBG_INFO, "OS is NotDefined \n");
    return os_level_unknown;
}
