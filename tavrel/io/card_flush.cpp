// The orderly events that end a card's power or the reader's life (stop, removal,
// surprise removal with the card still present, D0 exit, shutdown) first put what the
// cards acknowledged on their media.
#include "card_flush.h"
#include "cq_engine.h"

#include "core/cards/sd.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// The other classes keep acknowledged writes in the driver too (xD's pending write, whose
// new block holds the written pages while the old block holds the rest; a Memory Stick PRO
// card's open sequential write): their class clean-up ends them on the card.
int end_other_cards_writes(cr* cr, PCSTR occasion)
{
    int result = 0;
    CM_FOR_EACH_CARD(cr->cm, c) {
        if (c->class_id == CARD_CLASS_SD || !(c->flags & CARD_READY) || c->cleanup == nullptr)
            continue;
        if (c->cleanup(c) != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "%s: the card:%s writes could not be ended\n", occasion, c->name);
            result = 1;
        }
    }
    return result;
}

} // namespace

int tav_flush_card_writes(fdx* fdx, PCSTR occasion)
{
    cr* cr = fdx->cr;
    if (cr == nullptr || fdx->DevPower != TAV_DEVICE_POWER_D0)
        return 0;
    const int others = end_other_cards_writes(cr, occasion);
    card* c = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (c == nullptr)
        return others;
    if (fdx->card_cq_info.sdCqRuning)
        tav_hold_cq(fdx, 0);
    if (c->cleanup != nullptr && c->cleanup(c) != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the open write could not be ended\n", occasion);
    const int result = sd_flush_before_power_cycle(cr, c);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the card's cache flush failed (%d)\n", occasion, result);
    return result != 0 ? result : others;
}
