// The per-LUN steps of the card-status pass, in the order the pass runs them. Each works
// on the LUN's status record in fdx->Io.ReadStatusResult and its child's extension; the
// LUN has a child. The pass holds the I/O token.
#pragma once

#include <nt/kernel.h>

struct fdx;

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
