// A child's read or write belongs to the medium that was in its slot when it arrived.
// Requests wait in queues (behind the I/O token, the command queue, a slow cache flush);
// when the medium they were sent to is taken out meanwhile and its card released, they
// must not run on whatever card is identified in the slot next, the same card put back or
// another: that card's contents are not what the caller's file system saw, and a write
// would land on a medium it was never meant for. Such a request fails with "medium not
// present", as it would have done had it run before the removal was seen.
//
// The medium is told by the LUN's release count (cm_lun_release_count), the mark the
// read/write cache keeps for its own data too. A request that arrives while the slot is
// empty runs on the card identified there next: that card is the first medium it meets.
#pragma once

#include <nt/kernel.h>

struct fdx;

// Notes the medium of the LUN an SRB request arrived for (its dispatch routine, with the
// SRB's LUN set). Any request may be noted; only reads and writes are marked.
void tav_note_request_medium(fdx* fdx, PIRP irp);
// TRUE for a marked read or write whose medium was released since it arrived.
bool tav_request_outlived_medium(fdx* fdx, PIRP irp);
// Completes such a request with "medium not present" and gives back its count.
void tav_fail_outlived_request(fdx* fdx, PIRP irp);
