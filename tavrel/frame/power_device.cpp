// Device power requests of the function device. Before the reader leaves D0 the power path
// takes the I/O token (waiting for the request in progress) and suspends the chip, in a
// work item at PASSIVE_LEVEL; it keeps the token while the reader is below D0. On the way
// up the request is passed down first; the power-up work item gives the token back once
// the chip has resumed.
#include "../io/cache.h"
#include "../io/io_fields.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "power.h"
#include "trace.h"

namespace {

constexpr ULONG hold_io_context_tag = NT_TAG("IH12");

struct tav_hold_io_context {
    PIO_WORKITEM WorkItem;
    PIRP Irp;
    fdx* Fdx;
};

LONG new_state(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
}

void report_state(fdx* f, LONG state)
{
    POWER_STATE p;
    p.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    PoSetPowerState(f->Self, DevicePowerState, p);
}

// The steps of a D0 exit once the token is held: the chip suspended, I/O told to wait for
// the polling thread's first pass after power-up, the new state reported.
void leave_d0(fdx* f, LONG n)
{
    tav_do_bef_dev_pwroff(f);
    KeClearEvent(&f->EventRstDoneAfterSuspend);
    f->Io.SetEvtRstDone = 1;
    TAV_TRACE(TAV_DBG_POWER, "fdx->SetEvtRstDone = %d\n", f->Io.SetEvtRstDone);
    report_state(f, n);
}

NTSTATUS NTAPI tav_finish_dev_pwrdown_irp(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    TAV_TRACE(TAV_DBG_POWER, "In tav_finish_dev_pwrdown_irp, the irp finished status is 0x%x \n", unsigned(status));
    if (!NT_SUCCESS(status)) {
        if (f->DevPower == TAV_DEVICE_POWER_D0) {
            // The chip was suspended before the request went down: it is resumed by the
            // power-up work, which gives the token back after it, so no request reaches a
            // suspended chip while the reader stays in D0.
            TAV_TRACE(TAV_DBG_POWER, "Set device power for D0 to Dx fail,so set event NotHoldIoEvent \n");
            report_state(f, PowerDeviceD0);
            if (!tav_queue_pwrup_work(f, "For power up, queue work item \n",
                                      "For power up, cannot alloc memory for work item\n")) {
                tav_power_give_token(f);
            }
        } else {
            TAV_TRACE(TAV_DBG_POWER, "Set device power from %s fail \n", tav_device_power_name(f->DevPower));
        }
    } else {
        const LONG n = new_state(irp);
        TAV_TRACE(TAV_DBG_POWER, "update DevPower to %s \n", tav_device_power_name(n));
        f->DevPower = n;
        if (!f->CurrentPara->KeepDiskStateDuringSuspend) {
            TAV_TRACE(TAV_DBG_POWER, "clear eject or remove flag \n");
            tav_clear_card_marks(f);
        }
    }
    PoStartNextPowerIrp(irp);
    tav_power_action_end(f);
    TAV_TRACE(TAV_DBG_POWER, "In tav_finish_dev_pwrdown_irp,Complete irp 0x%p \n", irp);
    return STATUS_CONTINUE_COMPLETION;
}

void tav_set_dev_functional(fdx* f, PIRP irp)
{
    const LONG n = new_state(irp);
    TAV_TRACE(TAV_DBG_POWER, "updating DeviceExtension->DevPower to %s \n", tav_device_power_name(n));
    f->DevPower = n;
    report_state(f, n);
    TAV_TRACE(TAV_DBG_POWER, "In tav_set_dev_functional,Complete Irp 0x%p \n", irp);
    PoStartNextPowerIrp(irp);
    tav_complete_irp(irp, STATUS_SUCCESS, 0);
    tav_power_action_end(f);
}

NTSTATUS NTAPI tav_finish_dev_pwrup_irp(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_finish_dev_pwrup_irp,Irp finished with 0x%x,Complete Irp 0x%p \n",
                  unsigned(status), irp);
        PoStartNextPowerIrp(irp);
        tav_power_action_end(f);
        return STATUS_CONTINUE_COMPLETION;
    }
    TAV_TRACE(TAV_DBG_POWER, "In tav_finish_dev_pwrup_irp,Irp(0x%x) finished with 0x%x by lower driver \n",
              unsigned(new_state(irp)), unsigned(status));
    tav_set_dev_functional(f, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void pass_down_with(fdx* f, PIRP irp, PIO_COMPLETION_ROUTINE routine)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, routine, f, TRUE, TRUE, TRUE);
    PoCallDriver(f->NextLowerDriver, irp);
}

