// The pass's side of the card-status gate (the clean-ups' side is in card_status.h).
#pragma once

#include <nt/kernel.h>

struct fdx;

// The flag bit of fdx::Io.CardStatusGate; the bits below it count the passes running.
constexpr LONG TAV_CARD_STATUS_SHUT = LONG(0x40000000);

// Counts a pass in; false (and nothing counted) once the gate is shut.
bool tav_card_status_enter(fdx* fdx);
void tav_card_status_leave(fdx* fdx);
// True once a clean-up has shut the gate: the running pass stops waiting and ends.
bool tav_card_status_shutting(const fdx* fdx);
