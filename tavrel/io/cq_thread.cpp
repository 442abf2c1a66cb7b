// The command-queue thread: each cycle, with the I/O token, it finds the tasks the card
// has ready (random mode) or takes the next in order (sequential mode), executes them and
// completes their requests; at its stop every queued request is completed.
#include "cq_engine.h"
#include "cq_tasks.h"
#include "executors.h"
#include "worker_threads.h"

#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

card* current_card(fdx* fdx) { return fdx->cr != nullptr ? cm_get_card(fdx->cr->cm, CARD_CLASS_SD) : nullptr; }

// Executes one ready task and completes its request: 0, or the failure (the task's
// request failed with STATUS_IO_DEVICE_ERROR, the rest of the queue by the caller).
int execute_task(fdx* fdx, tav_cq_task* task)
{
    const UCHAR id = task->task_id;
    TAV_TRACE(TAV_DBG_CQ, "sd_card_execute_task %d, lba= %#x, sec=%#x\n", id, ULONG(task->lba), task->sec);
    const tav_cq_task_run run = {id};
    tav_set_current_irp(fdx, task->irp);
    const NTSTATUS status = tav_srb_irp_run(fdx, task->irp, &run);
    tav_set_current_irp(fdx, nullptr);
    if (NT_SUCCESS(status) && task->Srb->SrbStatus == SRB_STATUS_SUCCESS) {
        TAV_TRACE(TAV_DBG_CQ, "sd_card_execute_task %d success, lba= %#x, sec=%#x\n", id, ULONG(task->lba), task->sec);
        tav_complete_cq_task_done(fdx, task);
        return 0;
    }
    TAV_TRACE(TAV_DBG_CQ, "sd_card_execute_task %d failed, lba= %#x, sec=%#x\n", id, ULONG(task->lba), task->sec);
    tav_cq_fail_irp(fdx, task->irp, STATUS_IO_DEVICE_ERROR);
    tav_cq_task_free(fdx, task);
    InterlockedAnd(&fdx->card_cq_info.sdCqTaskId, ~LONG(1u << id));
    return 1;
}

// The ready-task word of this cycle, -1 when the check failed. The check is marked pending
// while it runs so that the DPC latches the chip's hardware CMD13 answer into the card's
// task status (and marks it ready). The core's check returns only once its answer is in,
// on every road: the hardware CMD13 rounds end when the DPC has latched a word, the ADMA3
// descriptor, parallel-status and plain roads read the answer themselves. So a cycle
// never meets a check started and still unanswered, and the word is the check's own: a
// word taken only from the DPC's ready mark would, on the roads that answer without it,
// wait for some later interrupt to latch whatever the answer registers hold.
LONGLONG task_status(fdx* fdx, card* c)
{
    card_cq_info& cq = fdx->card_cq_info;
    if (c == nullptr)
        return -1;
    if (sd_card_check_task_status(c, cq.sdCqLastTaskStatus) != 0)
        return -1;
    return static_cast<sd_card*>(c->extra)->sd_task_status;
}

// Random mode: every ready task of the word, lowest first. 0, or the failure.
int random_cycle(fdx* fdx)
{
    card_cq_info& cq = fdx->card_cq_info;
    cr_set_stat(fdx->cr, TAVX_STAT_RUN);
    if (cq.sdCqTaskId == 0)
        return 0;
    card* c = current_card(fdx);
    cq.sdCqStatusPending = 1;
    const LONGLONG word = task_status(fdx, c);
    cq.sdCqStatusPending = 0;
    cq.sdCqStatusReady = 0;
    if (word < 0)
        return 1;
    for (ULONG bits = ULONG(word); bits != 0; bits &= bits - 1) {
        ULONG id = 0;
        while (!(bits & (1u << id)))
            id++;
        TAV_TRACE(TAV_DBG_CQ, "taskStatus = %#x, cur id = %#x, fdx->card_cq_info.sdCqTaskId = %#x\n", ULONG(word), id,
                  cq.sdCqTaskId);
        if (!(cq.sdCqTaskId & (1 << id)))
            continue;
        tav_cq_task* task = tav_cq_task_find(fdx, LONG(id));
        if (task == nullptr)
            continue;
        const int failed = execute_task(fdx, task);
        cq.sdCqLastTaskStatus = ULONG(word);
        if (failed)
            return failed;
    }
    return 0;
}

