// The power manager as tests see it: system power transitions, the platform's
// D3cold ability, and the device power states drivers reported.
#pragma once

#include <cstdint>

#include <nt/kernel.h>

namespace ntsim::power {

// A system power transition (from a simulated PASSIVE_LEVEL thread): to sleep,
// QUERY_POWER to every started device stack (children before parents), then,
// when all agree, SET_POWER to each; back to S0, SET_POWER parents first. Each
// request is waited for; each carries the system power state context (S4 with
// PowerActionShutdownOff is the fast start-up's hybrid shutdown: target S5).
// Returns the first refusal of a query (the transition is then not made) or
// STATUS_SUCCESS.
NTSTATUS set_system_state(SYSTEM_POWER_STATE state, POWER_ACTION action = PowerActionSleep);
SYSTEM_POWER_STATE system_state();
// Another driver of the system refuses the next system power query with `status`
// (after every stack here was queried), so that transition is cancelled.
void refuse_next_query(NTSTATUS status);

// Whether the platform can remove a function's main power (D3cold); default yes.
void set_platform_d3cold(bool supported);
// Whether the platform can wake a device (wait-wake); default yes. Without it the
// PCI bus driver refuses every wait-wake request with STATUS_NOT_SUPPORTED.
void set_platform_wake(bool supported);

// Whether the platform is always-on-always-connected (ZwPowerInformation's
// PlatformInformation); default yes.
void set_platform_aoac(bool aoac);

// The PCI bus driver fails the next `count` SET_POWER requests to device power state
// `state` with `status` (count 0: none any more); the function stays where it was.
void fail_device_power(DEVICE_POWER_STATE state, NTSTATUS status, unsigned count = 1);
// How many device power requests failed by injection so far.
size_t failed_device_power();

// The last state a driver reported with PoSetPowerState for the device (D0 when none).
DEVICE_POWER_STATE reported_device_state(PDEVICE_OBJECT device);

// A PME from the function at bus/device/function (from the interrupt sink).
void pme(uint32_t bdf);
// A wake event while the system sleeps brings it back to S0 (queued on the PnP thread).
void wake_system();

// The console display state (screen on or off): every registered power-setting
// callback for it hears the new value (from a simulated PASSIVE_LEVEL thread).
void set_display_state(bool on);
// Power-setting registrations still held.
size_t power_setting_registrations();
void reset_power_settings();

// Forgets recorded states (a new machine).
void reset();

} // namespace ntsim::power
