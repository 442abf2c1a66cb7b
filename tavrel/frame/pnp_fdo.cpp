// Plug and Play of the function device: the dispatcher, the query and cancel
// transitions, stop, surprise removal and removal.
#include "pnp_fdo.h"

#include "../config/drive_icons.h"
#include "../io/bus_interfaces.h"
#include "../io/cache.h"
#include "../io/card_flush.h"
#include "../io/card_status.h"
#include "../io/cq_engine.h"
#include "../io/io_startup.h"
#include "../io/polling.h"
#include "../io/worker_threads.h"
#include "children.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "instance_numbers.h"
#include "kernel_helpers.h"
#include "pnp_names.h"
#include "pofx.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

// Shared by query-stop and query-remove. An open handle refuses either one without touching the
// state; otherwise the pending state is set before the lower drivers hear of the query, and the
// state it replaces is kept for cancel_transition to restore.
NTSTATUS query_transition(fdx* f, PIRP irp, LONG state)
{
    if (f->OpenHandleCount != 0) {
        return tav_complete_irp(irp, STATUS_UNSUCCESSFUL, 0);
    }
    tav_set_fdo_state(f, state);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    // No completion routine is set, so the lower driver can use this stack location as it is. The
    // request belongs to the lower driver after the call and must not be touched here again.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(f->NextLowerDriver, irp);
}

// Undoes query_transition. A cancel with no matching query before it is still forwarded, but
// leaves the device state alone.
NTSTATUS cancel_transition(fdx* f, PIRP irp, LONG pending)
{
    const bool remove = pending == PendingRemove;
    NTSTATUS status;
    if (f->DeviceState == pending) {
        if (remove) {
            TAV_TRACE(TAV_DBG_PNP, "Cancel remove after query remove\n");
        } else {
            TAV_TRACE(TAV_DBG_PNP, "Cancel stop after query stop \n");
        }
        // The lower drivers take the cancel first, and the state goes back only when they
        // succeeded; on failure the device stays in the pending state.
        status = tav_forward_irp_sync(f, irp);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            KeAcquireSpinLock(&f->StateLock, &irql);
            // Written directly under the lock, because tav_set_fdo_state would record the pending
            // state as the previous one.
            f->DeviceState = f->PreviousState;
            KeReleaseSpinLock(&f->StateLock, irql);
        }
    } else {
        if (remove) {
            TAV_TRACE(TAV_DBG_PNP,
                      "spurious cancel-remove without query remove first,we still pass it down,Irp->IoStatus.Status is "
                      "0x%x \n",
                      static_cast<unsigned>(irp->IoStatus.Status));
        } else {
            TAV_TRACE(TAV_DBG_PNP,
                      "spurious cancel-stop without query stop first,we still pass it down,Irp->IoStatus.Status is "
                      "0x%x \n",
                      static_cast<unsigned>(irp->IoStatus.Status));
        }
        status = tav_forward_irp_sync(f, irp);
    }
    return tav_complete_irp(irp, status, irp->IoStatus.Information);
}

// Stop passes release as false and keeps the name; take_down passes true and frees it.
void disable_interface(fdx* f, bool release)
{
    if (f->InterfaceName.Buffer == NULL) {
        return;
    }
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&f->InterfaceName, FALSE))) {
        TAV_TRACE(TAV_DBG_ERROR, "IoSetDeviceInterfaceState::disable:failed \n");
    }
    if (release) {
        RtlFreeUnicodeString(&f->InterfaceName);
        // A null buffer makes a later call return at the top, so the name is not freed twice.
        f->InterfaceName.Buffer = NULL;
    }
}

// What surprise removal and removal both do: no thread, no interface, no request left.
void take_down(fdx* f)
{
    tav_pnp_stop_power_work(f);
    tav_card_status_shut(f);
    tav_stop_worker_threads(f);
    // The queues are drained once the worker threads have been stopped, so no such thread is still
    // taking requests from them.
    tav_drain_queue(f, &f->InternalDevCtrlQueue);
    tav_drain_queue(f, &f->IoQueue);
    tav_pofx_leave(f);
    TAV_TRACE(TAV_DBG_PNP, "IoSetDeviceInterfaceState \n");
    disable_interface(f, true);
    // Gives back the count the dispatcher took for this very request, so that the wait below is
    // not held up by the request that is waiting.
    tav_decr_io_count(f);
    TAV_TRACE(TAV_DBG_PNP, "KeWaitForSingleObject StopEvent \n");
    KeWaitForSingleObject(&f->StopEvent, Executive, KernelMode, FALSE, NULL);
    TAV_TRACE(TAV_DBG_PNP, "exit StopEvent \n");
}

