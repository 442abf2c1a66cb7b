// Dispatch routines that decide at once: open and close counts, cleanup, shutdown, raw
// reads and writes, system control, and the split of device control and Plug and Play
// between the function device and the children.
#include "dispatch.h"

#include "../config/drive_icons.h"
#include "../io/cache.h"
#include "../io/card_flush.h"
#include "../io/relay_owner.h"
#include "../io/worker_threads.h"
#include "csq.h"
#include "selective_suspend.h"
#include "kernel_helpers.h"
#include "trace.h"

namespace {

// Raw reads and writes of more than 128 blocks of 512 bytes are queued; shorter ones are refused.
constexpr ULONG RAW_RW_MIN_QUEUED = 66048;

fdx* parent_fdx(PDEVICE_OBJECT device)
{
    if (tav_is_fdo(device)) {
        return tav_fdx(device);
    }
    PDEVICE_OBJECT parent = tav_pdx(device)->ParentFdo;
    return parent == NULL ? NULL : tav_fdx(parent);
}

NTSTATUS create_fdo(fdx* f)
{
    if (f->DeviceState == Working || f->DeviceState == SSResume) {
        LONG count = InterlockedIncrement(&f->OpenHandleCount);
        TAV_TRACE(TAV_DBG_INFO, "after create,deviceExtension->OpenHandleCount is %i\n", count);
        return STATUS_SUCCESS;
    }
    TAV_TRACE(TAV_DBG_INFO,
              "deviceExtension->DeviceState(%s) != Working, return  STATUS_INVALID_DEVICE_STATE, "
              "deviceExtension->OpenHandleCount is %i\n",
              tav_device_state_name(f->DeviceState), f->OpenHandleCount);
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS close_pdo(pdx* p)
{
    if (InterlockedDecrement(&p->OpenHandleCount) < 0) {
        InterlockedExchange(&p->OpenHandleCount, 0);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS tav_pend_for_io_thread(fdx* fdx, PIRP irp)
{
    tav_cache_flush_for_side_io(fdx);
    tav_incr_io_count(fdx);
    IoMarkIrpPending(irp);
    tav_queue_for_io_thread(fdx, irp);
    return STATUS_PENDING;
}

NTSTATUS NTAPI tav_dispatch_create(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status;
    if (tav_is_fdo(device)) {
        status = create_fdo(tav_fdx(device));
    } else {
        InterlockedIncrement(&tav_pdx(device)->OpenHandleCount);
        status = STATUS_SUCCESS;
    }
    return tav_complete_irp(irp, status, 0);
}

NTSTATUS NTAPI tav_dispatch_close(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (tav_is_fdo(device)) {
        fdx* f = tav_fdx(device);
        LONG count = InterlockedDecrement(&f->OpenHandleCount);
        TAV_TRACE(TAV_DBG_INFO, "after close,deviceExtension->OpenHandleCount is %i\n", count);
    } else {
        status = close_pdo(tav_pdx(device));
    }
    return tav_complete_irp(irp, status, 0);
}

NTSTATUS NTAPI tav_clean(PDEVICE_OBJECT device, PIRP irp)
{
    fdx* f = parent_fdx(device);
    if (f != NULL) {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        tav_cancel_file_requests(f, file);
        tav_drop_relay_owner(f, file);
    }
    return tav_complete_irp(irp, STATUS_SUCCESS, 0);
}

// At shutdown the drive icons of the children go, so no stale icon outlives the cards.
NTSTATUS NTAPI tav_shutdown(PDEVICE_OBJECT device, PIRP irp)
{
    if (tav_is_fdo(device)) {
        TAV_TRACE(TAV_DBG_INFO, "-> tav_shutdown Fdo \n");
        fdx* f = tav_fdx(device);
        tav_cache_flush(f); // the read/write cache's data first, then the card's own cache
        if (NT_SUCCESS(tav_check_fdo_accessible(f)) && tav_lock_device_unless_gone(f)) {
            tav_flush_card_writes(f, "shutdown");
            tav_unlock_device(f);
        }
        tav_forget_children_drive_icons(f);
    } else {
        TAV_TRACE(TAV_DBG_INFO, "-> tav_shutdown Pdo for Lun %i\n", tav_pdx(device)->LunNo);
    }
    return tav_complete_irp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI tav_readwrite(PDEVICE_OBJECT device, PIRP irp)
{
    fdx* f = parent_fdx(device);
    if (f == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_readwrite return STATUS_IO_DEVICE_ERROR for fdo is NULL \n");
        return tav_complete_irp(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    NTSTATUS status = tav_check_device_accessible(f->Self);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- tav_readwrite return 0x%x for device not accessable \n",
                  static_cast<unsigned>(status));
        return tav_complete_irp(irp, status, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Read.Length;
    if (length >= RAW_RW_MIN_QUEUED) {
        // The io thread waits for the I/O token, which the power path holds while the
        // reader is in selective suspend: wake it first.
        if (tav_ss_available(f)) {
            TAV_TRACE(TAV_DBG_POWER, "In tav_readwrite call tav_ss_cancel_ss \n");
            tav_ss_cancel_ss(f, 0);
        }
        return tav_pend_for_io_thread(f, irp);
    }
    TAV_TRACE(TAV_DBG_INFO, "-><- tav_readwrite(%s),lblkNum(%u) <= 128, return STATUS_NOT_SUPPORTED \n",
              stack->MajorFunction == IRP_MJ_READ ? "Read" : "Write", length / 512);
    return tav_complete_irp(irp, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS NTAPI tav_internalctrl(PDEVICE_OBJECT device, PIRP irp)
{
    if (tav_is_fdo(device)) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(tav_fdx(device)->NextLowerDriver, irp);
    }
    return tav_internalctrl_pdo(device, irp);
}

NTSTATUS NTAPI tav_dispatch_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    return tav_is_fdo(device) ? tav_ctrl_fdo(device, irp) : tav_ctrl_pdo(device, irp);
}

NTSTATUS NTAPI tav_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    return tav_is_fdo(device) ? tav_pnp_fdo(device, irp) : tav_pnp_pdo(device, irp);
}

// A child's lower device is the PCI function below the reader, which knows nothing of the
// child: the child answers system control itself, as the bus driver of its stack.
NTSTATUS NTAPI tav_sysctrl(PDEVICE_OBJECT device, PIRP irp)
{
    if (tav_is_fdo(device)) {
        fdx* f = tav_fdx(device);
        if (f->DeviceState == Removed) {
            return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(f->NextLowerDriver, irp);
    }
    if (tav_pdx(device)->DeviceState == Removed) {
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
