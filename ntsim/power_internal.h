// What the power manager's files share inside ntsim.
#pragma once

#include <nt/kernel.h>

namespace ntsim::power {

// True when the simulated Windows version is at least major.minor (and, for
// Windows 10 and later, at least `build`).
bool routine_available(ULONG major, ULONG minor, ULONG build);

} // namespace ntsim::power
