// Writes the callers were told are done must be on the card's media before the card can
// lose power or the reader goes away: the open-ended write is ended with its stop, the
// command queue left after its tasks, and the card's write cache flushed; the other
// classes' held writes (xD's pending write, a Memory Stick PRO's open write) are ended by
// their clean-up.
#pragma once

#include <nt/kernel.h>

struct fdx;

// With the I/O token held. 0 when nothing was left to do or all of it is done; otherwise
// the failure (traced), and the caller knows acknowledged writes may still be in the card.
int tav_flush_card_writes(fdx* fdx, PCSTR occasion);
