// A copy-on-write block left unfinished on the card (a delayed write still pending when the
// card was pulled or lost power, or a write cut short): its pages hold the newest data of
// their logical block, the complete block of the same logical block the rest. The zone
// build merges the two into a fresh block, page by page, instead of dropping the newer
// pages (which a write already reported done may own).
//
// Rule chosen: a page of the unfinished block counts when its spare bytes are not blank
// and its data can be moved (a page torn by a power loss fails the move, which programs
// nothing, and the complete block's page is taken). Without a fresh block, or when a move
// from the complete block fails, the complete block stays mapped and the unfinished one is
// dropped, as the build did before. A write-protected card is never written: its complete
// block stays mapped.
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "frame/trace.h"
#include "xd_protocol.h"

namespace {

bool page_written(cr* cr, card* card, ULONG block, ULONG page)
{
    const xd_card* xd = xd_block(card);
    UCHAR spare[XD_SPARE_LEN];
    return cr->xd_ops_prot->xd_read_spare(cr, card, (block << xd->page_shift) + page, spare, XD_SPARE_LEN) == 0 &&
           !cr->xd_ops_prot->xd_spare_blank(spare);
}

} // namespace

void xd_merge_unfinished(cr* cr, card* card, ULONG zone, USHORT index, ULONG unfinished, ULONG complete)
{
    xd_card* xd = xd_block(card);
    zone_entry* z = &xd->zone_tbl[zone];
    TAV_TRACE(TAV_DBG_XD, "merge unfinished block 0x%x with 0x%x, log_blk %d\n", unfinished, complete, index);
    if ((card->flags & CARD_WP) || z->unused_cnt <= 0) {
        xd_recycle_block(cr, card, unfinished);
        return;
    }
    const ULONG fresh = xd_comm_get_unused_block(cr, card, zone);
    if (fresh == XD_NO_BLOCK)
        return; // the zone's tables went with the ring; it is built again at its next use
    const xd_ops_prot* ops = cr->xd_ops_prot;
    for (ULONG p = 0; p <= xd->page_mask; p++) {
        const UCHAR first = UCHAR(p), end = UCHAR(p + 1);
        if (page_written(cr, card, unfinished, p) && ops->xd_move_pages(cr, card, unfinished, fresh, first, end) == 0)
            continue;
        if (ops->xd_move_pages(cr, card, complete, fresh, first, end) != 0) {
            CR_FAIL(cr);
            xd_recycle_block(cr, card, fresh);
            xd_recycle_block(cr, card, unfinished);
            return;
        }
    }
    z->l2p_table[index] = USHORT(fresh & (XD_ZONE_BLOCKS - 1));
    xd_recycle_block(cr, card, unfinished);
    xd_recycle_block(cr, card, complete);
}
