// The identity store of the card-status steps: per LUN the identity of the card its child
// shows (the CID of an SD-class card, or the 16 id bytes of a Memory Stick's attribute
// information) with its write-protect mark, and the command-queue support of that card.
#pragma once

#include <nt/kernel.h>

struct fdx;
struct card;

// The identity and write-protect mark of the card; FALSE when the card has none.
bool tav_card_identity(const card* c, PUCHAR id, PUCHAR mark);
// Whether the LUN has an identity stored (not all zero).
bool tav_identity_stored(const fdx* fdx, UCHAR lun);
// Whether the stored identity and mark of the LUN are these.
bool tav_identity_equal(const fdx* fdx, UCHAR lun, const UCHAR* id, UCHAR mark);
void tav_store_identity(fdx* fdx, UCHAR lun, const UCHAR* id, UCHAR mark);
void tav_forget_identity(fdx* fdx, UCHAR lun);
// The command-queue support of the card (`c`, or none) and the last request handed to the
// command queue, forgotten. Takes the IoQueue lock: the insert routine reads them.
void tav_set_cq_support(fdx* fdx, const card* c);
// The LUN's medium is gone for good: its identity and command-queue state go with it.
void tav_forget_card(fdx* fdx, UCHAR lun);
// The LUN's slot is empty: its ejected and removed marks are cleared and, with
// `diffSTCAfterSuspend`, its identity and command-queue state forgotten.
void tav_clear_lun_card_flags(fdx* fdx, UCHAR lun);
