// Blocks a failed xD write gives up: a ring block that did not take a lookup's fresh pages,
// the new block of a write whose head copy, gap copy or page program failed, a new block a
// failed finish could not erase. Each may already carry its logical block on some pages,
// and stays out of the ring, unerased. The spare bytes carry no age, so once a later write
// of that logical block completed a block of its own, the next table build would take the
// given-up block for the later block's unfinished copy and merge its pages (erased bytes,
// or the failed write's) over data a write was acknowledged for.
//
// Rule chosen: every block given up is superseded (its data status cleared; erased on a
// card without the mark) before the next write programs anything, so it never meets a
// later block of its logical block; a build recycles a superseded block into the ring. A
// write the card is gone for fails and keeps the record; a release drops the record with the
// card (a card seated again is built from what it holds, with no later block written). A
// block the card, still there, refuses to mark and erase is marked bad and dropped.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "frame/trace.h"
#include "xd_protocol.h"

namespace {

bool supersede(cr* cr, card* card, ULONG block)
{
    const xd_ops_prot* ops = cr->xd_ops_prot;
    return ops->xd_mark_superseded != nullptr ? ops->xd_mark_superseded(cr, card, block) == 0
                                              : ops->xd_erase(cr, card, block) == 0;
}

} // namespace

int xd_supersede_given_up(cr* cr, card* card)
{
    xd_card* xd = xd_block(card);
    while (xd->given_up_cnt > 0) {
        const ULONG block = xd->given_up[xd->given_up_cnt - 1];
        if (!supersede(cr, card, block)) {
            if (cr_detect_card(cr, CARD_CLASS_XD) != 0) {
                CR_FAIL(cr);
                return 1;
            }
            TAV_TRACE(TAV_DBG_XD, "given-up block 0x%x refused its mark, marked bad\n", block);
            cr->xd_ops_prot->xd_mark_bad(cr, card, block);
        }
        xd->given_up_cnt--;
    }
    return 0;
}

bool xd_give_up_block(cr* cr, card* card, ULONG block)
{
    xd_card* xd = xd_block(card);
    TAV_TRACE(TAV_DBG_XD, "given up block 0x%x\n", block);
    if (xd->given_up_cnt == XD_GIVEN_UP_MAX && xd_supersede_given_up(cr, card) != 0)
        return false;
    xd->given_up[xd->given_up_cnt++] = block;
    return true;
}
