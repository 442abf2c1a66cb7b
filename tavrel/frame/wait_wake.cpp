// Wait-wake: one IRP_MN_WAIT_WAKE request kept at the PCI bus driver while the reader may
// wake the system or itself, cancelled without racing its completion; a wake that fires
// while the reader is in selective suspend brings it back to D0.
#include "dispatch.h"
#include "kernel_helpers.h"
#include "pofx.h"
#include "power.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

constexpr LONG OS_LEVEL_WIN8 = 2;

VOID NTAPI tav_ww_completion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                             PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    UNREFERENCED_PARAMETER(io_status);
    fdx* f = static_cast<fdx*>(context);
    tav_queue_pwrup_work(f, "In tav_ww_completion for power up, queue work item \n",
                         "In tav_ww_completion for power up, cannot alloc memory for work item \n");
    tav_decr_io_count(f);
}

// The framework's component activated for a wake: in a work item at DISPATCH_LEVEL.
void activate_component(fdx* f)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        tav_pofx_activate(f, PO_FX_FLAG_BLOCKING);
        return;
    }
    PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
    if (work_item != NULL) {
        InterlockedIncrement(&f->PofxWakeWorkItems);
        IoQueueWorkItem(work_item, tav_pofx_active_delaywork, DelayedWorkQueue, work_item);
    }
}

// A wake while the reader is in selective suspend: back to D0, the idle timer restarted.
void wake_to_d0(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "In tav_wait_wake,set device power to D0 \n");
    // The callback may run at DISPATCH_LEVEL, where it cannot wait for an idle work item
    // still running; that work item's D3 request then finds the reader awake or the
    // request path wakes it, so the wake is simply left to it.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        for (int i = 1; f->EnterRTD3WorkItem != NULL && i <= 20; i++) {
            tav_delay_ms(500);
            TAV_TRACE(TAV_DBG_ERROR, "In tav_wait_wake, wait EnterRTD3WorkItem finished for the %ith \n", i);
        }
    }
    if (f->CancelSSIsCalling) {
        TAV_TRACE(TAV_DBG_POWER, "Already do cancel SS routine, do nothing \n");
        return;
    }
    if (f->DeviceState != SSResume) {
        TAV_TRACE(TAV_DBG_POWER, "Device not in SSResume state(%s) ,do nothing \n",
                  tav_device_state_name(f->DeviceState));
        return;
    }
    f->DeviceState = Working;
    tav_incr_io_count(f);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    if (!NT_SUCCESS(PoRequestPowerIrp(f->PhysicalDeviceObject, IRP_MN_SET_POWER, d0, tav_ww_completion, f, NULL))) {
        TAV_TRACE(TAV_DBG_POWER, "PoRequestPowerIrp to D0 fail \n");
        tav_decr_io_count(f);
    } else if (f->CurrentPara->supportPoFx && f->PoHandle != NULL && !f->PofxComponentActive) {
        activate_component(f);
    }
    tav_set_idle_timer(f);
}

VOID NTAPI tav_wait_wake(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                         PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    fdx* f = static_cast<fdx*>(context);
    InterlockedExchange(&f->WaitWakeInProgress, 0);
    if (!NT_SUCCESS(io_status->Status)) {
        return;
    }
    if (f->DevPower == TAV_DEVICE_POWER_D0 && f->EnterRTD3WorkItem == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "device already In D0 ,do nothing \n");
        return;
    }
    wake_to_d0(f);
}

} // namespace

bool tav_wait_wake_enabled(const fdx* f)
{
    const Device_Parameters* p = f->CurrentPara;
    return (p->rtd3_en && f->D3ColdSupported && f->OsLevel <= OS_LEVEL_WIN8) || p->remote_wakeup_en;
}

NTSTATUS tav_issue_wait_wake(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "Issue wait wake\n");
    if (!tav_wait_wake_enabled(f)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_issue_wait_wake,waitwake not open, so quit \n");
        return STATUS_SUCCESS;
    }
    if (f->DeviceState != Working) {
        TAV_TRACE(TAV_DBG_ERROR, "fdx->DeviceState != Working, so quit \n");
        return STATUS_SUCCESS;
    }
    if (InterlockedExchange(&f->WaitWakeInProgress, 1) == 1) {
        return STATUS_DEVICE_BUSY;
    }
    InterlockedExchange(&f->WaitWakeCancelSync, 0);
    POWER_STATE wake;
    wake.SystemState = f->DeviceCapabilities.SystemWake;
    const NTSTATUS status = PoRequestPowerIrp(f->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, wake, tav_wait_wake, f,
                                              const_cast<PIRP*>(&f->WaitWakeIrp));
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&f->WaitWakeInProgress, 0);
    }
    return status;
}

void tav_cancel_wait_wake(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "Cancel wait wake\n");
    PIRP irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&f->WaitWakeIrp), NULL));
    if (irp == NULL) {
        return;
    }
    IoCancelIrp(irp);
    if (InterlockedExchange(&f->WaitWakeCancelSync, 1) == 1) {
        PoStartNextPowerIrp(irp);
        tav_complete_irp(irp, STATUS_CANCELLED, 0);
    }
}

NTSTATUS NTAPI tav_wait_wake_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    TAV_TRACE(TAV_DBG_POWER, "wait wake complete\n");
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    if (InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&f->WaitWakeIrp), NULL) != NULL) {
        TAV_TRACE(TAV_DBG_POWER, "set WaitWakeIrp to NULL\n");
        PoStartNextPowerIrp(irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    if (InterlockedExchange(&f->WaitWakeCancelSync, 1) == 1) {
        TAV_TRACE(TAV_DBG_POWER, "tav_cancel_wait_wake has run\n");
        PoStartNextPowerIrp(irp);
        return STATUS_CONTINUE_COMPLETION;
    }
    TAV_TRACE(TAV_DBG_POWER, "tav_wait_wake_completion return STATUS_MORE_PROCESSING_REQUIRED\n");
    return STATUS_MORE_PROCESSING_REQUIRED;
}
