// The "sd" card class: its six operations, and the ready-or-reset gate that every data
// path passes first.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_set.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

int sd_card_reset(card* card) { return sd_reset_card(sd_cr(card), card); }

int sd_card_disable(card* card)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->disable != nullptr)
        return cr->sd_ops_prot->disable(cr, card);
    return 0;
}

int sd_card_rw(srb* srb, card* card)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->rw != nullptr)
        return cr->sd_ops_prot->rw(cr, card, srb);
    return sd_comm_rw(cr, card, srb);
}

int sd_card_cleanup(card* card)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->cleanup_work != nullptr)
        return cr->sd_ops_prot->cleanup_work(cr, card);
    return sd_comm_cleanup_work(cr, card);
}

// The card leaves the slot (or the reader powers down): besides the chip's release, the
// card's degradation state and its lock go with it, so the next card starts with none of
// the marks, duplex counters or stream bars that this one earned.
int sd_card_release(card* card)
{
    card_clear_flag(card, CARD_LOCKED_A);
    const int result = sd_release(sd_cr(card), card);
    card->fallback_flags = 0;
    card->fallback_flags2 = 0;
    card->sd40_hd_failures = 0;
    card->sd40_fd_failures = 0;
    return result;
}

ULONG sd_card_chip_hook(card* card, ULONG)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->chip_hook != nullptr)
        return cr->sd_ops_prot->chip_hook(cr, card);
    return 0;
}

int sd_check_card_ready(card* card)
{
    if (card->flags & CARD_READY)
        return 0;
    cr* cr = sd_cr(card);
    sd_block(card)->seq_state = SD_SEQ_NONE;
    if (card->rw_attempt == 3)
        card->fallback_flags |= SD_FB_NO_UHS2;
    sd_flush_before_power_cycle(cr, card);
    const int result = sd_reset_card(cr, card);
    if (result == 0) {
        card_set_flag(card, CARD_READY);
        card_clear_flag(card, CARD_OVER_CURRENT);
        return 0;
    }
    card->rw_retry = 1;
    card->capacity = 0;
    card_clear_flag(card, CARD_READY);
    card_set_flag(card, CARD_OVER_CURRENT);
    return result;
}
