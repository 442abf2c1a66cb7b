// What the power manager's files share inside ntsim.
#pragma once

#include <nt/kernel.h>

namespace ntsim::power {

// True when the simulated Windows version is at least major.minor (and, for
// Windows 10 and later, at least `build`).
bool routine_available(ULONG major, ULONG minor, ULONG build);

// True while a system transition to S3 or deeper sends its SET_POWER requests and while
// the system stays there: the platform then keeps only auxiliary power, so a function
// put into D3 loses its main power whatever its driver allowed for D3cold in S0.
bool sleep_removes_main_power();

// Forgets the device power failures injected so far (a new machine).
void clear_device_power_failures();

} // namespace ntsim::power
