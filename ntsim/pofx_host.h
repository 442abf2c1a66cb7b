// The power framework as tests and the rest of ntsim see it: the registrations
// drivers made, directed power transitions a test asks for, and the checks at
// unload. Drivers reach the framework only through the PoFx* routines, which
// they look up by name (MmGetSystemRoutineAddress).
#pragma once

#include <cstddef>
#include <vector>

#include <nt/kernel.h>

namespace ntsim::pofx {

// Whether the device as a whole must be powered, as the framework last told the driver.
enum class DevicePower {
    Required,             // powered (initial state, or PoFxReportDevicePoweredOn came)
    NotRequiredPending,   // DevicePowerNotRequiredCallback sent, not yet completed
    NotRequired,          // PoFxCompleteDevicePowerNotRequired came
    RequiredPending,      // DevicePowerRequiredCallback sent, PoFxReportDevicePoweredOn not yet called
};

struct ComponentView {
    ULONG active_references = 0;
    bool active = true;   // the driver was last told the component is active (or was never told it is idle)
    ULONG idle_state = 0; // current F-state (0 is F0)
    bool wake = false;    // last PoFxSetComponentWake hint
};

struct DeviceView {
    ULONG version = 0;
    bool started = false; // PoFxStartDevicePowerManagement called
    DevicePower power = DevicePower::Required;
    std::vector<ComponentView> components;
};

// The registration of `pdo`, if a driver registered it.
bool view(PDEVICE_OBJECT pdo, DeviceView* out);

// Directed power transitions of a device registered with a V3 record whose flags
// allow them: calls DirectedPowerDownCallback and waits (at PASSIVE_LEVEL) for
// PoFxCompleteDirectedPowerDown, at most DirectedFxTimeoutInSeconds of virtual
// time (a verifier failure when it does not come: the system would bug-check).
// STATUS_NOT_SUPPORTED when the device cannot take directed power transitions.
NTSTATUS directed_power_down(PDEVICE_OBJECT pdo);
// Calls DirectedPowerUpCallback after a directed power down; the device power stays
// RequiredPending until the driver reports the device powered on, which completes the
// directed power-up (the framework waits for that report).
NTSTATUS directed_power_up(PDEVICE_OBJECT pdo);

// Reports every registration `driver` still holds; returns how many.
size_t check_unload(PDRIVER_OBJECT driver);
// Forgets every registration (a new machine).
void reset();

} // namespace ntsim::pofx

// The framework's routines under their system names (looked up by name).
extern "C" {
NTSTATUS NTAPI PoFxRegisterDevice(PDEVICE_OBJECT Pdo, PPO_FX_DEVICE Device, POHANDLE* Handle);
VOID NTAPI PoFxStartDevicePowerManagement(POHANDLE Handle);
VOID NTAPI PoFxUnregisterDevice(POHANDLE Handle);
VOID NTAPI PoFxActivateComponent(POHANDLE Handle, ULONG Component, ULONG Flags);
VOID NTAPI PoFxIdleComponent(POHANDLE Handle, ULONG Component, ULONG Flags);
VOID NTAPI PoFxSetComponentWake(POHANDLE Handle, ULONG Component, BOOLEAN WakeHint);
VOID NTAPI PoFxCompleteIdleState(POHANDLE Handle, ULONG Component);
VOID NTAPI PoFxCompleteIdleCondition(POHANDLE Handle, ULONG Component);
VOID NTAPI PoFxReportDevicePoweredOn(POHANDLE Handle);
VOID NTAPI PoFxCompleteDevicePowerNotRequired(POHANDLE Handle);
VOID NTAPI PoFxCompleteDirectedPowerDown(POHANDLE Handle);
}
