// The three cancel-safe queues: set-up, the routines shared by IoQueue and
// InternalDevCtrlQueue, the CqQueue routines, and queueing and flushing for the dispatch
// routines. The ordered insert of IoQueue is in csq_io_order.cpp.
#include "csq.h"

#include "kernel_helpers.h"
#include "trace.h"

namespace {

// The two fdx queues share peek and lock routines; the queue's own insert routine tells
// which of the two a queue object is.
struct queue_parts {
    PLIST_ENTRY head;
    PKSPIN_LOCK lock;
};

queue_parts parts_of(PIO_CSQ csq)
{
    // CONTAINING_RECORD needs the right member, as the two queues lie at different offsets in fdx.
    // Only IoQueue may be set up with tav_csq_insert_irp. Any other queue is taken for
    // InternalDevCtrlQueue, so CqQueue must not come here and has its own routines.
    if (csq->CsqInsertIrp == tav_csq_insert_irp) {
        fdx* f = CONTAINING_RECORD(csq, fdx, IoQueue);
        return {&f->IoQueueHead, &f->IoQueueLock};
    }
    fdx* f = CONTAINING_RECORD(csq, fdx, InternalDevCtrlQueue);
    return {&f->InternalDevCtrlQueueHead, &f->InternalDevCtrlQueueLock};
}

// The first request after `irp` (or from the head) whose file object or target device is
// `of` (any for NULL).
PIRP peek(PLIST_ENTRY head, PIRP irp, PVOID of)
{
    // The search goes on after irp, which must still be linked. The cancel-safe queue framework
    // calls the peek routines with the queue's lock held, which keeps the list stable during the
    // walk.
    PLIST_ENTRY entry = irp == NULL ? head->Flink : irp->Tail.Overlay.ListEntry.Flink;
    for (; entry != head; entry = entry->Flink) {
        PIRP next = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        const PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(next);
        // One context pointer serves two kinds of search: a file object finds the requests of that
        // handle, a device object those sent to that device.
        if (of == NULL || sp->FileObject == of || sp->DeviceObject == of) {
            return next;
        }
    }
    return NULL;
}

// Both status fields must be set before IoCompleteRequest, after which the request may no longer
// be touched.
void complete_cancelled(PIRP irp)
{
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

// Must run before the first request is queued, as the queue routines use the list heads and locks
// made here. Both semaphores start at 0 to match the empty queues.
void tav_init_queues(fdx* fdx)
{
    InitializeListHead(&fdx->IoQueueHead);
    KeInitializeSpinLock(&fdx->IoQueueLock);
    KeInitializeSemaphore(&fdx->IoQueueSem, 0, 0x7FFFFFFF);
    IoCsqInitialize(&fdx->IoQueue, tav_csq_insert_irp, tav_csq_remove_irp, tav_csq_peek_irp, tav_csq_acquire_lock,
                    tav_csq_release_lock, tav_csq_complete_cancelled_irp);
    InitializeListHead(&fdx->InternalDevCtrlQueueHead);
    KeInitializeSpinLock(&fdx->InternalDevCtrlQueueLock);
    KeInitializeSemaphore(&fdx->InternalDevCtrlSem, 0, 0x7FFFFFFF);
    // Insert, remove and cancel routines differ from those of IoQueue, while peek and locking are
    // shared and find their queue through parts_of.
    IoCsqInitialize(&fdx->InternalDevCtrlQueue, tav_csq_insert_irp2, tav_csq_remove_irp2, tav_csq_peek_irp,
                    tav_csq_acquire_lock, tav_csq_release_lock, tav_csq_complete_cancelled_irp2);
}

// CqQueue is set up on its own, with a separate lock and no semaphore.
void tav_init_cq_queue(fdx* fdx)
{
    InitializeListHead(&fdx->CqSeqIrpQueueHead);
    KeInitializeSpinLock(&fdx->CqQueueLock);
    IoCsqInitialize(&fdx->CqQueue, tav_csq_insert_cq_irp, tav_csq_remove_cq_irp, tav_csq_peek_cq_irp,
                    tav_csq_acquire_cq_lock, tav_csq_release_cq_lock, tav_csq_complete_cancelled_cq_irp);
}

VOID NTAPI tav_csq_insert_irp2(PIO_CSQ csq, PIRP irp)
{
    // Added at the tail, so requests keep their order of arrival. InternalDevCtrlSem is not
    // signalled here, nor by tav_queue_child_request.
    InsertTailList(parts_of(csq).head, &irp->Tail.Overlay.ListEntry);
}

VOID NTAPI tav_csq_insert_cq_irp(PIO_CSQ csq, PIRP irp)
{
    fdx* f = CONTAINING_RECORD(csq, fdx, CqQueue);
    TAV_TRACE(TAV_DBG_CQ, "===> insert IRP 0x%p\n", irp);
    InsertTailList(&f->CqSeqIrpQueueHead, &irp->Tail.Overlay.ListEntry);
}

VOID NTAPI tav_csq_remove_irp2(PIO_CSQ csq, PIRP irp)
{
    UNREFERENCED_PARAMETER(csq);
    // Unlinking needs only the entry itself; the framework already holds the queue's lock.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

VOID NTAPI tav_csq_remove_cq_irp(PIO_CSQ csq, PIRP irp)
{
    fdx* f = CONTAINING_RECORD(csq, fdx, CqQueue);
    TAV_TRACE(TAV_DBG_CQ, "<=== remove IRP 0x%p\n", irp);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // The test only feeds the trace; an empty queue needs no further action here.
    if (IsListEmpty(&f->CqSeqIrpQueueHead)) {
        TAV_TRACE(TAV_DBG_CQ, "CqSeqIrpQueueHead is empty return %d\n", 1);
    }
}

PIRP NTAPI tav_csq_peek_irp(PIO_CSQ csq, PIRP irp, PVOID peek_context)
{
    return peek(parts_of(csq).head, irp, peek_context);
}

PIRP NTAPI tav_csq_peek_cq_irp(PIO_CSQ csq, PIRP irp, PVOID peek_context)
{
    return peek(&CONTAINING_RECORD(csq, fdx, CqQueue)->CqSeqIrpQueueHead, irp, peek_context);
}

VOID NTAPI tav_csq_acquire_lock(PIO_CSQ csq, PKIRQL irql)
{
    // Raises to DISPATCH_LEVEL and stores the previous level through irql, which the framework
    // hands back to tav_csq_release_lock.
    KeAcquireSpinLock(parts_of(csq).lock, irql);
}

VOID NTAPI tav_csq_release_lock(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(parts_of(csq).lock, irql);
}

VOID NTAPI tav_csq_acquire_cq_lock(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&CONTAINING_RECORD(csq, fdx, CqQueue)->CqQueueLock, irql);
}

VOID NTAPI tav_csq_release_cq_lock(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&CONTAINING_RECORD(csq, fdx, CqQueue)->CqQueueLock, irql);
}

// The framework calls this after it has taken the cancelled request off the queue and released the
// lock. The request's I/O count must be given back here, since no thread will remove the request
// any more.
VOID NTAPI tav_csq_complete_cancelled_irp(PIO_CSQ csq, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INFO, "In tav_csq_complete_cancelled_irp, cancelled irp %p \n", irp);
    complete_cancelled(irp);
    tav_decr_io_count(CONTAINING_RECORD(csq, fdx, IoQueue));
}

