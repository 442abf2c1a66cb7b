// The command-queue engine of the io thread: task ids, the move of queued reads and
// writes into CqQueue, the batches that announce them to the card, the waits while the
// command-queue thread executes them, and entering, switching and leaving the mode.
#include "cache.h"
#include "cq_engine.h"
#include "cq_tasks.h"
#include "request_medium.h"
#include "worker_threads.h"

#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "frame/csq.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr UCHAR SCSIOP_READ10 = 0x28;

card* current_card(fdx* fdx) { return fdx->cr != nullptr ? cm_get_card(fdx->cr->cm, CARD_CLASS_SD) : nullptr; }

// The chip woken as for a read.
void wake(fdx* fdx)
{
    UCHAR cdb[16] = {SCSIOP_READ10};
    srb s;
    RtlZeroMemory(&s, sizeof(s));
    s.cmnd = cdb;
    s.cdb_len = 10;
    s.data_dir = DATA_NONE;
    scsi_pm(&s, fdx->cr);
}

void clear_last_request(fdx* fdx) { tav_cq_update_from_srb(fdx, nullptr); }

// Moves the READ(10)/WRITE(10) requests of IoQueue into CqQueue (IoQueue lock held), up to
// the first queued turn of the read/write cache: a write-back queued before a request
// runs before it. Each keeps its OutstandingIO count until it completes.
void fill_cq_seq_list(fdx* fdx)
{
    KeReleaseSemaphore(&fdx->IoQueueSem, IO_NO_INCREMENT, 1, FALSE); // the count the io thread took
    TAV_TRACE(TAV_DBG_CQ, "======>>> SemIOCounts++ \n");
    for (;;) {
        PIRP moved = nullptr;
        for (PLIST_ENTRY e = fdx->IoQueueHead.Flink; e != &fdx->IoQueueHead && fdx->card_cq_info.csqCnt > 0;
             e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            TAV_TRACE(TAV_DBG_CQ, "csqCnt=%d, irp=0x%p\n", fdx->card_cq_info.csqCnt, irp);
            if (tav_cache_is_cache_irp(fdx, irp))
                break;
            tav_rw_info info;
            if (tav_csq_rw_info(irp, &info) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                moved = irp;
                break;
            }
        }
        if (moved == nullptr)
            return;
        LARGE_INTEGER zero = {};
        KeWaitForSingleObject(&fdx->IoQueueSem, Executive, KernelMode, FALSE, &zero);
        TAV_TRACE(TAV_DBG_CQ, "======>>> SemIOCounts-- \n");
        tav_csq_remove_irp(&fdx->IoQueue, moved);
        moved->Tail.Overlay.DriverContext[3] = nullptr;
        IoCsqInsertIrp(&fdx->CqQueue, moved, nullptr);
        tav_cq_update_from_srb(fdx, static_cast<PSCSI_REQUEST_BLOCK>(
                                        IoGetCurrentIrpStackLocation(moved)->Parameters.Scsi.Srb));
    }
}

// The id of the next task: sequential mode counts round, random mode takes the lowest
// free. 0, -1 (sequential: the next id still in use) or -7 (random: none free).
int get_task_id_avaliable(fdx* fdx, UCHAR* id)
{
    card_cq_info& cq = fdx->card_cq_info;
    TAV_TRACE(TAV_DBG_CQ, "sdCqTaskId=%#x\n", cq.sdCqTaskId);
    const ULONG ids = ULONG(cq.sdCqDepth) + 1;
    if (cq.sdCqMode == TAV_CQ_MODE_SEQUENTIAL) {
        const ULONG next = cq.sdCqSeqPreTaskId < 0 ? 0 : (ULONG(cq.sdCqSeqPreTaskId) + 1) % ids;
        if (cq.sdCqTaskId & (1 << next)) {
            TAV_TRACE(TAV_DBG_CQ, "sdCqSeqPreTaskId = %d, avaliableTaskId = %d, sdCqTaskId = %#x\n",
                      cq.sdCqSeqPreTaskId, next, cq.sdCqTaskId);
            return -1;
        }
        *id = UCHAR(next);
    } else {
        ULONG next = 0;
        while (next < ids && (cq.sdCqTaskId & (1 << next)))
            next++;
        if (next >= ids || next >= SD_CQ_MAX_TASKS) {
            TAV_TRACE(TAV_DBG_CQ, "cannot find valid TaskID\n");
            return -7;
        }
        *id = UCHAR(next);
    }
    TAV_TRACE(TAV_DBG_CQ, "taskId=%#x\n", *id);
    return 0;
}

