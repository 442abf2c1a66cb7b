// Registration with the power framework and the component's callbacks. The framework says
// when device power is not required (the idle work item of selective suspend then puts the
// reader into runtime D3) and when it is required again (the reader is woken or simply
// reported on).
#include "pofx.h"

#include "dispatch.h"
#include "kernel_helpers.h"
#include "pofx_routines.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

constexpr LONG OS_LEVEL_WIN8 = 2;
constexpr ULONG COMPONENT = 0;
constexpr ULONGLONG POFX_DEVICE_FLAGS = PO_FX_DEVICE_FLAG_DFX_FLAGS;
constexpr ULONG DIRECTED_TIMEOUT_S = 1;
// Windows 10 build 18364 brought the V3 record with directed power.
constexpr ULONG DIRECTED_POWER_BUILD = 18364;

// The fields every record version shares.
template <typename Record>
void fill_common(fdx* f, Record* r, ULONG version)
{
    RtlZeroMemory(r, sizeof(*r));
    r->Version = version;
    r->ComponentActiveConditionCallback = ActiveConditionCallback;
    r->ComponentIdleConditionCallback = IdleConditionCallback;
    r->ComponentIdleStateCallback = IdleStateCallback;
    r->DevicePowerRequiredCallback = DevicePowerRequiredCallback;
    r->DevicePowerNotRequiredCallback = DevicePowerNotRequiredCallback;
    r->DeviceContext = f;
    r->ComponentCount = 1;
    r->Components[0].IdleStateCount = 1;
    r->Components[0].IdleStates = &f->PofxIdleState;
}

void fill_idle_state(fdx* f)
{
    RtlZeroMemory(&f->PofxIdleState, sizeof(f->PofxIdleState));
    // F0 only: the reader's power is saved by the device power states, not the component.
    f->PofxIdleState.NominalPower = PO_FX_UNKNOWN_POWER;
}

void tav_build_pofx_device_v1(fdx* f)
{
    fill_idle_state(f);
    fill_common(f, &f->PofxDeviceV1, PO_FX_VERSION_V1);
}

void tav_build_pofx_device_v2(fdx* f)
{
    fill_idle_state(f);
    fill_common(f, &f->PofxDeviceV2, PO_FX_VERSION_V2);
    f->PofxDeviceV2.Flags = POFX_DEVICE_FLAGS;
}

void tav_build_pofx_device_v3(fdx* f)
{
    fill_idle_state(f);
    fill_common(f, &f->PofxDeviceV3, PO_FX_VERSION_V3);
    f->PofxDeviceV3.Flags = POFX_DEVICE_FLAGS;
    f->PofxDeviceV3.DirectedPowerUpCallback = DirectedPowerUpCallback;
    f->PofxDeviceV3.DirectedPowerDownCallback = DirectedPowerDownCallback;
    f->PofxDeviceV3.DirectedFxTimeoutInSeconds = DIRECTED_TIMEOUT_S;
}

// The record this system takes: V1 on Windows 8 (6.2), which knows no other; V2 from
// Windows 8.1 up to Windows 10 build 18363; V3 with directed power from build 18364.
PPO_FX_DEVICE build_record(fdx* f, const RTL_OSVERSIONINFOW& v)
{
    if (v.dwMajorVersion == 6 && v.dwMinorVersion <= 2) {
        TAV_TRACE(TAV_DBG_PNP, "===><=== Register PO_FX_DEVICE_V1\n");
        tav_build_pofx_device_v1(f);
        return reinterpret_cast<PPO_FX_DEVICE>(&f->PofxDeviceV1);
    }
    if (v.dwMajorVersion < 10 || v.dwBuildNumber < DIRECTED_POWER_BUILD) {
        TAV_TRACE(TAV_DBG_PNP, "===><=== Register PO_FX_DEVICE_V2\n");
        tav_build_pofx_device_v2(f);
        return &f->PofxDeviceV2;
    }
    TAV_TRACE(TAV_DBG_PNP, "===><=== Register PO_FX_DEVICE_V3\n");
    tav_build_pofx_device_v3(f);
    return reinterpret_cast<PPO_FX_DEVICE>(&f->PofxDeviceV3);
}

