// Task records of SD command queueing: allocation, the task list under CqTaskLock, and the
// completion of their requests, each of which gives back the request's count.
#include "cq_tasks.h"

#include "core/cm.h"
#include "core/cr.h"
#include "core/scsi_layer.h"
#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "executors.h"

namespace {

constexpr ULONG CQ_TASK_TAG = NT_TAG("CMDQ");
constexpr UCHAR SRB_STATUS_ERROR_CODE = 4;
constexpr UCHAR SCSI_CHECK_CONDITION = 2;

// Reads a big-endian CDB field: bytes 00 01 02 03 give 0x00010203. The casts keep a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

} // namespace

// The task is returned unlinked; queue_batch marks its id and fills the batch before appending it.
// On null the request is untouched and still the caller's to complete.
tav_cq_task* tav_cq_task_new(fdx*, PIRP irp, UCHAR id)
{
    auto* task = static_cast<tav_cq_task*>(ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_cq_task), CQ_TASK_TAG));
    if (task == nullptr)
        return nullptr;
    RtlZeroMemory(task, sizeof(*task));
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
    task->irp = irp;
    task->Srb = srb;
    task->task_id = id;
    task->opcode = srb->Cdb[0];
    // Without the data-in flag a request counts as a write, so only READ(10) and WRITE(10) may
    // come here.
    task->dir = (srb->SrbFlags & SRB_FLAGS_DATA_IN) ? 2 : 1;
    task->lba = be32(&srb->Cdb[2]);
    // Bytes 7 and 8 hold the sector count: 01 00 gives 256, and the largest value, 65535, still
    // fits.
    task->sec = USHORT(srb->Cdb[7] << 8 | srb->Cdb[8]);
    task->mdl = irp->MdlAddress;
    TAV_TRACE(TAV_DBG_CQ, "cur Dir = %#x, Lba = %#llx, Sec=%#x\n", task->dir, task->lba, task->sec);
    return task;
}

void tav_cq_task_append(fdx* fdx, tav_cq_task* task)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->CqTaskLock, &irql);
    InsertTailList(&fdx->CqTaskList, &task->list_entry);
    KeReleaseSpinLock(&fdx->CqTaskLock, irql);
}

// A negative id matches the first task, which is the oldest, as tasks are appended at the tail.
// The task stays linked and the lock is dropped before return, so the pointer holds only until
// someone frees the task.
tav_cq_task* tav_cq_task_find(fdx* fdx, LONG id)
{
    tav_cq_task* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&fdx->CqTaskLock, &irql);
    for (PLIST_ENTRY e = fdx->CqTaskList.Flink; e != &fdx->CqTaskList && found == nullptr; e = e->Flink) {
        tav_cq_task* t = CONTAINING_RECORD(e, tav_cq_task, list_entry);
        if (id < 0 || t->task_id == id)
            found = t;
    }
    KeReleaseSpinLock(&fdx->CqTaskLock, irql);
    return found;
}

// The task must be on the list: a new one has null links, which RemoveEntryList would follow.
void tav_cq_task_free(fdx* fdx, tav_cq_task* task)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->CqTaskLock, &irql);
    RemoveEntryList(&task->list_entry);
    KeReleaseSpinLock(&fdx->CqTaskLock, irql);
    ExFreePoolWithTag(task, CQ_TASK_TAG);
}

