// The card-status update after a card change: one pass over the LUNs that brings each child
// disk in line with its card (the medium appears or goes, an exchanged card is noticed),
// then, with `mac`, asks the PnP manager to enumerate the children again and waits a little
// for it. Run by the bus-relations work item after a card reset or release, an eject and a
// power-up; PASSIVE_LEVEL, one pass at a time.
#pragma once

#include <nt/kernel.h>

struct fdx;
struct cr;

// Result of a pass that found a card exchanged behind a child that still showed a medium:
// the first pass took the medium away, a second pass run at once brings the new card.
constexpr int TAV_CARD_REPLACED = 100;

int tav_update_carddetect_status(fdx* fdx);

// The gate every pass goes through. A clean-up that frees the core or the children shuts
// it first: no pass starts any more, and the call returns once the running pass is over.
// A running pass looks at the gate wherever it waits (for the I/O token, for the PnP
// manager) and gives up there, so the wait never depends on the token's holder or on the
// PnP manager, which may itself be waiting for the clean-up to end. PASSIVE_LEVEL.
void tav_card_status_shut(fdx* fdx);
// Opens the gate again for a start.
void tav_card_status_open(fdx* fdx);

// The 16-byte card status record of a LUN (as the vendor device-information command
// answers it); min(length, 16) bytes are filled.
void tav_build_card_status(cr* cr, UCHAR lun, PUCHAR buffer, ULONG length);
// The card type code the shell integration shows, from the record's card kind code.
UCHAR tav_card_type_from_status(fdx* fdx, UCHAR lun, UCHAR kind);

// The first polling cycle after a resume: cards whose insertion is still being debounced
// are reset at the next debounce step instead of after the whole debounce time.
void tav_win_set_show_cnt(cr* cr);