VOID NTAPI tav_hold_io_request_workitem(PDEVICE_OBJECT fdo, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    auto* ctx = static_cast<tav_hold_io_context*>(context);
    fdx* f = ctx->Fdx;
    PIRP irp = ctx->Irp;
    PIO_WORKITEM work_item = ctx->WorkItem;
    ExFreePoolWithTag(ctx, hold_io_context_tag);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, tav_finish_dev_pwrdown_irp, f, TRUE, TRUE, TRUE);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SET_POWER) {
        // What the cache holds reaches the card, and no set outlives the power-down.
        tav_cache_flush(f);
        tav_power_take_token(f);
        leave_d0(f, new_state(irp));
        TAV_TRACE(TAV_DBG_POWER,
                  "In tav_hold_io_request_workitem,no processing io now and clear EventRstDoneAfterSuspend\n");
    }
    if (!NT_SUCCESS(PoCallDriver(f->NextLowerDriver, irp))) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_hold_io_request_workitem,Lower driver fail a power Irp\n");
    }
    // Freed last: the driver may not be unloaded while its work item still runs.
    IoFreeWorkItem(work_item);
}

NTSTATUS tav_hold_io_requests(fdx* f, PIRP irp)
{
    auto* ctx = static_cast<tav_hold_io_context*>(
        ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_hold_io_context), hold_io_context_tag));
    if (ctx == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Failed to alloc memory for worker thread context \n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ctx->WorkItem = IoAllocateWorkItem(f->Self);
    if (ctx->WorkItem == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Failed to allocate memory for workitem \n");
        ExFreePoolWithTag(ctx, hold_io_context_tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ctx->Irp = irp;
    ctx->Fdx = f;
    IoMarkIrpPending(irp);
    IoQueueWorkItem(ctx->WorkItem, tav_hold_io_request_workitem, DelayedWorkQueue, ctx);
    return STATUS_SUCCESS;
}

// The D0 exit: in the dispatch thread on kc61 and kc61b, in a work item on the others.
// The request is marked pending here: the bus driver gets a location of its own (a
// skipped one would carry the pending mark down to a driver that completes at once).
NTSTATUS remove_power(fdx* f, PIRP irp, LONG n)
{
    TAV_TRACE(TAV_DBG_POWER, "Removing power from the device \n");
    if (tav_kc61_family(f)) {
        // The new state is taken once the bus driver made it, as on the other chips: a
        // request the bus fails leaves the reader in D0 and its chip is resumed.
        tav_power_take_token(f);
        leave_d0(f, n);
        pass_down_with(f, irp, tav_finish_dev_pwrdown_irp);
        return STATUS_PENDING;
    }
    const NTSTATUS status = tav_hold_io_requests(f, irp);
    if (NT_SUCCESS(status)) {
        return STATUS_PENDING;
    }
    TAV_TRACE(TAV_DBG_POWER, "tav_hold_io_requests fail \n");
    PoStartNextPowerIrp(irp);
    tav_complete_irp(irp, status, 0);
    tav_power_action_end(f);
    return status;
}

} // namespace

NTSTATUS tav_pwr_fdo_device_setpwr(fdx* f, PIRP irp)
{
    const LONG n = new_state(irp);
    const LONG c = f->DevPower;
    TAV_TRACE(TAV_DBG_POWER, "-> tav_pwr_fdo_device_setpwr Irp is 0x%p \n", irp);
    TAV_TRACE(TAV_DBG_POWER, "Set device power state to %s from %s\n", tav_device_power_name(n),
              tav_device_power_name(c));
    InterlockedIncrement(&f->nPowerAction);
    if (n < c) {
        TAV_TRACE(TAV_DBG_POWER, "Adding power to the device\n");
        if (tav_wait_wake_enabled(f)) {
            tav_cancel_wait_wake(f);
        }
        pass_down_with(f, irp, tav_finish_dev_pwrup_irp);
        return STATUS_PENDING;
    }
    if (c == TAV_DEVICE_POWER_D0 && n == PowerDeviceD0) {
        // Already in D0 (a power-down failed before): passed on in a location of its own,
        // since this one is marked pending and the bus driver completes it at once.
        tav_power_action_end(f);
        PoStartNextPowerIrp(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        PoCallDriver(f->NextLowerDriver, irp);
        return STATUS_PENDING;
    }
    if (c == TAV_DEVICE_POWER_D0) {
        return remove_power(f, irp, n);
    }
    pass_down_with(f, irp, tav_finish_dev_pwrdown_irp);
    return STATUS_PENDING;
}

void tav_power_action_end(fdx* f)
{
    InterlockedDecrement(&f->nPowerAction);
    tav_decr_io_count(f);
}

void tav_power_take_token(fdx* f)
{
    tav_lock_device(f);
    InterlockedExchange(&f->PowerTokenHeld, 1);
}

void tav_power_give_token(fdx* f)
{
    if (InterlockedExchange(&f->PowerTokenHeld, 0) == 1) {
        tav_unlock_device(f);
    }
}

void tav_clear_card_marks(fdx* f)
{
    RtlZeroMemory(f->CardEjected, sizeof(f->CardEjected));
    RtlZeroMemory(f->CardRemoved, sizeof(f->CardRemoved));
}