void set_task_id(fdx* fdx, UCHAR id)
{
    card_cq_info& cq = fdx->card_cq_info;
    InterlockedOr(&cq.sdCqTaskId, LONG(1u << id));
    if (cq.sdCqMode == TAV_CQ_MODE_SEQUENTIAL)
        cq.sdCqSeqPreTaskId = id;
    TAV_TRACE(TAV_DBG_CQ, "sdCqTaskId=%#x\n", cq.sdCqTaskId);
}

// Takes requests from CqQueue into one batch and announces it. A request that gets no
// task id stays in CqQueue for the next batch (it is never dropped).
int queue_batch(fdx* fdx, bool sequential)
{
    card_cq_info& cq = fdx->card_cq_info;
    cq_task_batch batch;
    RtlZeroMemory(&batch, sizeof(batch));
    UCHAR id = 0;
    if (!sequential && get_task_id_avaliable(fdx, &id) != 0) {
        TAV_TRACE(TAV_DBG_CQ, "cannot find valid taskID, return directly\n");
        return 0;
    }
    cq.sdCqSeqPreTaskId = -1;
    cq.sdCqSeqDoneTaskId = -1;
    while (cq.sdCqRuning) {
        if (sequential && get_task_id_avaliable(fdx, &id) != 0) {
            TAV_TRACE(TAV_DBG_CQ, "cannot find valid taskID\n");
            break;
        }
        PIRP irp = IoCsqRemoveNextIrp(&fdx->CqQueue, nullptr);
        if (irp == nullptr)
            break;
        TAV_TRACE(TAV_DBG_CQ, "irp=0x%p\n", irp);
        if (tav_request_outlived_medium(fdx, irp)) {
            tav_fail_outlived_request(fdx, irp);
            continue;
        }
        tav_cq_task* task = tav_cq_task_new(fdx, irp, id);
        if (task == nullptr) {
            tav_cq_fail_irp(fdx, irp, STATUS_INSUFFICIENT_RESOURCES);
            continue;
        }
        set_task_id(fdx, id);
        TAV_TRACE(TAV_DBG_CQ, "queue irp 0x%p to CQ queue, task id=%#x, fdx->card_cq_info.sdCqTaskId = %#x\n", irp,
                  id, cq.sdCqTaskId);
        batch.dir[batch.count] = task->dir;
        batch.task_id[batch.count] = id;
        batch.lba[batch.count] = task->lba;
        batch.sec[batch.count] = task->sec;
        batch.count++;
        tav_cq_task_append(fdx, task);
        if (!sequential && get_task_id_avaliable(fdx, &id) != 0) {
            TAV_TRACE(TAV_DBG_CQ, "cannot find valid taskID\n");
            break;
        }
        if (sequential && cq.sdCqSeqPreTaskId >= LONG(cq.sdCqDepth)) {
            TAV_TRACE(TAV_DBG_CQ, "Sequential queue is full!\n");
            break;
        }
    }
    if (batch.count == 0)
        return 0;
    card* c = current_card(fdx);
    if (c == nullptr)
        return 1;
    const int result =
        sd_card_queuing_transaction_multi(batch.dir, c, batch.task_id, batch.lba, batch.sec, batch.count);
    TAV_TRACE(TAV_DBG_CQ, "<- sd_card_queuing_transaction_multi return %d\n", result);
    return result;
}

// The io thread's wait while the command-queue thread works: the token given back, until
// `done` or until the io thread is being stopped (the command-queue thread, stopped after
// it, completes what is left). It looks again whenever a task completes, and at least
// every millisecond: a freed task id is filled at once, so the card's queue does not run
// dry while requests wait.
void wait_until(fdx* fdx, bool (*done)(const struct fdx*))
{
    tav_unlock_device(fdx);
    KeSetEvent(&fdx->CqEvent, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER poll;
    poll.QuadPart = -10000; // 1 ms
    while (!done(fdx) && !fdx->Io.IoThreadStop)
        KeWaitForSingleObject(&fdx->CqTaskDoneEvent, Executive, KernelMode, FALSE, &poll);
    tav_lock_device(fdx);
}

bool no_tasks(const struct fdx* fdx) { return fdx->card_cq_info.sdCqTaskId == 0; }

bool id_free(const fdx* fdx)
{
    const card_cq_info& cq = fdx->card_cq_info;
    const ULONG all = cq.sdCqDepth >= 31 ? 0xFFFFFFFF : (1u << (cq.sdCqDepth + 1)) - 1;
    return (ULONG(cq.sdCqTaskId) & all) != all || !cq.sdCqRuning;
}

bool cq_queue_empty(fdx* fdx)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->CqQueueLock, &irql);
    const bool empty = IsListEmpty(&fdx->CqSeqIrpQueueHead);
    KeReleaseSpinLock(&fdx->CqQueueLock, irql);
    return empty;
}

