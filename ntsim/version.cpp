/*
 * Maps a Windows version to its NTDDI value, by formula before version 10 and by a build table
 * from there on.
 */
#include "version.h"

#include <nt/host/ex.h>

namespace ntsim {

namespace {
struct Release {
    ULONG build;
    ULONG ntddi;
};
// Windows 10 and 11 releases by first build.
constexpr Release kWin10Releases[] = {
    {10240, NTDDI_WIN10},      {10586, NTDDI_WIN10_TH2}, {14393, NTDDI_WIN10_RS1}, {15063, NTDDI_WIN10_RS2},
    {16299, NTDDI_WIN10_RS3},  {17134, NTDDI_WIN10_RS4}, {17763, NTDDI_WIN10_RS5}, {18362, NTDDI_WIN10_19H1},
    {19041, NTDDI_WIN10_VB},   {20348, NTDDI_WIN10_FE},  {22000, NTDDI_WIN10_CO},  {22621, NTDDI_WIN10_NI},
    {26100, NTDDI_WIN11_GE},
};
}

ULONG Version::ntddi() const
{
    // Version 6.1 gives 0x06010000.
    if (major < 10)
        return (major << 24) | (minor << 16);
    ULONG result = NTDDI_WIN10;
    // The table ascends by build, so the last match wins: 19045 passes 19041 but not 20348.
    for (const auto& r : kWin10Releases)
        if (build >= r.build)
            result = r.ntddi;
    return result;
}

} // namespace ntsim
