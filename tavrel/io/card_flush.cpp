// The orderly events that end a card's power or the reader's life (stop, removal,
// surprise removal with the card still present, D0 exit, shutdown) first put what the
// card acknowledged on its media.
#include "card_flush.h"
#include "cq_engine.h"

#include "core/cards/sd.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

int tav_flush_card_writes(fdx* fdx, PCSTR occasion)
{
    cr* cr = fdx->cr;
    if (cr == nullptr || fdx->DevPower != TAV_DEVICE_POWER_D0)
        return 0;
    card* c = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (c == nullptr)
        return 0;
    if (fdx->card_cq_info.sdCqRuning)
        tav_hold_cq(fdx, 0);
    if (c->cleanup != nullptr && c->cleanup(c) != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the open write could not be ended\n", occasion);
    const int result = sd_flush_before_power_cycle(cr, c);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the card's cache flush failed (%d)\n", occasion, result);
    return result;
}
