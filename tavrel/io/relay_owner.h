// The SD relay's pass-through mode belongs to the handle that turned it on; it ends when
// that handle closes, so the card is never left in the mode for another caller.
#pragma once

#include <nt/kernel.h>

struct fdx;

// IRP_MJ_CLEANUP of `file` (PASSIVE_LEVEL): the mode it owns is dropped with the I/O
// token held. Nothing happens for a file that owns none, or once the reader is gone.
void tav_drop_relay_owner(fdx* fdx, PFILE_OBJECT file);