// Executes what CqQueue holds in batches while the io thread keeps the token between
// them; a failed batch fails every queued request and leaves the mode.
int cq_execute(fdx* fdx, bool sequential)
{
    int result = 0;
    while (!cq_queue_empty(fdx) && fdx->card_cq_info.sdCqRuning && !fdx->Io.IoThreadStop) {
        result = queue_batch(fdx, sequential);
        if (result != 0) {
            tav_cq_after_failure(fdx, result);
            return result;
        }
        if (sequential) {
            TAV_TRACE(TAV_DBG_CQ, "Wait SEQ CQ task execute ... \n");
            wait_until(fdx, no_tasks);
            TAV_TRACE(TAV_DBG_CQ, "Wait SEQ CQ task execute ... OK \n");
            continue;
        }
        KeSetEvent(&fdx->CqEvent, IO_NO_INCREMENT, FALSE);
        if (cq_queue_empty(fdx))
            break;
        TAV_TRACE(TAV_DBG_CQ, "Wait Rand CQ task execute ... \n");
        wait_until(fdx, id_free);
        TAV_TRACE(TAV_DBG_CQ, "Wait Rand CQ task execute ... OK \n");
    }
    return result;
}

NTSTATUS start_cq(fdx* fdx)
{
    card* c = current_card(fdx);
    if (c == nullptr || sd_card_enable_cmd_queue(fdx->cr, c, fdx->card_cq_info.sdCqMode) != 0) {
        TAV_TRACE(TAV_DBG_CQ, "Enable CQ failed\n");
        tav_disable_cq_after_fail(fdx);
        return STATUS_UNSUCCESSFUL;
    }
    TAV_TRACE(TAV_DBG_CQ, "Enable CQ success\n");
    fdx->card_cq_info.sdCqRuning = 1;
    return STATUS_SUCCESS;
}

NTSTATUS switch_cq_mode(fdx* fdx, LONG mode)
{
    card_cq_info& cq = fdx->card_cq_info;
    TAV_TRACE(TAV_DBG_CQ, "wait CQ complete\n");
    wait_until(fdx, no_tasks);
    clear_last_request(fdx);
    cq.sdCqRuning = 0;
    cq.sdCqSeqPreTaskId = -1;
    cq.sdCqSeqDoneTaskId = -1;
    cq.sdCqMode = mode;
    const NTSTATUS status = start_cq(fdx);
    if (!NT_SUCCESS(status))
        TAV_TRACE(TAV_DBG_CQ, "tav_switch_cq failed with %#x\n", status);
    return status;
}

// The queue could not be switched on: the requests moved into CqQueue go back to IoQueue
// and run one by one on the plain road (each keeps its count). They are not failed: the
// plain road serves them, and a card that refuses its queue would otherwise turn every
// read and write gathered for it into an I/O error.
void return_to_io_queue(fdx* fdx)
{
    for (PIRP irp = IoCsqRemoveNextIrp(&fdx->CqQueue, nullptr); irp != nullptr;
         irp = IoCsqRemoveNextIrp(&fdx->CqQueue, nullptr)) {
        TAV_TRACE(TAV_DBG_CQ, "back to IoQueue irp=0x%p\n", irp);
        tav_queue_for_io_thread(fdx, irp);
    }
}

// Enter the mode, or switch to it, then run the queue. `mode` is the one CqQueue's run
// calls for; the IoQueue lock is held on entry and released after the fill.
void run_mode(fdx* fdx, KIRQL irql, LONG mode, bool enter)
{
    card_cq_info& cq = fdx->card_cq_info;
    cq.cmdQSeq = mode == TAV_CQ_MODE_SEQUENTIAL ? 1 : 0;
    fill_cq_seq_list(fdx);
    KeReleaseSpinLock(&fdx->IoQueueLock, irql);
    NTSTATUS status = STATUS_SUCCESS;
    if (enter) {
        TAV_TRACE(TAV_DBG_CQ, "Enable CMDQ, mode=%d\n", mode);
        cq.sdCqMode = mode;
        status = start_cq(fdx);
    } else if (cq.sdCqMode != mode) {
        status = switch_cq_mode(fdx, mode);
        if (!NT_SUCCESS(status))
            tav_hold_cq(fdx, 1);
    }
    if (!NT_SUCCESS(status)) {
        return_to_io_queue(fdx);
        return;
    }
    cq_execute(fdx, mode == TAV_CQ_MODE_SEQUENTIAL);
}

} // namespace

