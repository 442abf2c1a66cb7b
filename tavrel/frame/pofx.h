// The power framework: the function device registered as a device of one component, the
// framework's callbacks, activation and idling of the component, and directed power.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// True when every framework routine but PoFxCompleteDirectedPowerDown was found at load.
bool tav_pofx_routines_valid();
// Registers the function device (start work item). Success also when nothing was
// registered: the parameter is off, the device is registered already, the system is older
// than Windows 8 or lacks a routine.
NTSTATUS tav_register_pofx(fdx* fdx);
// After a registration: the component activated (blocking), the core allowed to ask for
// idle, power management started (PASSIVE_LEVEL).
void tav_pofx_start(fdx* fdx);
// Removal: every activation idled, the idle work the last idle started awaited, the
// device unregistered (PASSIVE_LEVEL).
void tav_pofx_leave(fdx* fdx);
void tav_unregister_pofx(fdx* fdx);

// Activates component 0 for the driver (`flags`: PO_FX_FLAG_BLOCKING or 0) and keeps one
// activation outstanding: an activation beyond the first is idled again at once.
void tav_pofx_activate(fdx* fdx, ULONG flags);
// Tells the framework the device is powered on (IsD0 set).
void tav_pofx_report_powered_on(fdx* fdx);

// Work item of a wake at DISPATCH_LEVEL: the component activated (context: the work item).
VOID NTAPI tav_pofx_active_delaywork(PDEVICE_OBJECT fdo, PVOID context);

// Framework callbacks (context: the fdx).
VOID NTAPI ActiveConditionCallback(PVOID context, ULONG component);
VOID NTAPI IdleConditionCallback(PVOID context, ULONG component);
VOID NTAPI IdleStateCallback(PVOID context, ULONG component, ULONG state);
VOID NTAPI DevicePowerRequiredCallback(PVOID context);
VOID NTAPI DevicePowerNotRequiredCallback(PVOID context);
VOID NTAPI DirectedPowerDownCallback(PVOID context, ULONG flags);
VOID NTAPI DirectedPowerUpCallback(PVOID context, ULONG flags);
