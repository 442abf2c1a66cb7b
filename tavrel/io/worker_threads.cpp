// Start and stop of the worker threads: a thread is created with its stop flag clear;
// stopping sets the flag, signals what the thread's wait needs and waits for its end.
#include "worker_threads.h"
#include "cache.h"
#include "card_detect.h"
#include "cq_engine.h"
#include "polling.h"

#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

NTSTATUS start_thread(fdx* fdx, HANDLE* handle, volatile UCHAR* stop, PKSTART_ROUTINE routine, PCSTR name)
{
    *stop = 0;
    const NTSTATUS status = PsCreateSystemThread(handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, fdx);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_ERROR, "Create %s fail with 0x%x \n", name, status);
        *handle = nullptr;
    }
    return status;
}

// Every holder of the token gives it back within its longest command or transfer
// time-out; one that keeps it longer is taken to be stuck, and the stop goes on without it.
constexpr LONGLONG TOKEN_STOP_WAIT_MS = 5000;

void wait_thread_end(HANDLE* handle)
{
    PVOID thread = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(*handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(*handle);
    *handle = nullptr;
}

// The thread, woken with its stop flag set, takes the token the stop path hands it and
// gives it back as it ends; then the stop path holds it again.
void hand_token_until_end(fdx* fdx, HANDLE* handle)
{
    tav_unlock_device(fdx);
    wait_thread_end(handle);
    tav_lock_device(fdx);
}

} // namespace

void tav_take_token_for_stop(fdx* fdx)
{
    if (InterlockedExchange(&fdx->Io.TokenGiven, 0) == 0)
        return;
    // One wait, not a series of short ones: the threads pass the token among themselves,
    // and a waiter that queues up again and again would never get its turn.
    if (InterlockedExchange(&fdx->PowerTokenHeld, 0) == 1)
        return;
    LARGE_INTEGER limit;
    limit.QuadPart = -TOKEN_STOP_WAIT_MS * 10000;
    if (KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS)
        return;
    if (InterlockedExchange(&fdx->PowerTokenHeld, 0) == 1)
        return;
    TAV_TRACE(TAV_DBG_ERROR, "the I/O token was not given back in %u ms, the stop goes on\n", ULONG(TOKEN_STOP_WAIT_MS));
}

NTSTATUS tav_start_iothread(fdx* fdx)
{
    return start_thread(fdx, &fdx->Io.IoThread, &fdx->Io.IoThreadStop, tav_io_thread, "IoThread");
}

NTSTATUS tav_start_pollingthread(fdx* fdx)
{
    return start_thread(fdx, &fdx->Io.PollingThread, &fdx->Io.PollingStop, tav_polling_thread,
                        "tav_polling_thread");
}

// A thread started anew after a stop finds the state its predecessor ended in: its turn
// event taken (the stop set it to wake the thread, which then ended) and the children
// refusing SRBs. Both are put back before it starts, or no SRB would ever reach it.
NTSTATUS tav_start_internaldevctrlthread(fdx* fdx)
{
    KeSetEvent(&fdx->InternalDevCtrlEvent, IO_NO_INCREMENT, FALSE);
    const NTSTATUS status = start_thread(fdx, &fdx->Io.InternalDevCtrlThread, &fdx->Io.InternalDevCtrlStop,
                                         tav_internal_dev_ctrl_thread, "InternalDevCtrlThread");
    if (NT_SUCCESS(status))
        fdx->byInternalDevCtrlThreadTerminated = 0;
    return status;
}

NTSTATUS tav_start_carddetectthread(fdx* fdx)
{
    if (!tav_carddetect_needed(fdx))
        return STATUS_SUCCESS;
    return start_thread(fdx, &fdx->Io.CardDetectThread, &fdx->Io.CardDetectStop, tav_carddetect_thread,
                        "tav_carddetect_thread");
}

// Every wait of the thread looks at its stop flag at least every few tens of milliseconds;
// a status command it waits for is answered by the io thread, which is still running.
void tav_stop_carddetectthread(fdx* fdx)
{
    fdx->Io.CardDetectStop = 1;
    if (fdx->Io.CardDetectThread == nullptr)
        return;
    wait_thread_end(&fdx->Io.CardDetectThread);
}

NTSTATUS tav_start_cache_rw_thread(fdx* fdx)
{
    fdx->Cache.CacheRWStop = 0;
    if (!tav_cache_rw_needed(fdx))
        return STATUS_SUCCESS;
    return start_thread(fdx, &fdx->Cache.CacheRWThread, &fdx->Cache.CacheRWStop, tav_cache_rw_thread, "CacheRW");
}

void tav_stop_cache_rw_thread(fdx* fdx)
{
    fdx->Cache.CacheRWStop = 1;
    if (fdx->Cache.CacheRWThread == nullptr)
        return;
    KeReleaseSemaphore(&fdx->Cache.CacheRWSem, IO_NO_INCREMENT, 1, FALSE);
    hand_token_until_end(fdx, &fdx->Cache.CacheRWThread);
}

void tav_stop_iothread(fdx* fdx)
{
    fdx->Io.IoThreadStop = 1;
    if (fdx->Io.IoThread == nullptr)
        return;
    KeSetEvent(&fdx->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
    KeReleaseSemaphore(&fdx->IoQueueSem, IO_NO_INCREMENT, 1, FALSE);
    hand_token_until_end(fdx, &fdx->Io.IoThread);
}

void tav_stop_pollingthread(fdx* fdx)
{
    fdx->Io.PollingStop = 1;
    if (fdx->Io.PollingThread == nullptr)
        return;
    tav_resume_polling(fdx);
    hand_token_until_end(fdx, &fdx->Io.PollingThread);
}

void tav_stop_internaldevctrlthread(fdx* fdx)
{
    fdx->Io.InternalDevCtrlStop = 1;
    if (fdx->Io.InternalDevCtrlThread == nullptr)
        return;
    KeSetEvent(&fdx->InternalDevCtrlEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSemaphore(&fdx->InternalDevCtrlSem, IO_NO_INCREMENT, 1, FALSE);
    wait_thread_end(&fdx->Io.InternalDevCtrlThread);
}

void tav_queue_for_io_thread(fdx* fdx, PIRP irp)
{
    IoCsqInsertIrp(&fdx->IoQueue, irp, nullptr);
    KeReleaseSemaphore(&fdx->IoQueueSem, IO_NO_INCREMENT, 1, FALSE);
}

void tav_drain_queue(fdx* fdx, PIO_CSQ queue, PVOID of)
{
    for (PIRP irp = IoCsqRemoveNextIrp(queue, of); irp != nullptr; irp = IoCsqRemoveNextIrp(queue, of)) {
        if (tav_cache_is_cache_irp(fdx, irp)) {
            tav_cache_drop_turn(fdx); // the cache thread's termination finishes its set
            continue;
        }
        tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
        tav_decr_io_count(fdx);
    }
}

NTSTATUS tav_start_cqthread(fdx* fdx)
{
    if (!tav_cq_configured(fdx))
        return STATUS_SUCCESS;
    return start_thread(fdx, &fdx->Io.CqThread, &fdx->Io.CqStop, tav_cq_thread, "CqThread");
}

// Stopped after the io thread, so nothing moves into CqQueue any more: the thread
// completes every queued request before it ends.
void tav_stop_cqthread(fdx* fdx)
{
    fdx->Io.CqStop = 1;
    if (fdx->Io.CqThread == nullptr)
        return;
    KeSetEvent(&fdx->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&fdx->CqEvent, IO_NO_INCREMENT, FALSE);
    hand_token_until_end(fdx, &fdx->Io.CqThread);
}