bool tav_cq_configured(const fdx* fdx) { return fdx->CurrentPara->cq_seq_enable || fdx->CurrentPara->cq_rand_enable; }

void tav_init_cq_state(fdx* fdx)
{
    InitializeListHead(&fdx->CqTaskList);
    KeInitializeSpinLock(&fdx->CqTaskLock);
    KeInitializeEvent(&fdx->CqEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fdx->CqTaskDoneEvent, SynchronizationEvent, FALSE);
    tav_init_cq_queue(fdx);
    card_cq_info& cq = fdx->card_cq_info;
    cq.sdCqSeqPreTaskId = -1;
    cq.sdCqSeqDoneTaskId = -1;
    cq.sdCqMode = TAV_CQ_MODE_NONE;
    cq.sdCqTaskId = 0;
    cq.sdCqRuning = 0;
}

bool tav_cq_io_thread_step(fdx* fdx)
{
    card_cq_info& cq = fdx->card_cq_info;
    if (!tav_cq_configured(fdx) || fdx->cr == nullptr)
        return false;
    TAV_TRACE(TAV_DBG_CQ,
              "sdCqRuning=%d, csqCnt = %d, reqSeq=%d, sdCqMode=%d, sdCqSupport=%d, sdCqSeqSupport=%d, "
              "sdCqRandSupport=%d\n",
              cq.sdCqRuning, cq.csqCnt, cq.cmdQSeq, cq.sdCqMode, cq.sdCqSupport, cq.sdCqSeqSupport, cq.sdCqRandSupport);
    const bool seq = cq.sdCqSeqSupport != 0, rand = cq.sdCqRandSupport != 0;
    if (!cq.sdCqRuning && !(cq.sdCqSupport && (seq || rand) && cq.csqCnt >= 2))
        return false;
    if (cq.sdCqRuning && !seq && !rand)
        return false;
    wake(fdx);
    KIRQL irql;
    KeAcquireSpinLock(&fdx->IoQueueLock, &irql);
    const LONG n = cq.csqCnt, c = cq.cmdQSeq;
    LONG mode = TAV_CQ_MODE_NONE;
    if (!cq.sdCqRuning) {
        if (cq.sdCqSupport && n >= 2)
            mode = seq && c == 1 ? TAV_CQ_MODE_SEQUENTIAL : (c == 0 && rand ? TAV_CQ_MODE_RANDOM : TAV_CQ_MODE_NONE);
    } else if (cq.sdCqSupport && c != cq.sdCqMode && n > 1 && ((seq && c == 1) || (rand && c == 0))) {
        mode = c;
        if (c == 1)
            TAV_TRACE(TAV_DBG_CQ, "Enter CQ SEQ mode, change CQ mode\n");
        else
            TAV_TRACE(TAV_DBG_CQ, "Enter CQ RAND mode, change CQ mode\n");
    } else if (seq && cq.sdCqMode == TAV_CQ_MODE_SEQUENTIAL && n >= 2) {
        TAV_TRACE(TAV_DBG_CQ, "Continue CQ SEQ mode\n");
        mode = TAV_CQ_MODE_SEQUENTIAL;
    } else if (rand && cq.sdCqMode == TAV_CQ_MODE_RANDOM && n >= 1) {
        TAV_TRACE(TAV_DBG_CQ, "Continue CQ RAND mode\n");
        mode = TAV_CQ_MODE_RANDOM;
    }
    if (mode == TAV_CQ_MODE_NONE) {
        KeReleaseSpinLock(&fdx->IoQueueLock, irql);
        return false;
    }
    run_mode(fdx, irql, mode, !cq.sdCqRuning);
    return true;
}

bool tav_cq_idle_hold_due(fdx* fdx)
{
    const card_cq_info& cq = fdx->card_cq_info;
    const cr* cr = fdx->cr;
    return tav_cq_configured(fdx) && cr != nullptr && cq.sdCqRuning && cr->tavx_stat == TAVX_STAT_RUN &&
           cr->idle_counter >= LONG(cr->option.idle_max_cnt) && cq.csqCnt == 0 && cq.sdCqTaskId == 0 &&
           cq_queue_empty(fdx);
}

