// START_DEVICE of the function device: the bus driver starts the PCI function first; the
// rest (hardware, core, threads, children, interface) runs in a work item, because it
// touches the hardware, creates threads and waits.
#include "../io/cache.h"
#include "../io/card_status.h"
#include "../io/cq_engine.h"
#include "../io/io_startup.h"
#include "../io/polling.h"
#include "../io/worker_threads.h"
#include "children.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "pnp_fdo.h"
#include "pofx.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

constexpr ULONG start_context_tag = NT_TAG("IS90");

struct start_context {
    PIO_WORKITEM work_item;
    PIRP irp;
};

// Everything the start work runs until the I/O token is given; the first failure ends it.
NTSTATUS bring_up(fdx* f, PIRP irp)
{
    NTSTATUS status = tav_dev_specific_startup(f, irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    tav_cache_reset(f); // no cache mode yet
    status = tav_start_iothread(f);
    if (NT_SUCCESS(status)) {
        status = tav_start_pollingthread(f);
    }
    if (NT_SUCCESS(status)) {
        status = tav_start_internaldevctrlthread(f);
    }
    if (NT_SUCCESS(status)) {
        status = tav_start_cqthread(f);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (f->PreviousState == Stopped) {
        TAV_TRACE(TAV_DBG_PNP, "Start after stop,so no need create pdos\n");
    } else {
        status = tav_create_childen_pdos(f->Self);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR, "tav_create_childen_pdos fail\n");
            return status;
        }
    }
    // The card-detect thread starts once the children exist: it reads ChildPdo without a
    // lock, and a child whose creation fails takes the ones made before it down again
    // (IoDeleteDevice), which a thread already running could be using.
    status = tav_start_carddetectthread(f);
    if (NT_SUCCESS(status)) {
        status = tav_start_cache_rw_thread(f);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoSetDeviceInterfaceState(&f->InterfaceName, TRUE);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "IoSetDeviceInterfaceState:enable:failed\n");
    }
    return status;
}

// A failed start leaves nothing running and the device not working; the hardware and the
// core are released too, so the removal that follows has nothing left to leak.
void undo_start(fdx* f)
{
    tav_card_status_shut(f);
    tav_stop_worker_threads(f);
    tav_drain_queue(f, &f->InternalDevCtrlQueue);
    tav_drain_queue(f, &f->IoQueue);
    tav_delete_children(f);
    IoSetDeviceInterfaceState(&f->InterfaceName, FALSE);
    tav_dev_specific_cleanup(f);
    KIRQL irql;
    KeAcquireSpinLock(&f->StateLock, &irql);
    f->DeviceState = f->PreviousState;
    KeReleaseSpinLock(&f->StateLock, irql);
    KeSetEvent(&f->PollingRoundDoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI tav_pnp_fdo_start_dev_delaywork(PDEVICE_OBJECT fdo, PVOID context)
{
    fdx* f = static_cast<fdx*>(fdo->DeviceExtension);
    auto* start = static_cast<start_context*>(context);
    PIRP irp = start->irp;
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);

    tav_set_fdo_state(f, Working);
    f->DevPower = TAV_DEVICE_POWER_D0;
    f->SysPower = PowerSystemWorking;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(fdo, DevicePowerState, d0);

    NTSTATUS status = bring_up(f, irp);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&f->Io.TokenGiven, 1);
        tav_unlock_device(f); // from now on requests can run
        tav_start_polling(f);
        tav_set_idle_timer(f);
        // A start after a stop finds the registration of the first start still in force.
        const bool registered = f->PoHandle != NULL;
        status = tav_register_pofx(f);
        if (NT_SUCCESS(status) && !registered) {
            tav_pofx_start(f);
        }
    }
    if (!NT_SUCCESS(status)) {
        undo_start(f);
    }
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s, ret = 0x%x\n", __func__, static_cast<unsigned>(status));
    // The request is completed last: once it is, a failed start's removal may follow at
    // once and the driver may be unloaded, so nothing of the start may be left by then.
    IoFreeWorkItem(start->work_item);
    ExFreePoolWithTag(start, start_context_tag);
    tav_decr_io_count(f);
    tav_complete_irp(irp, status, 0);
}

NTSTATUS NTAPI tav_pnp_fdo_start_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        auto* start = static_cast<start_context*>(ExAllocatePoolWithTag(tav_pool_type, sizeof(start_context),
                                                                        start_context_tag));
        if (start == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "In tav_pnp_fdo_start_completion, allocate context fail,finish it \n");
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            start->irp = irp;
            start->work_item = IoAllocateWorkItem(f->Self);
            if (start->work_item == NULL) {
                TAV_TRACE(TAV_DBG_ERROR, "In tav_pnp_fdo_start_completion IoAllocateWorkItem fail, finish it\n");
                ExFreePoolWithTag(start, start_context_tag);
                irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                IoQueueWorkItem(start->work_item, tav_pnp_fdo_start_dev_delaywork, DelayedWorkQueue, start);
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pnp_fdo_start_completion,irp fail with 0x%x,finish it \n",
                  static_cast<unsigned>(irp->IoStatus.Status));
    }
    tav_decr_io_count(f);
    KeSetEvent(&f->PollingRoundDoneEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_CONTINUE_COMPLETION;
}

} // namespace

NTSTATUS tav_pnp_fdo_start_dev(fdx* fdx, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, tav_pnp_fdo_start_completion, fdx, TRUE, TRUE, TRUE);
    IoCallDriver(fdx->NextLowerDriver, irp);
    return STATUS_PENDING;
}