// Sequential mode: the tasks in the order they were queued. 0, or the failure.
int sequential_cycle(fdx* fdx)
{
    card_cq_info& cq = fdx->card_cq_info;
    cr_set_stat(fdx->cr, TAVX_STAT_RUN);
    TAV_TRACE(TAV_DBG_CQ, "fdx->card_cq_info.sdCqTaskId = %#x\n", cq.sdCqTaskId);
    const ULONG ids = ULONG(cq.sdCqDepth) + 1;
    while (cq.sdCqTaskId != 0) {
        const ULONG id = ULONG(cq.sdCqSeqDoneTaskId + 1) % ids;
        if (!(cq.sdCqTaskId & (1 << id)))
            break;
        tav_cq_task* task = tav_cq_task_find(fdx, LONG(id));
        TAV_TRACE(TAV_DBG_CQ, "tav_peek_next_cq taskId=%#x, return 0x%p\n", id, task);
        if (task == nullptr)
            break;
        if (execute_task(fdx, task) != 0)
            return 1;
        cq.sdCqSeqDoneTaskId = LONG(id);
    }
    return 0;
}

// At the stop: nothing queued stays behind.
void complete_everything(fdx* fdx)
{
    tav_complete_cq_list(fdx, STATUS_DELETE_PENDING);
    tav_complete_cq_seq_list(fdx, STATUS_DELETE_PENDING);
}

} // namespace

VOID NTAPI tav_cq_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    card_cq_info& cq = fdx->card_cq_info;
    TAV_TRACE(TAV_DBG_CQ, "in tav_cq_thread\n");
    PVOID objects[3] = {&fdx->EventRstDoneAfterSuspend, &fdx->CqEvent, &fdx->NotHoldIoEvent};
    KWAIT_BLOCK blocks[3];
    for (;;) {
        const NTSTATUS waited =
            KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks);
        if (!NT_SUCCESS(waited)) {
            TAV_TRACE(TAV_DBG_ERROR, "in tav_cq_thread KeWaitForMultipleObjects fail with 0x%x, so exit thread \n",
                      waited);
            break;
        }
        if (fdx->Io.CqStop) {
            TAV_TRACE(TAV_DBG_CQ, "in tav_cq_thread, thread to be terminated \n");
            complete_everything(fdx);
            tav_unlock_device(fdx); // back to the stop path
            TAV_TRACE(TAV_DBG_CQ, "in tav_cq_thread, thread terminated \n");
            break;
        }
        // A reader that is gone or not in D0 runs no task: what is queued fails now.
        const NTSTATUS accessible = tav_check_fdo_accessible(fdx);
        if (!NT_SUCCESS(accessible)) {
            tav_complete_cq_list(fdx, accessible);
            tav_complete_cq_seq_list(fdx, accessible);
            tav_unlock_device(fdx);
            continue;
        }
        if (!cq.sdCqRuning || (cq.sdCqMode != TAV_CQ_MODE_RANDOM && cq.sdCqMode != TAV_CQ_MODE_SEQUENTIAL)) {
            tav_unlock_device(fdx);
            continue;
        }
        const int failed = cq.sdCqMode == TAV_CQ_MODE_RANDOM ? random_cycle(fdx) : sequential_cycle(fdx);
        if (failed)
            tav_cq_after_failure(fdx, failed);
        if (cq.sdCqTaskId != 0)
            KeSetEvent(&fdx->CqEvent, IO_NO_INCREMENT, FALSE);
        tav_unlock_device(fdx);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
