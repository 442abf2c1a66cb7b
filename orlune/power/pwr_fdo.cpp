// Power requests of the function device: system power changes become device
// power requests for the reader's own stack; device power changes run the
// hardware side of the transition.
#include "../frame/general.h"
#include "../frame/icon.h"
#include "pwr.h"
#include "pwr_aspm.h"
#include "rtd3_idle.h"
#include "../frame/trace.h"

namespace {

// The system power state context of a hybrid shutdown: target S5, effective S4.
constexpr ULONG CONTEXT_TARGET_SHIFT = 8, CONTEXT_EFFECTIVE_SHIFT = 12, CONTEXT_STATE_MASK = 0xF;
constexpr ULONG CONTEXT_STATE_S5 = 6, CONTEXT_STATE_S4 = 5;

bool is_hybrid_shutdown(ULONG context)
{
    return ((context >> CONTEXT_TARGET_SHIFT) & CONTEXT_STATE_MASK) == CONTEXT_STATE_S5 &&
           ((context >> CONTEXT_EFFECTIVE_SHIFT) & CONTEXT_STATE_MASK) == CONTEXT_STATE_S4;
}

NTSTATUS pass_down(fdo_pdx* pdx, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = PoCallDriver(pdx->NextLowerDevice, Irp);
    release_removelock(&pdx->RemoveLock);
    return status;
}

NTSTATUS pass_down_with(fdo_pdx* pdx, PIRP Irp, PIO_COMPLETION_ROUTINE done)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, done, pdx, TRUE, TRUE, TRUE);
    return PoCallDriver(pdx->NextLowerDevice, Irp);
}

void finish_completion(fdo_pdx* pdx, PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    release_removelock(&pdx->RemoveLock);
}

NTSTATUS NTAPI FdoPwrQueryPowerComp(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        ERR_RECORD(pdx);
        TRACE("FdoPwrQueryPowerComp: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(Irp->IoStatus.Status));
        pdx->bPowerQuery = 0;
    }
    finish_completion(pdx, Irp);
    return STATUS_SUCCESS;
}

VOID NTAPI device_power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

VOID NTAPI device_power_up_requested(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK IoStatus)
{
    TRACE("SetSystemPowerUpComp - D0 done, status: %x\n", static_cast<unsigned>(IoStatus->Status));
}

NTSTATUS NTAPI FdoPwrSetSystemPowerUpComp(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        ERR_RECORD(pdx);
        finish_completion(pdx, Irp);
        return STATUS_SUCCESS;
    }
    if (PowerDeviceD0 < pdx->PowerState) {
        pdx->bSysPwrUpRequestDevicePwrUpIng = 1;
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        const NTSTATUS status =
            PoRequestPowerIrp(pdx->PciPdo, IRP_MN_SET_POWER, state, device_power_up_requested, nullptr, nullptr);
        TRACE("SetSystemPowerUpComp - PoRequestPowerIrp, newState: %x, status: %x\n", PowerDeviceD0,
              static_cast<unsigned>(status));
    }
    finish_completion(pdx, Irp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoPwrSetSystemPower(fdo_pdx* pdx, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const SYSTEM_POWER_STATE s = stack->Parameters.Power.State.SystemState;
    const DEVICE_POWER_STATE desired = s < PowerSystemSleeping1 ? PowerDeviceD0 : PowerDeviceD3;
    pdx->SystemPowerState = s;
    TRACE("FdoPwrSetSystemPower: S%u, D%u -> D%u\n", s - 1, pdx->PowerState - 1, desired - 1);
    // A reader on its way back from runtime D3 reaches D0 first.
    if (desired != PowerDeviceD0 && pdx->PowerState != PowerDeviceD0 &&
        !wait_bounded(&pdx->PwrOnEvent, POWER_WAIT_LIMIT_MS)) {
        ERR_RECORD(pdx);
        TRACE("FdoPwrSetSystemPower: no D0 before sleep, XXXXXXXXXXXXXXXX\n");
    }
    if (desired < pdx->PowerState)
        return pass_down_with(pdx, Irp, FdoPwrSetSystemPowerUpComp);
    if (desired > pdx->PowerState) {
        pdx->FastStartupShutdown =
            pdx->bIsVistaOrLater && is_hybrid_shutdown(stack->Parameters.Power.SystemContext) ? 1 : 0;
        FdoPwrSendDeviceSetPower(pdx, desired);
    } else if (desired == PowerDeviceD0 && pdx->DevicePnPState == Started && !pdx->bS0IdleActive) {
        // S0 for a reader already in D0 (a sleep that was queried and then refused or
        // given up): the wake-up before this request cancelled the idle timer, and
        // no re-initialisation follows to arm it again, so it starts here; an idle
        // reader would otherwise stay up until its next request.
        rtd3_start_idle_timer(pdx);
    }
    return pass_down(pdx, Irp);
}

NTSTATUS NTAPI FdoPwrSetDevicePowerUpComp(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        ERR_RECORD(pdx);
        TRACE("FdoPwrSetDevicePowerUpComp: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(Irp->IoStatus.Status));
    }
    FdoPwrSetDevicePowerState(pdx, IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState);
    finish_completion(pdx, Irp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoPwrSetDevicePower(fdo_pdx* pdx, PIRP Irp)
{
    const DEVICE_POWER_STATE n = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    TRACE("FdoPwrSetDevicePower: D%u -> D%u\n", pdx->PowerState - 1, n - 1);
    if (n < pdx->PowerState)
        return pass_down_with(pdx, Irp, FdoPwrSetDevicePowerUpComp);
    if (n > pdx->PowerState)
        FdoPwrSetDevicePowerState(pdx, n);
    return pass_down(pdx, Irp);
}

// The wait-wake request completed (PME, or cancelled by a power-up): unless
// the reader is already in D0, the runtime-D3 control thread brings it back.
NTSTATUS NTAPI FdoPwrWaitWakeComp(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    const bool taken = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdx->WaitWakeIrp), nullptr);
    if (taken)
        TRACE("FdoPwrWaitWakeComp: WaitWakeIrp taken\n");
    if (pdx->PowerState != PowerDeviceD0) {
        TRACE("FdoPwrWaitWakeComp: bS0IdleActive %x\n", pdx->bS0IdleActive);
        rtd3_request_power_up(pdx);
    }
    finish_completion(pdx, Irp);
    // The power-up took the request to cancel it and may not have called
    // IoCancelIrp yet: the request must outlive that call, so the one of the
    // two that comes second lets it complete.
    if (!taken && InterlockedExchange(&pdx->WaitWakeCancelGate, 1) == 0)
        return STATUS_MORE_PROCESSING_REQUIRED;
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    return STATUS_SUCCESS;
}

} // namespace

