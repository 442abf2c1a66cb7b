// kc61b Memory Stick slot hook: the release of a card. Its pull controls sit with the SD
// slot's (kc61_sd.cpp): both slots share the pull registers.
#include "core/cards/ms.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/trace.h"
#include "kc61_chip.h"

// A card that never came up (neither ready nor ejected, no failed reset or over-current)
// left nothing to release: a removal interrupt without one powers nothing off. Once the
// slot is empty its card bits and the card-share selection go off.
int kc61_release_ms_card(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_CHIP, "%s\n", __func__);
    constexpr USHORT held = CARD_READY | CARD_OVER_CURRENT | CARD_EJECTED | FAIL_RESET;
    int rc = 0;
    if (card->flags & held)
        rc = ms_comm_release(cr, card);
    else
        TAV_TRACE(TAV_DBG_CHIP, "This is a fake interrupt about MS CARD removed.\n");
    if (!(cr_host_read(cr, HOST_BIPR) & BIPR_MS_PRESENT)) {
        kc61_card_bits_off(cr, KC61_CARD_MS);
        cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, 0x00);
    }
    return rc;
}