VOID NTAPI tav_ss_power_required_workitem(PDEVICE_OBJECT fdo, PVOID context)
{
    PIO_WORKITEM work_item = static_cast<PIO_WORKITEM>(context);
    fdx* f = tav_fdx(fdo);
    TAV_TRACE(TAV_DBG_PNP,
              "===><=== -> PoFx DeviePowerRequiredCallback workitem, wait for NoSSDpcWorkItemPendingEvent\n");
    KeWaitForSingleObject(&f->NoSSDpcWorkItemPendingEvent, Executive, KernelMode, FALSE, NULL);
    const bool available = tav_ss_available(f);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx DevicePowerRequiredCallback, ss_available=%d, IsD0=%d\n",
              int(available), int(f->IsD0));
    // A reader that never went down (the idle work found it busy, or its D3 request
    // failed) is on already: only a reader below D0 needs the wake, which reports it on.
    if (!available || f->IsD0 || f->DevPower == TAV_DEVICE_POWER_D0) {
        tav_pofx_report_powered_on(f);
    } else {
        tav_pcie_cancel_ss(f, 0);
    }
    KeSetEvent(&f->NoPofxRequiredWorkEvent, IO_NO_INCREMENT, FALSE);
    IoFreeWorkItem(work_item);
}

} // namespace

bool tav_pofx_routines_valid()
{
    return pPoFxActivateComponent != NULL && pPoFxIdleComponent != NULL && pPoFxSetComponentWake != NULL &&
           pPoFxCompleteIdleState != NULL && pPoFxCompleteIdleCondition != NULL &&
           pPoFxReportDevicePoweredOn != NULL && pPoFxCompleteDevicePowerNotRequired != NULL &&
           pPoFxRegisterDevice != NULL && pPoFxUnregisterDevice != NULL && pPoFxStartDevicePowerManagement != NULL;
}

NTSTATUS tav_register_pofx(fdx* f)
{
    if (!f->CurrentPara->supportPoFx) {
        f->PoHandle = NULL;
        TAV_TRACE(TAV_DBG_PNP, "supportPoFx=0, do not register PoFx\n");
        return STATUS_SUCCESS;
    }
    if (f->PoHandle != NULL) {
        TAV_TRACE(TAV_DBG_PNP, "===><=== PoFx already registered!\n");
        return STATUS_SUCCESS;
    }
    if (f->OsLevel > OS_LEVEL_WIN8) {
        return STATUS_SUCCESS;
    }
    if (!tav_pofx_routines_valid()) {
        TAV_TRACE(TAV_DBG_PNP, "===><=== Invalid PoFx routines, pls check again!\n");
        return STATUS_SUCCESS;
    }
    RTL_OSVERSIONINFOW v;
    RtlZeroMemory(&v, sizeof(v));
    v.dwOSVersionInfoSize = sizeof(v);
    RtlGetVersion(&v);
    TAV_TRACE(TAV_DBG_PNP, "===><=== OS Ver: size %d, %d.%d.%d.%d\n", int(v.dwOSVersionInfoSize),
              int(v.dwMajorVersion), int(v.dwMinorVersion), int(v.dwBuildNumber), int(v.dwPlatformId));
    PPO_FX_DEVICE record = build_record(f, v);
    POHANDLE handle = NULL;
    const NTSTATUS status = pPoFxRegisterDevice(f->PhysicalDeviceObject, record, &handle);
    TAV_TRACE(TAV_DBG_PNP, "===><=== PoFxRegisterDevice return %#x\n", unsigned(status));
    f->PoHandle = NT_SUCCESS(status) ? handle : NULL;
    return status;
}

void tav_pofx_start(fdx* f)
{
    if (f->PoHandle == NULL) {
        return;
    }
    InterlockedExchange(&f->PofxActiveCount, 0);
    // The reader is in D0 when it registers: a device-power-required notice before the
    // first idle power-down finds it on.
    f->IsD0 = 1;
    tav_pofx_activate(f, PO_FX_FLAG_BLOCKING);
    f->PofxComponentActive = 1;
    f->PofxIdleRequestOn = 1;
    TAV_TRACE(TAV_DBG_PNP, "===><=== PoFxStartDevicePowerManagement\n");
    pPoFxStartDevicePowerManagement(f->PoHandle);
}

void tav_pofx_activate(fdx* f, ULONG flags)
{
    TAV_TRACE(TAV_DBG_PNP, "===> PoFxActivateComponent\n");
    f->PofxActivated = 1;
    pPoFxActivateComponent(f->PoHandle, COMPONENT, flags);
    const LONG count = InterlockedIncrement(&f->PofxActiveCount);
    TAV_TRACE(TAV_DBG_PNP, "<=== PoFxActivateComponent, PofxActiveCount=%d\n", int(count));
    if (count > 1) {
        pPoFxIdleComponent(f->PoHandle, COMPONENT, 0);
        InterlockedDecrement(&f->PofxActiveCount);
    }
}

void tav_pofx_report_powered_on(fdx* f)
{
    TAV_TRACE(TAV_DBG_PNP, "===><=== PoFxReportDevicePoweredOn\n");
    f->IsD0 = 1;
    pPoFxReportDevicePoweredOn(f->PoHandle);
}