NTSTATUS stop_dev(fdx* f, PIRP irp)
{
    tav_cache_flush(f); // while the reader still works
    tav_set_fdo_state(f, Stopped);
    tav_pnp_stop_power_work(f);
    // A card-status pass still running would use the core freed below.
    tav_card_status_shut(f);
    tav_stop_worker_threads(f);
    tav_drain_queue(f, &f->InternalDevCtrlQueue);
    tav_drain_queue(f, &f->IoQueue);
    disable_interface(f, false);
    // Comes after the threads and queues are done with, since it frees the core they work on.
    tav_dev_specific_cleanup(f);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return tav_pnp_pass_down(f, irp);
}

NTSTATUS surprise_removal(fdx* f, PIRP irp)
{
    tav_set_fdo_state(f, SurpriseRemoved);
    TAV_TRACE(TAV_DBG_PNP, "The open count is %i \n", f->OpenHandleCount);
    take_down(f);
    // take_down gave the request's count back and tav_pnp_pass_down gives one back too, so one is
    // taken again here. With nothing else outstanding the count goes 2, 1, 2, 1, and the 1 left is
    // the device's own, which remove_dev drops.
    tav_incr_io_count(f);
    IoUnregisterShutdownNotification(f->Self);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return tav_pnp_pass_down(f, irp);
}

NTSTATUS remove_dev(fdx* f, PIRP irp)
{
    // The bus-relations work item clears this event before it is queued and sets it when it is
    // finished. Without the wait, it could still be walking the children that are deleted below.
    KeWaitForSingleObject(&f->queryBusRelationEvt, Executive, KernelMode, FALSE, NULL);
    TAV_TRACE(TAV_DBG_PNP, "after wait queryBusRelationEvt \n");
    if (f->DeviceState != SurpriseRemoved)
        tav_cache_flush(f); // while the reader still works
    tav_set_fdo_state(f, Removed);
    // After a surprise removal, take_down and the shutdown unregistration have already run, so
    // only this request's count is given back; on the other path take_down gives it back.
    if (f->PreviousState == SurpriseRemoved) {
        tav_decr_io_count(f);
    } else {
        take_down(f);
        IoUnregisterShutdownNotification(f->Self);
    }
    tav_decr_io_count(f); // the device's own count
    // Children, core and bus interfaces are freed only after this wait, so requests that still
    // hold a count can finish with them first.
    KeWaitForSingleObject(&f->RemoveEvent, Executive, KernelMode, FALSE, NULL);
    tav_delete_children(f);
    tav_dev_specific_cleanup(f);
    // The bus driver's interfaces go back before it hears of the removal: a bus driver
    // whose device has left the machine deletes it, and its interfaces with it, there.
    tav_pcie_release_bus_interfaces(f);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoSkipCurrentIrpStackLocation(irp);
    // The status is kept in a local because neither the request nor the extension may be used once
    // the device is deleted.
    const NTSTATUS status = IoCallDriver(f->NextLowerDriver, irp);
    // The instance number is read from the extension, so it must be released before
    // IoDeleteDevice.
    tav_release_inst_no(f->InstanceNo);
    IoDetachDevice(f->NextLowerDriver);
    IoDeleteDevice(f->Self);
    return status;
}

bool waits_for_polling_pass(UCHAR minor)
{
    return minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_QUERY_DEVICE_RELATIONS ||
           minor == IRP_MN_SURPRISE_REMOVAL;
}

} // namespace

// One earlier state is remembered. Going from SurpriseRemoved to Removed leaves PreviousState at
// SurpriseRemoved, which is how remove_dev knows that the teardown was already done.
void tav_set_fdo_state(fdx* fdx, LONG state)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->StateLock, &irql);
    fdx->PreviousState = fdx->DeviceState;
    fdx->DeviceState = state;
    KeReleaseSpinLock(&fdx->StateLock, irql);
}

NTSTATUS tav_pnp_pass_down(fdx* fdx, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(fdx->NextLowerDriver, irp);
    // Dropped after the lower driver returns, so the device is still held during the call. Callers
    // must return directly: falling through to the end of tav_pnp_fdo would drop the count twice.
    tav_decr_io_count(fdx);
    return status;
}

