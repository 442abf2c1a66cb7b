// Device control of the children: storage and SCSI codes of the disk class driver, the
// mount manager and tools.
#include "../config/drive_icons.h"
#include "../core/cm.h"
#include "../core/cr.h"
#include "../io/cache.h"
#include "../io/executors.h"
#include "child_requests.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "passthrough.h"
#include "selective_suspend.h"
#include "storage_property.h"
#include "trace.h"

namespace {

constexpr ULONG PRIVATE_DEVICE_TYPE = 0x2D;

bool card_present(fdx* f, UCHAR lun)
{
    if (f->cr == NULL) {
        return false;
    }
    card* c = cm_locate_card(f->cr->cm, lun);
    return c != NULL && (c->flags & CARD_INSERTED) != 0;
}

// The pass-through executors of the I/O engine, by code.
void execute_pass_through(fdx* f, PIRP irp, ULONG code)
{
    if (code == IOCTL_SCSI_PASS_THROUGH) {
        tav_pcie_process_scsi_passthrough_irp(f, irp);
    } else {
        tav_pcie_process_scsi_passthrough_direct_irp(f, irp);
    }
}

// Runs a pass-through in the caller's thread with the I/O token, as the io thread would:
// the executor completes the request and gives the token back. A reader that goes away
// while the request waits for the token refuses it.
NTSTATUS run_at_once(fdx* f, PIRP irp, ULONG code)
{
    IoMarkIrpPending(irp);
    if (!tav_lock_device_unless_gone(f)) {
        tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    } else {
        const NTSTATUS accessible = tav_check_fdo_accessible(f);
        if (NT_SUCCESS(accessible)) {
            tav_set_current_irp(f, irp);
            execute_pass_through(f, irp, code);
        } else {
            tav_unlock_device(f);
            tav_complete_irp(irp, accessible, 0);
        }
    }
    tav_decr_io_count(f);
    return STATUS_PENDING;
}

// Pass-through of a child runs on the child's LUN. The security-protocol and SD extension
// commands run at once unless the parameters send them through the io thread too; the
// others are queued unless the child went meanwhile.
NTSTATUS pass_through(fdx* f, PDEVICE_OBJECT child, pdx* p, PIRP irp, ULONG code)
{
    tav_cache_flush_for_side_io(f);
    tav_set_passthrough_lun(irp, p->LunNo);
    tav_note_caller_rights(irp);
    if (!f->CurrentPara->ge_cmd_insert_csq_en && tav_check_ge_cmd(irp)) {
        if (code == IOCTL_SCSI_PASS_THROUGH) {
            TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_SCSI_PASS_THROUGH deal direct \n");
        } else {
            TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_SCSI_PASS_THROUGH_DIRECT deal direct \n");
        }
        return run_at_once(f, irp, code);
    }
    IoMarkIrpPending(irp);
    tav_queue_child_for_io_thread(f, child, irp); // the count stays with the request
    return STATUS_PENDING;
}

} // namespace

NTSTATUS tav_ctrl_pdo(PDEVICE_OBJECT child, PIRP irp)
{
    pdx* p = tav_pdx(child);
    if (p->ParentFdo == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- DispatchDevCtrl_Pdo,Fdo is NULL,return STATUS_IO_DEVICE_ERROR \n");
        return tav_complete_irp(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    fdx* f = tav_fdx(p->ParentFdo);
    // Once the reader is gone no thread serves the queues and the token is never given
    // again: refuse instead of waiting for it.
    if (f->DeviceState == SurpriseRemoved || f->DeviceState == Removed) {
        TAV_TRACE(TAV_DBG_ERROR, "Device missing \n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    tav_incr_io_count(f);
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // As for the function device: a suspended reader woken first for a code that needs D0.
    if (tav_ss_available(f) && tav_ioctl_need_wake_to_d0_pdo(code, f->CurrentPara->keep_dx_ignore_ioctl_en)) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_ctrl_pdo call tav_ss_cancel_ss \n");
        tav_ss_cancel_ss(f, 0);
    }
    if (f->CurrentPara->mac && !card_present(f, p->LunNo)) {
        TAV_TRACE(TAV_DBG_IOCTL, "card does not exist, so quit \n");
        tav_complete_irp(irp, STATUS_DEVICE_REMOVED, 0);
        tav_decr_io_count(f);
        return STATUS_DEVICE_REMOVED;
    }
    NTSTATUS status;
    irp->IoStatus.Information = 0;
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_SCSI_PASS_THROUGH \n");
        return pass_through(f, child, p, irp, code);
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_SCSI_PASS_THROUGH_DIRECT \n");
        status = tav_prepare_for_scsi_passthrough_direct(irp);
        if (NT_SUCCESS(status)) {
            return pass_through(f, child, p, irp, code);
        }
        break;
    case IOCTL_SFFDISK_DEVICE_COMMAND:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_SFFDISK_DEVICE_COMMAND \n");
        tav_cache_flush_for_side_io(f);
        tav_note_caller_rights(irp);
        IoMarkIrpPending(irp);
        tav_queue_child_for_io_thread(f, child, irp);
        return STATUS_PENDING;
    case IOCTL_SCSI_GET_ADDRESS:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES:
    case IOCTL_STORAGE_GET_MEDIA_TYPES:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IO control not Support 0x%x \n", code);
        status = STATUS_NOT_SUPPORTED;
        break;
    case IOCTL_STORAGE_QUERY_PROPERTY:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IOCTL_STORAGE_QUERY_PROPERTY \n");
        status = tav_ctrl_pdo_stor_query_property(child, irp);
        break;
    case IOCTL_MOUNTDEV_LINK_CREATED:
        TAV_TRACE(TAV_DBG_IOCTL, "PDO IO control not Support 0x%x \n", code);
        tav_follow_new_link(child);
        status = STATUS_UNSUCCESSFUL;
        break;
    default:
        TAV_TRACE(TAV_DBG_IOCTL, "Enter IO control not Support 0x%x \n", code);
        status = DEVICE_TYPE_FROM_CTL_CODE(code) == PRIVATE_DEVICE_TYPE ? STATUS_INVALID_DEVICE_REQUEST
                                                                         : STATUS_UNSUCCESSFUL;
        break;
    }
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Information = 0;
    }
    tav_complete_irp(irp, status, irp->IoStatus.Information);
    tav_decr_io_count(f);
    return status;
}
