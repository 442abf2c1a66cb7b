// Internal device control of the children: the SRBs of the disk class driver. Requests
// that need the card are queued for the internal-device-control thread (a flush too while
// the read/write cache runs: it returns once the cache's data are on the card); claim,
// release, flush without the cache and unknown functions are answered at once. Runs at DISPATCH_LEVEL or below and
// never waits.
#include "../core/cm.h"
#include "../core/cr.h"
#include "../io/cache.h"
#include "../io/request_medium.h"
#include "child_requests.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

// Sorts the SRBs sent to a child into those answered here and those handed to the reader's queue.
// tav_internalctrl_pdo refuses a request without a parent, without an SRB or to a removed reader,
// then switches on the function; the cases that end there go through complete_srb, which sets the
// SRB status and the IRP status together. What breaks out of the switch is checked, counted in
// OutstandingIO, marked pending, put into InternalDevCtrlQueue and announced through
// InternalDevCtrlSem. The count is not given back here for a queued request.
NTSTATUS complete_srb(PIRP irp, PSCSI_REQUEST_BLOCK srb, UCHAR srb_status, NTSTATUS status)
{
    srb->SrbStatus = srb_status;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The IRP may be freed as soon as it is completed, so the result comes from the parameter and
    // not from irp->IoStatus.
    return status;
}

} // namespace

NTSTATUS tav_internalctrl_pdo(PDEVICE_OBJECT child, PIRP irp)
{
    pdx* p = tav_pdx(child);
    if (p->ParentFdo == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "-><- DispatchInternalDevCtrl_Pdo,Fdo is NULL,return STATUS_IO_DEVICE_ERROR\n");
        return tav_complete_irp(irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    fdx* f = tav_fdx(p->ParentFdo);
    if (f->DeviceState == SurpriseRemoved || f->DeviceState == Removed) {
        TAV_TRACE(TAV_DBG_ERROR, "Device missing \n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "tav_internalctrl_pdo Irp %p \n", irp);
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (srb == NULL) {
        return tav_complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        break;
    case SRB_FUNCTION_CLAIM_DEVICE:
        TAV_TRACE(TAV_DBG_INTCTRL, "Enter SRB_FUNCTION_CLAIM_DEVICE \n");
        // One claim holds at a time: a second one gets SRB_STATUS_BUSY until a release clears the
        // flag.
        if (p->Claimed) {
            return complete_srb(irp, srb, SRB_STATUS_BUSY, STATUS_DEVICE_BUSY);
        }
        p->Claimed = 1;
        srb->DataBuffer = child;
        return complete_srb(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_RELEASE_DEVICE:
        TAV_TRACE(TAV_DBG_INTCTRL, "Enter SRB_FUNCTION_RELEASE_DEVICE \n");
        p->Claimed = 0;
        return complete_srb(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_FLUSH:
        TAV_TRACE(TAV_DBG_INTCTRL, "Enter SRB_FUNCTION_FLUSH \n");
        if (f->Cache.CacheRWThread != NULL) {
            break;
        }
        return complete_srb(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    default:
        TAV_TRACE(TAV_DBG_INTCTRL, "Enter SRB Default Function Number %x \n", srb->Function);
        return complete_srb(irp, srb, SRB_STATUS_ERROR, STATUS_UNSUCCESSFUL);
    }

    // The child's own number replaces whatever LUN the sender had put into the SRB.
    srb->Lun = p->LunNo;
    tav_note_request_medium(f, irp);
    NTSTATUS status = tav_check_device_accessible(f->Self);
    // The request is not counted yet, so this exit must not call tav_decr_io_count.
    if (!NT_SUCCESS(status)) {
        return tav_complete_irp(irp, status, 0);
    }
    // The lookup serves the trace alone: a request goes on without a card.
    if (f->cr != NULL) {
        card* c = cm_locate_card(f->cr->cm, p->LunNo);
        if (c != NULL) {
            TAV_TRACE(TAV_DBG_SCSI, "card_flags:%x\n", static_cast<unsigned>(c->flags));
        }
    }
    // A request answered here returns before it is counted and before the call below that cancels
    // selective suspend.
    if (tav_ss_available(f) && tav_ss_answer_polling_tur(f, irp, srb, &status)) {
        return status;
    }
    tav_incr_io_count(f);
    if (tav_ss_available(f)) {
        tav_cancel_ss_from_internal_ctrl(f, srb);
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "byInternalDevCtrlThreadTerminated is %d\n", f->byInternalDevCtrlThreadTerminated);
    if (f->byInternalDevCtrlThreadTerminated) {
        TAV_TRACE(TAV_DBG_ERROR, "InternalDevCtrlThread is Terminated\n");
        TAV_TRACE(TAV_DBG_ERROR, "IoCompleteRequest Irp :%p\n", irp);
        // The count is dropped after completion. With the device's own reference and this request
        // it goes from 2 to 1, which sets StopEvent.
        tav_complete_irp(irp, STATUS_IO_DEVICE_ERROR, 0);
        tav_decr_io_count(f);
        return STATUS_IO_DEVICE_ERROR;
    }
    // Opcode 0 is TEST UNIT READY, which is sent again and again as a poll, so it is left out of
    // these traces.
    if (srb->Cdb[0] != 0) {
        TAV_TRACE(TAV_DBG_INTCTRL, "Add a request %p to queue \n", irp);
        TAV_TRACE(TAV_DBG_INTCTRL, "QueueTag = %#x \n", srb->QueueTag);
        TAV_TRACE(TAV_DBG_INTCTRL, "QueueAction = %#x \n", srb->QueueAction);
    }
    srb->SrbStatus = SRB_STATUS_PENDING;
    TAV_TRACE(TAV_DBG_INTCTRL, "IoCsqInsertIrp add a request %p to InternalDevCtrlQueue\n", irp);
    // Both pending marks must precede the insert: once queued, the request may be completed by
    // another thread at any moment. After this mark the routine has to return STATUS_PENDING, even
    // when the insert is refused.
    IoMarkIrpPending(irp);
    if (!tav_queue_child_request(child, &f->InternalDevCtrlQueue, irp)) {
        tav_fail_gone_child_request(f, irp);
        return STATUS_PENDING;
    }
    // One release for each inserted request, after the insert, so that a thread woken by it finds
    // the request in the queue.
    KeReleaseSemaphore(&f->InternalDevCtrlSem, IO_NO_INCREMENT, 1, FALSE);
    return STATUS_PENDING;
}