// The failure goes back with sense data, as a failed read or write of the SRB road does:
// no medium once the card is gone (or the interrupt reported its removal), else a read or
// write error.
void tav_cq_fail_irp(fdx* fdx, PIRP irp, NTSTATUS status)
{
    TAV_TRACE(TAV_DBG_CQ, "IoCompleteRequest irp=0x%p\n", irp);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
    srb->DataTransferLength = 0;
    srb->SrbStatus = SRB_STATUS_ERROR_CODE;
    srb->ScsiStatus = SCSI_CHECK_CONDITION;
    // Without a reader there is no sense to set; the SRB still carries the error and check
    // condition.
    if (fdx->cr != nullptr) {
        const card* c = cm_get_card(fdx->cr->cm, CARD_CLASS_SD);
        const bool gone = c == nullptr || !(c->flags & CARD_READY) || tav_test_bit(CARD_CLASS_SD, &fdx->cr->removed);
        const int sense = gone ? SENSE_NO_MEDIUM
                          : (srb->SrbFlags & SRB_FLAGS_DATA_IN) ? SENSE_READ_ERROR
                                                                : SENSE_WRITE_ERROR;
        set_sense_type(fdx->cr, srb->Lun, sense);
        tav_srb_autosense(fdx, srb);
    }
    // The SRB is filled in before this, since the request and its SRB may be gone once it
    // completes.
    tav_complete_irp(irp, status, 0);
    tav_decr_io_count(fdx);
    KeSetEvent(&fdx->CqTaskDoneEvent, IO_NO_INCREMENT, FALSE);
}

// Completes with the status already in the IRP, so the caller sets it first.
void tav_complete_cq_task_done(fdx* fdx, tav_cq_task* task)
{
    const UCHAR id = task->task_id;
    TAV_TRACE(TAV_DBG_CQ, "IoCompleteRequest irp=0x%p\n", task->irp);
    IoCompleteRequest(task->irp, IO_NO_INCREMENT);
    tav_decr_io_count(fdx);
    tav_cq_task_free(fdx, task);
    // The id is released after its task is unlinked, so a new task cannot share it with an old one
    // on the list. With id 3, 0xB becomes 0x3.
    InterlockedAnd(&fdx->card_cq_info.sdCqTaskId, ~LONG(1u << id));
    // Signalled after the bit is cleared, so the io thread sees the free id when it wakes.
    KeSetEvent(&fdx->CqTaskDoneEvent, IO_NO_INCREMENT, FALSE);
    TAV_TRACE(TAV_DBG_CQ, "fdx->card_cq_info.sdCqTaskId = %#x\n", fdx->card_cq_info.sdCqTaskId);
}

void tav_complete_cq_list(fdx* fdx, NTSTATUS status)
{
    // The head is looked up afresh each time because the loop frees the task it has just failed.
    for (tav_cq_task* t = tav_cq_task_find(fdx, -1); t != nullptr; t = tav_cq_task_find(fdx, -1)) {
        TAV_TRACE(TAV_DBG_CQ, "complete cq task id %#x\n", t->task_id);
        tav_cq_fail_irp(fdx, t->irp, status);
        tav_cq_task_free(fdx, t);
    }
    fdx->card_cq_info.sdCqTaskId = 0;
}

// These requests have no task or id yet, so sdCqTaskId stays as it is.
void tav_complete_cq_seq_list(fdx* fdx, NTSTATUS status)
{
    for (PIRP irp = IoCsqRemoveNextIrp(&fdx->CqQueue, nullptr); irp != nullptr;
         irp = IoCsqRemoveNextIrp(&fdx->CqQueue, nullptr)) {
        TAV_TRACE(TAV_DBG_CQ, "Complete irp=0x%p\n", irp);
        tav_cq_fail_irp(fdx, irp, status);
    }
}

void tav_cq_update_from_srb(fdx* fdx, PSCSI_REQUEST_BLOCK srb)
{
    card_cq_info& cq = fdx->card_cq_info;
    if (srb == nullptr) {
        cq.sdCqLastDir = 0;
        cq.sdCqPreLastLba = 0;
        cq.sdCqPreLastSec = 0;
        return;
    }
    // With neither direction flag set, the previous direction stays.
    if (srb->SrbFlags & SRB_FLAGS_DATA_IN)
        cq.sdCqLastDir = 2;
    else if (srb->SrbFlags & SRB_FLAGS_DATA_OUT)
        cq.sdCqLastDir = 1;
    cq.sdCqPreLastLba = be32(&srb->Cdb[2]);
    cq.sdCqPreLastSec = ULONG(srb->Cdb[7]) << 8 | srb->Cdb[8];
}
