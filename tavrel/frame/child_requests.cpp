// Ending a child's requests with the child (see child_requests.h).
#include "child_requests.h"

#include "../io/cache.h"
#include "../io/worker_threads.h"
#include "device_ext.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "trace.h"

namespace {

bool gone_state(LONG state) { return state == SurpriseRemoved || state == Removed; }

} // namespace

// NULL and the reader's own device are never gone in this sense, as only a child has the state
// read here.
bool tav_child_gone(PDEVICE_OBJECT child)
{
    if (child == NULL || tav_is_fdo(child)) {
        return false;
    }
    pdx* p = tav_pdx(child);
    KIRQL irql;
    KeAcquireSpinLock(&p->StateLock, &irql);
    const bool gone = gone_state(p->DeviceState);
    KeReleaseSpinLock(&p->StateLock, irql);
    return gone;
}

bool tav_queue_child_request(PDEVICE_OBJECT child, PIO_CSQ queue, PIRP irp)
{
    pdx* p = tav_pdx(child);
    KIRQL irql;
    // IoCsqInsertIrp takes the queue's lock while StateLock is held. The order is therefore
    // StateLock first, then the queue lock; taking them the other way round could deadlock.
    KeAcquireSpinLock(&p->StateLock, &irql);
    const bool gone = gone_state(p->DeviceState);
    if (!gone) {
        IoCsqInsertIrp(queue, irp, NULL);
    }
    KeReleaseSpinLock(&p->StateLock, irql);
    return !gone;
}

void tav_fail_gone_child_request(fdx* fdx, PIRP irp)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "the child of request %p is gone \n", irp);
    // The count is given back last, so it covers the request until its completion is done.
    tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    tav_decr_io_count(fdx);
}

void tav_end_child_requests(fdx* fdx, PDEVICE_OBJECT child)
{
    // The state must already say gone, or new requests could enter a queue just after it was
    // drained.
    tav_drain_queue(fdx, &fdx->InternalDevCtrlQueue, child);
    tav_drain_queue(fdx, &fdx->IoQueue, child);
    tav_cache_wake_waiters(fdx);
}