int tav_hold_cq(fdx* fdx, int status)
{
    card_cq_info& cq = fdx->card_cq_info;
    if (status != 0) {
        TAV_TRACE(TAV_DBG_CQ, "status error %#x, disable CQ directly\n", status);
        cq.sdCqTaskId = 0;
    } else {
        TAV_TRACE(TAV_DBG_CQ, "wait CQ complete\n");
        while (cq.sdCqTaskId != 0 && !fdx->Io.IoThreadStop) {
            tav_unlock_device(fdx);
            KeSetEvent(&fdx->CqEvent, IO_NO_INCREMENT, FALSE);
            tav_delay_ms(1);
            tav_lock_device(fdx);
        }
        TAV_TRACE(TAV_DBG_CQ, "wait CQ complete OK\n");
    }
    cq.sdCqRuning = 0;
    int result = 0;
    card* c = current_card(fdx);
    if (c != nullptr && (c->flags & CARD_READY)) {
        result = sd_card_disable_cmd_queue(fdx->cr, c, status);
        if (result != 0)
            tav_disable_cq_after_fail(fdx);
    } else {
        tav_disable_cq_after_fail(fdx);
    }
    cq.sdCqStatusReady = 0;
    cq.sdCqStatusPending = 0;
    cq.sdCqSeqPreTaskId = -1;
    cq.sdCqSeqDoneTaskId = -1;
    clear_last_request(fdx);
    return result;
}

void tav_disable_cq_after_fail(fdx* fdx)
{
    TAV_TRACE(TAV_DBG_CQ, "-> tav_disable_cq_after_fail\n");
    KIRQL irql;
    KeAcquireSpinLock(&fdx->IoQueueLock, &irql);
    card_cq_info& cq = fdx->card_cq_info;
    cq.sdCqSupport = 0;
    cq.sdCacheSupport = 0;
    cq.sdCqDepth = 0;
    cq.sdCqSeqSupport = 0;
    cq.sdCqRandSupport = 0;
    cq.csqCnt = 0;
    cq.cmdQSeq = -1;
    cq.sdCqMode = TAV_CQ_MODE_NONE;
    KeReleaseSpinLock(&fdx->IoQueueLock, irql);
    clear_last_request(fdx);
    TAV_TRACE(TAV_DBG_CQ, "<- tav_disable_cq_after_fail\n");
}

// After a failed batch, task-status check or task: every queued request fails, the mode is
// left and the card recovered; a card that failed for good keeps command queueing off.
void tav_cq_after_failure(fdx* fdx, int failure)
{
    tav_complete_cq_seq_list(fdx);
    tav_complete_cq_list(fdx);
    // A reader on its way down (stop, removal, out of D0) failed the tasks: nothing is
    // wrong with the card, which the next start identifies afresh with its queue off.
    if (!NT_SUCCESS(tav_check_fdo_accessible(fdx)) || fdx->Io.IoThreadStop || fdx->Io.CqStop) {
        card_cq_info& cq = fdx->card_cq_info;
        cq.sdCqRuning = 0;
        cq.sdCqStatusReady = 0;
        cq.sdCqStatusPending = 0;
        cq.sdCqSeqPreTaskId = -1;
        cq.sdCqSeqDoneTaskId = -1;
        return;
    }
    tav_hold_cq(fdx, failure);
    card* c = current_card(fdx);
    if (c == nullptr)
        return;
    const int recovered = sd_process_cq_rw_fail(c);
    // A recovery that identified the card again without its queue leaves it off for good.
    if (!static_cast<sd_card*>(c->extra)->cq_support && fdx->card_cq_info.sdCqSupport)
        tav_disable_cq_after_fail(fdx);
    if (fdx->cr->option.force_stop_after_rw_fail && (c->flags & FAIL_RW)) {
        TAV_TRACE(TAV_DBG_CQ, "Force stop after RW fail enabled, disable cq\n");
        tav_disable_cq_after_fail(fdx);
    }
    TAV_TRACE(TAV_DBG_CQ, "sd_process_cq_rw_fail return %#x\n", recovered);
}


int tav_cdb_needs_cq_hold(const UCHAR* cdb)
{
    switch (cdb[0]) {
    case 0x00: case 0x03: case 0x12: case 0x1A: case 0x1E: case 0x25: case 0x5A: case 0x85:
        return 0;
    case 0xF0:
        if (cdb[1] == 0x0A)
            return 1;
        if (cdb[1] == 0x10) {
            static constexpr UCHAR held[] = {0x0A, 0x1A, 0x33, 0x34, 0x40, 0x41, 0x70, 0x71};
            for (UCHAR b : held)
                if (cdb[2] == b)
                    return 1;
        }
        return 0;
    default:
        return 1;
    }
}