BOOLEAN wait_bounded(PVOID object, LONGLONG ms)
{
    LARGE_INTEGER limit;
    limit.QuadPart = -10000 * ms;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &limit) != STATUS_TIMEOUT;
}

NTSTATUS FdoPwrSendDeviceSetPower(fdo_pdx* pdx, DEVICE_POWER_STATE state)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    POWER_STATE ps;
    ps.DeviceState = state;
    // The request runs through this driver's own bounded power path.
    const NTSTATUS status = PoRequestPowerIrp(pdx->PciPdo, IRP_MN_SET_POWER, ps, device_power_done, &event, nullptr);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    else if (!NT_SUCCESS(status))
        ERR_RECORD(pdx);
    return STATUS_SUCCESS;
}

NTSTATUS FdoDispatchPower(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, status, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR minor = stack->MinorFunction;
    const POWER_STATE_TYPE type = stack->Parameters.Power.Type;
    pdx->LastPowerType = static_cast<UCHAR>(type);
    pdx->LastPowerMinor = minor;
    TRACE("FdoDispatchPower: minor %x, type %x\n", minor, type);
    const bool device_set = minor == IRP_MN_SET_POWER && type == DevicePowerState;
    if (minor != IRP_MN_WAIT_WAKE && minor != IRP_MN_QUERY_POWER && !device_set)
        rtd3_power_up_device(pdx, FALSE);

    switch (minor) {
    case IRP_MN_SET_POWER:
        if (type == SystemPowerState)
            return FdoPwrSetSystemPower(pdx, Irp);
        if (type == DevicePowerState)
            return FdoPwrSetDevicePower(pdx, Irp);
        ERR_RECORD(pdx);
        return pass_down(pdx, Irp);
    case IRP_MN_WAIT_WAKE:
        if (pdx->ext.uExtRtd3WwEnable) {
            IoMarkIrpPending(Irp);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, FdoPwrWaitWakeComp, pdx, TRUE, TRUE, TRUE);
            // Recorded before it goes down, so that its completion, however
            // early, takes it out again.
            InterlockedExchange(&pdx->WaitWakeCancelGate, 0);
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&pdx->WaitWakeIrp), Irp);
            PoStartNextPowerIrp(Irp);
            status = PoCallDriver(pdx->NextLowerDevice, Irp);
            if (!NT_SUCCESS(status))
                ERR_RECORD(pdx);
            return STATUS_PENDING;
        }
        return pass_down_with(pdx, Irp, FdoPwrQueryPowerComp);
    case IRP_MN_QUERY_POWER:
        pdx->bPowerQuery = 1;
        // The icons go before the system sleeps. Done here, at PASSIVE_LEVEL,
        // rather than in the completion, which may run at DISPATCH_LEVEL.
        if (type == SystemPowerState && pdx->ext.uExtSuspendDelIconKey && pdx->ext.uExtEnableIcon)
            IconDelCardLuns(pdx);
        return pass_down_with(pdx, Irp, FdoPwrQueryPowerComp);
    default:
        return pass_down(pdx, Irp);
    }
}
