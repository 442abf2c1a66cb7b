// The requests of a child end no later than the child itself: the disk class driver above
// it waits at its removal for every request it sent down. From the child's surprise
// removal or removal on none of its requests is queued any more, and those still waiting
// in the queues, or for a cache set, fail with STATUS_DELETE_PENDING.
#pragma once

#include <nt/kernel.h>

struct fdx;

// TRUE when `child` (a child device, or NULL) is surprise-removed or removed.
bool tav_child_gone(PDEVICE_OBJECT child);

// Inserts `irp`, a request of `child`, into `queue` unless the child is gone: FALSE then,
// and the request stays the caller's. The check and the insert are one step under the
// child's StateLock, so a removal either finds the request queued or the request finds
// the removal.
bool tav_queue_child_request(PDEVICE_OBJECT child, PIO_CSQ queue, PIRP irp);

// Completes a counted request of a gone child with STATUS_DELETE_PENDING and gives its
// count back.
void tav_fail_gone_child_request(fdx* fdx, PIRP irp);

// The child's surprise removal or removal, after its state says it is gone: every request
// of it waiting in InternalDevCtrlQueue or IoQueue fails, and a request of it waiting for
// a cache set stops waiting.
void tav_end_child_requests(fdx* fdx, PDEVICE_OBJECT child);
