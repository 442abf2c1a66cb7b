// The per-LUN steps of the card-status pass, in the order the pass runs them. Each works
// on the LUN's status record in fdx->Io.ReadStatusResult and its child's extension; the
// LUN has a child. The pass holds the I/O token.
#pragma once

#include <nt/kernel.h>

struct fdx;
struct lun_change;

// Bytes of the card status record the steps read.
constexpr ULONG STATUS_PRESENT = 9; // the card is in the slot (inserted or ejected)
constexpr ULONG STATUS_READY = 12;  // the card is usable
constexpr ULONG STATUS_KIND = 13;   // card kind code

// A card of another kind sits behind a child that showed a card.
void tav_check_card_type_changed(fdx* fdx, UCHAR lun);
// The same kind of card, but another one (its identity differs from the stored one).
void tav_check_card_id_status_changed(fdx* fdx, UCHAR lun);
// Whether the LUN's medium came or went: the change record of the LUN.
void tav_detect_reset_card_status(fdx* fdx, UCHAR lun);
// The child's medium and shown card type follow the record.
void tav_update_card_info(fdx* fdx, UCHAR lun);

// The steps above in their order, after the LUN's card type is taken from the record.
void tav_card_status_lun(fdx* fdx, UCHAR lun);
// The I/O token, taken while the reader can serve requests, the card-status gate is open
// and `*stop` (when given) is clear; FALSE (token not held) once one of them is no longer so.
bool tav_card_status_take_token(fdx* fdx, const volatile UCHAR* stop);
// The PnP manager's turn after a request to enumerate again: returns once every LUN's
// change (an added child working, a removed child gone) is seen, the reader goes down, or
// the pauses (longer with the card-detect thread) are over.
void tav_wait_macdes_state(fdx* fdx, const lun_change* changes);
// With `mac` and a changed medium (`Io.CardClassChanged`), the PnP manager is asked to
// enumerate the children again, and the changes in `Io.LunChanges` are waited for.
void tav_update_bus_relations(fdx* fdx);
