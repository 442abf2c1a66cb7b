// The Windows version the simulated kernel reports (RtlGetVersion, PsGetVersion,
// RtlIsNtDdiVersionAvailable). Settable by tests; Windows 10 22H2 by default.
#pragma once

#include <nt/host/types.h>

namespace ntsim {

struct Version {
    ULONG major = 10;
    ULONG minor = 0;
    ULONG build = 19045;

    // The NTDDI_* value of this version: the newest release whose build is not above ours.
    ULONG ntddi() const;
};

} // namespace ntsim
