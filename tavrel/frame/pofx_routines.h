// The optional power-framework routines, looked up by name at load. A pointer stays NULL
// when the running system lacks the routine; the power-framework code decides from these
// pointers whether the framework is used.
#pragma once

#include <nt/kernel.h>

extern nt_pofx_activate_component_fn pPoFxActivateComponent;
extern nt_pofx_idle_component_fn pPoFxIdleComponent;
extern nt_pofx_set_component_wake_fn pPoFxSetComponentWake;
extern nt_pofx_complete_idle_state_fn pPoFxCompleteIdleState;
extern nt_pofx_complete_idle_condition_fn pPoFxCompleteIdleCondition;
extern nt_pofx_report_device_powered_on_fn pPoFxReportDevicePoweredOn;
extern nt_pofx_complete_device_power_not_required_fn pPoFxCompleteDevicePowerNotRequired;
extern nt_pofx_register_device_fn pPoFxRegisterDevice;
extern nt_pofx_unregister_device_fn pPoFxUnregisterDevice;
extern nt_pofx_start_device_power_management_fn pPoFxStartDevicePowerManagement;
extern nt_pofx_complete_directed_power_down_fn pPoFxCompleteDirectedPowerDown;

// Looks the eleven routines up with MmGetSystemRoutineAddress, tracing each result.
void tav_init_pofx_routines();
