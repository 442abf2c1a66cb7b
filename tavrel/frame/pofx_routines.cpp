// Look-up of the power-framework routines by name.
#include "pofx_routines.h"

#include "trace.h"

// Resolves the power framework's entry points at run time, so the driver does not need them as
// imports. tav_init_pofx_routines must run before tav_register_pofx, which registers nothing while
// a pointer that tav_pofx_routines_valid tests is NULL. Once the device is registered, the other
// code calls through those pointers without testing them again.
nt_pofx_activate_component_fn pPoFxActivateComponent = NULL;
nt_pofx_idle_component_fn pPoFxIdleComponent = NULL;
nt_pofx_set_component_wake_fn pPoFxSetComponentWake = NULL;
nt_pofx_complete_idle_state_fn pPoFxCompleteIdleState = NULL;
nt_pofx_complete_idle_condition_fn pPoFxCompleteIdleCondition = NULL;
nt_pofx_report_device_powered_on_fn pPoFxReportDevicePoweredOn = NULL;
nt_pofx_complete_device_power_not_required_fn pPoFxCompleteDevicePowerNotRequired = NULL;
nt_pofx_register_device_fn pPoFxRegisterDevice = NULL;
nt_pofx_unregister_device_fn pPoFxUnregisterDevice = NULL;
nt_pofx_start_device_power_management_fn pPoFxStartDevicePowerManagement = NULL;
// Left out of tav_pofx_routines_valid, so a system lacking it can still register;
// complete_directed_power_down tests it before the call.
nt_pofx_complete_directed_power_down_fn pPoFxCompleteDirectedPowerDown = NULL;

namespace {

// Needs PASSIVE_LEVEL, as MmGetSystemRoutineAddress does. The string only points at the name, so
// nothing is freed.
PVOID lookup(PCWSTR name)
{
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, name);
    return MmGetSystemRoutineAddress(&routine);
}

} // namespace

// Stores the routine's address in p<name> and traces "p<name>=0x%p".
#define TAV_LOOKUP_POFX(name)                                          \
    do {                                                               \
        p##name = reinterpret_cast<decltype(p##name)>(lookup(NT_TEXT(#name))); \
        TAV_TRACE(TAV_DBG_PNP, "p" #name "=0x%p\n", reinterpret_cast<PVOID>(p##name)); \
    } while (0)

void tav_init_pofx_routines()
{
    // The argument is both export name and variable suffix: this looks up "PoFxActivateComponent"
    // and fills pPoFxActivateComponent.
    TAV_LOOKUP_POFX(PoFxActivateComponent);
    TAV_LOOKUP_POFX(PoFxIdleComponent);
    TAV_LOOKUP_POFX(PoFxSetComponentWake);
    TAV_LOOKUP_POFX(PoFxCompleteIdleState);
    TAV_LOOKUP_POFX(PoFxCompleteIdleCondition);
    TAV_LOOKUP_POFX(PoFxReportDevicePoweredOn);
    TAV_LOOKUP_POFX(PoFxCompleteDevicePowerNotRequired);
    TAV_LOOKUP_POFX(PoFxRegisterDevice);
    TAV_LOOKUP_POFX(PoFxUnregisterDevice);
    TAV_LOOKUP_POFX(PoFxStartDevicePowerManagement);
    TAV_LOOKUP_POFX(PoFxCompleteDirectedPowerDown);
}