VOID NTAPI tav_csq_complete_cancelled_irp2(PIO_CSQ csq, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INFO, "In tav_csq_complete_cancelled_irp2, cancelled irp %p \n", irp);
    complete_cancelled(irp);
    // The member named here must be the queue this routine was registered for, or the count of a
    // wrong address would change.
    tav_decr_io_count(CONTAINING_RECORD(csq, fdx, InternalDevCtrlQueue));
}

// Requests move into CqQueue from IoQueue with the count they took there, which they
// keep until they complete.
VOID NTAPI tav_csq_complete_cancelled_cq_irp(PIO_CSQ csq, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INFO, "In tav_csq_complete_cancelled_cq_irp, cancelled irp %p \n", irp);
    complete_cancelled(irp);
    tav_decr_io_count(CONTAINING_RECORD(csq, fdx, CqQueue));
}

void tav_cancel_file_requests(fdx* fdx, PFILE_OBJECT file)
{
    // Each removal makes the request this loop's own, so a cancellation at the same time cannot
    // complete it twice. The search starts again from the head until no request of the file is
    // left. Only IoQueue is searched.
    for (PIRP irp = IoCsqRemoveNextIrp(&fdx->IoQueue, file); irp != NULL;
         irp = IoCsqRemoveNextIrp(&fdx->IoQueue, file)) {
        tav_complete_irp(irp, STATUS_CANCELLED, 0);
        tav_decr_io_count(fdx);
    }
}