void tav_pofx_leave(fdx* f)
{
    if (f->PoHandle == NULL) {
        return;
    }
    while (f->PofxActiveCount > 0) {
        pPoFxIdleComponent(f->PoHandle, COMPONENT, PO_FX_FLAG_BLOCKING);
        InterlockedDecrement(&f->PofxActiveCount);
        TAV_TRACE(TAV_DBG_POWER, "PofxActiveCount=%d\n", int(f->PofxActiveCount));
    }
    // The last idle may have told the driver that device power is not required, and a
    // device-power-required notice may still be served: both work items use the handle.
    KeWaitForSingleObject(&f->NoSSDpcWorkItemPendingEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&f->NoPofxRequiredWorkEvent, Executive, KernelMode, FALSE, NULL);
    // A wake queued from DISPATCH_LEVEL (the DPC, the wait-wake completion) may still run:
    // it uses the handle and its work item must be given back before the device goes.
    while (f->PofxWakeWorkItems != 0)
        tav_delay_ms(1);
    tav_unregister_pofx(f);
}

void tav_unregister_pofx(fdx* f)
{
    if (f->PoHandle == NULL) {
        return;
    }
    TAV_TRACE(TAV_DBG_PNP, "===><=== PoFxUnregisterDevice\n");
    pPoFxUnregisterDevice(f->PoHandle);
    f->PoHandle = NULL;
}

VOID NTAPI ActiveConditionCallback(PVOID context, ULONG component)
{
    UNREFERENCED_PARAMETER(component);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx ActiveConditionCallback\n");
    f->PofxComponentActive = 1;
    TAV_TRACE(TAV_DBG_PNP, "===><=== <- PoFx ActiveConditionCallback\n");
}

VOID NTAPI IdleConditionCallback(PVOID context, ULONG component)
{
    UNREFERENCED_PARAMETER(component);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx IdleConditionCallback\n");
    f->PofxComponentActive = 0;
    pPoFxCompleteIdleCondition(f->PoHandle, COMPONENT);
    TAV_TRACE(TAV_DBG_PNP, "===><=== <- PoFx IdleConditionCallback\n");
}

VOID NTAPI IdleStateCallback(PVOID context, ULONG component, ULONG state)
{
    UNREFERENCED_PARAMETER(component);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===><=== -> PoFx IdleStateCallback, State=%d\n", int(state));
    pPoFxCompleteIdleState(f->PoHandle, COMPONENT);
    TAV_TRACE(TAV_DBG_PNP, "===><=== <- PoFx IdleStateCallback\n");
}

VOID NTAPI DevicePowerNotRequiredCallback(PVOID context)
{
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_PNP, "===> PoFx DevicePowerNotRequiredCallback\n");
    if (tav_ss_available(f) && f->EnterRTD3WorkItem == NULL) {
        TAV_TRACE(TAV_DBG_INTCTRL, "SELECTIVESUPSPEND: Device is Idle,so can be suspend\n");
        KeClearEvent(&f->NoSSDpcWorkItemPendingEvent);
        PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
        if (work_item != NULL) {
            f->EnterRTD3WorkItem = work_item;
            TAV_TRACE(TAV_DBG_POWER, "SELECTIVESUPSPEND:queue work item\n");
            IoQueueWorkItem(work_item, tav_ss_idle_request_workitem, DelayedWorkQueue, work_item);
        } else {
            TAV_TRACE(TAV_DBG_ERROR, "SELECTIVESUPSPEND:Cannot alloc memory for work item\n");
            KeSetEvent(&f->NoSSDpcWorkItemPendingEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    TAV_TRACE(TAV_DBG_PNP, "===><=== PoFx pPoFxCompleteDevicePowerNotRequired\n");
    pPoFxCompleteDevicePowerNotRequired(f->PoHandle);
    TAV_TRACE(TAV_DBG_PNP, "<=== PoFx DevicePowerNotRequiredCallback\n");
}

VOID NTAPI DevicePowerRequiredCallback(PVOID context)
{
    fdx* f = static_cast<fdx*>(context);
    PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
    if (work_item != NULL) {
        KeClearEvent(&f->NoPofxRequiredWorkEvent);
        TAV_TRACE(TAV_DBG_POWER, "PoFx DeviePowerRequiredCallback:queue work item\n");
        IoQueueWorkItem(work_item, tav_ss_power_required_workitem, DelayedWorkQueue, work_item);
    } else {
        // The framework waits for the report: a reader in D0 is reported on at once; one
        // below D0 is reported by the next wake that brings it up.
        TAV_TRACE(TAV_DBG_ERROR, "PoFx DeviePowerRequiredCallback:Cannot alloc memory for work item\n");
        if (f->DevPower == TAV_DEVICE_POWER_D0) {
            tav_pofx_report_powered_on(f);
        }
    }
    TAV_TRACE(TAV_DBG_PNP, "===><=== <- PoFx DevicePowerRequiredCallback\n");
}
