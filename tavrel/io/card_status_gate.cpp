// The gate of the card-status passes: a count of the passes running and a flag that the
// clean-ups set to keep new ones out, in one word so that a pass checks the flag and
// counts itself in one step.
//
// The extension has no event for the shutting side to wait on, and a pass only ever
// waits in slices that look at the gate, so the clean-up looks again every few
// milliseconds until the count is zero; a pass that gives up does so within one slice.
#include "card_status.h"
#include "card_status_gate.h"

#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"

namespace {

constexpr ULONG SHUT_POLL_MS = 5;

} // namespace

bool tav_card_status_enter(fdx* fdx)
{
    volatile LONG* gate = &fdx->Io.CardStatusGate;
    for (;;) {
        const LONG seen = *gate;
        if ((seen & TAV_CARD_STATUS_SHUT) != 0)
            return false;
        if (InterlockedCompareExchange(gate, seen + 1, seen) == seen)
            return true;
    }
}

void tav_card_status_leave(fdx* fdx) { InterlockedDecrement(&fdx->Io.CardStatusGate); }

bool tav_card_status_shutting(const fdx* fdx) { return (fdx->Io.CardStatusGate & TAV_CARD_STATUS_SHUT) != 0; }

void tav_card_status_shut(fdx* fdx)
{
    InterlockedOr(&fdx->Io.CardStatusGate, TAV_CARD_STATUS_SHUT);
    while ((fdx->Io.CardStatusGate & ~TAV_CARD_STATUS_SHUT) != 0)
        tav_delay_ms(SHUT_POLL_MS);
}

void tav_card_status_open(fdx* fdx) { InterlockedAnd(&fdx->Io.CardStatusGate, ~TAV_CARD_STATUS_SHUT); }