// The card-detect thread goes first (it needs the io thread); then the stop path takes the
// I/O token, puts the card's acknowledged writes on its media, and hands the token to each
// thread it stops in turn, so no two threads ever hold it, and keeps it when all are gone
// (the next start gives it again).
void tav_stop_worker_threads(fdx* fdx)
{
    tav_stop_carddetectthread(fdx);
    tav_take_token_for_stop(fdx);
    tav_flush_card_writes(fdx, "stop");
    tav_stop_pollingthread(fdx);
    tav_stop_internaldevctrlthread(fdx);
    tav_stop_iothread(fdx);
    tav_stop_cache_rw_thread(fdx);
    tav_stop_cqthread(fdx);
    // Cleared after all the stop calls have returned, so threads created by a later start do not
    // find an old stop request.
    fdx->Io.CqStop = 0;
    fdx->Io.CardDetectStop = 0;
    fdx->Cache.CacheRWStop = 0;
    fdx->Io.PollingStop = 0;
    fdx->Io.InternalDevCtrlStop = 0;
    fdx->Io.IoThreadStop = 0;
}

// A REMOVE_DEVICE that arrives before any start (the start failed below, or never came)
// still takes the device down, so the function device is never left behind.
NTSTATUS tav_pnp_fdo(PDEVICE_OBJECT fdo, PIRP irp)
{
    fdx* f = tav_fdx(fdo);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    TAV_TRACE(TAV_DBG_PNP, "-> %s %s %s \n", "DispatchPnP_Fdo ", "FDO", tav_pnp_minor_name(minor));
    TAV_TRACE(TAV_DBG_PNP, "tav_pnp_fdo: fdx DeviceState %i \n", f->DeviceState);
    // Tested before the count is taken, so this return has none to give back.
    if (f->DeviceState == Removed) {
        TAV_TRACE(TAV_DBG_PNP, "Removed == fdx->DeviceState\n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    if (minor != IRP_MN_START_DEVICE && minor != IRP_MN_QUERY_CAPABILITIES && tav_ss_available(f)) {
        TAV_TRACE(TAV_DBG_PNP, "call tav_ss_cancel_ss \n");
        tav_ss_cancel_ss(f, 0);
    }
    if (waits_for_polling_pass(minor) && f->Io.PollingThread != NULL) {
        // Polling is resumed before the wait, since a paused thread would not finish the round
        // being waited for.
        tav_resume_polling(f);
        KeWaitForSingleObject(&f->PollingRoundDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    // Each branch below must give back this one count: by breaking to the end of the function,
    // through tav_pnp_pass_down, in the removal paths, or later in asynchronous work.
    tav_incr_io_count(f);
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        if (!tav_first_start_done) {
            tav_remove_all_our_icon_info(NT_TEXT("TAVRD"));
            tav_first_start_done = TRUE;
        }
        status = tav_pnp_fdo_start_dev(f, irp);
        // STATUS_PENDING means the start is finished elsewhere, which then owns both the request
        // and its count. Any other status is completed here.
        if (status != STATUS_PENDING) {
            tav_complete_irp(irp, status, 0);
            tav_decr_io_count(f);
        }
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        status = query_transition(f, irp, PendingRemove);
        break;
    case IRP_MN_REMOVE_DEVICE:
        return remove_dev(f, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = cancel_transition(f, irp, PendingRemove);
        break;
    case IRP_MN_STOP_DEVICE:
        return stop_dev(f, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        status = query_transition(f, irp, PendingStop);
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        status = cancel_transition(f, irp, PendingStop);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return tav_pnp_fdo_query_dev_relations(f, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        status = tav_pnp_fdo_query_capabilities(f, irp);
        // The capabilities query waits for the lower drivers but does not complete the request, so
        // that is done here.
        tav_complete_irp(irp, status, irp->IoStatus.Information);
        break;
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        if (f->CurrentPara->msiEnable && f->OsLevel <= 5) {
            status = tav_pnp_fdo_filter_resource_require(f, irp);
            // The filter routine has completed the request on all of its paths; only the count
            // remains to be given back.
            break;
        }
        TAV_TRACE(TAV_DBG_PNP, "MSI not enable,IRP_MN_FILTER_RESOURCE_REQUIREMENTS to default\n");
        return tav_pnp_pass_down(f, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return surprise_removal(f, irp);
    default:
        TAV_TRACE(TAV_DBG_ERROR, "Unprocessed pnp,to default process \n");
        return tav_pnp_pass_down(f, irp);
    }
    tav_decr_io_count(f);
    return status;
}
