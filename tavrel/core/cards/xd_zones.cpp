// xD zone tables: per zone of 1024 physical blocks a table of up to 1000 logical blocks and
// a ring of unused blocks, built on first use from the blocks' spare bytes.
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "xd_protocol.h"

namespace {

bool write_protected(const card* card) { return (card->flags & CARD_WP) != 0; }

int read_spare(cr* cr, card* card, ULONG page_addr, UCHAR spare[XD_SPARE_LEN])
{
    return cr->xd_ops_prot->xd_read_spare(cr, card, page_addr, spare, XD_SPARE_LEN);
}

// The last page of a block carries the block's logical number once the block is complete.
bool last_page_carries(cr* cr, card* card, ULONG block, USHORT logical, int attempts)
{
    const xd_card* xd = xd_block(card);
    UCHAR spare[XD_SPARE_LEN];
    for (int i = 0; i < attempts; i++)
        if (read_spare(cr, card, ((block + 1) << xd->page_shift) - 1, spare) == 0)
            return cr->xd_ops_prot->xd_spare_log_blk(spare) == logical;
    return false;
}

// Whether the data of the block's last page can be read (a program cut by a power loss
// leaves it uncorrectable); read into a buffer of the driver's, outside any request.
bool last_page_readable(cr* cr, card* card, ULONG block, USHORT logical)
{
    const xd_card* xd = xd_block(card);
    PUCHAR page = static_cast<PUCHAR>(tav_alloc_buffer(512));
    if (page == nullptr)
        return true;
    const UCHAR last = xd->page_mask;
    const bool ok = cr->xd_ops_prot->xd_read_pages(cr, card, nullptr, block, logical, last, UCHAR(last + 1), page,
                                                   nullptr, nullptr) == 0;
    tav_free_pool(page);
    return ok;
}

} // namespace

// A write-protected card is never erased: the block then goes into the ring as it is, for
// no write will take it.
void xd_recycle_block(cr* cr, card* card, ULONG block)
{
    if (write_protected(card) || cr->xd_ops_prot->xd_erase(cr, card, block) == 0)
        xd_comm_set_unused_block(cr, card, block);
}

// The spare bytes carry no age, so two complete blocks of one logical block cannot tell
// which is newer, and a build that met both kept the earlier one, losing a write already
// reported done. Rule: a copy-on-write marks its old block superseded (its first page's
// data status cleared, a spare-only program that xD's data-status byte is there for) just
// before the new block's last page is programmed, and erases it once the new block is
// complete; a build takes a marked block for unused, except as the complete block of a new
// block still short of its last page, or when nothing else holds its logical block (below). A power loss cuts one operation, a pulled card
// stops between two: either leaves the old block unmarked with the new one unfinished (the
// build merges the two), the old one marked with the new one short of its last page (merged
// as well), or the new one complete (it alone is unmarked). A card without the hook has no
// mark.
int xd_mark_block_superseded(cr* cr, card* card, ULONG block)
{
    const xd_ops_prot* ops = cr->xd_ops_prot;
    return ops->xd_mark_superseded != nullptr ? ops->xd_mark_superseded(cr, card, block) : 0;
}

int xd_supersede_block(cr* cr, card* card, ULONG block)
{
    if (xd_mark_block_superseded(cr, card, block) != 0)
        TAV_TRACE(TAV_DBG_XD, "superseded mark of block 0x%x failed\n", block);
    return cr->xd_ops_prot->xd_erase(cr, card, block);
}

ULONG xd_zone_entries(const xd_card* xd, ULONG zone)
{
    return zone == 0 && (xd->xd_flags & XD_FLAG_SMALL) ? XD_SMALL_LOGICAL : XD_ZONE_LOGICAL;
}

void xd_comm_free_zone(zone_entry* z)
{
    TAV_TRACE(TAV_DBG_XD, "free_zone\n");
    zone_free_tables(z);
}

int xd_comm_build_l2p_tbl(cr* cr, card* card, ULONG zone)
{
    TAV_TRACE(TAV_DBG_XD, "xd_comm_build_l2p_tbl: %d\n", zone);
    xd_card* xd = xd_block(card);
    if (xd->zone_tbl == nullptr) {
        const int r = xd_comm_init_l2p_tbl(cr, card);
        if (r != 0) {
            CR_FAIL(cr);
            return r;
        }
    }
    if (zone >= xd->zone_cnt) {
        CR_FAIL(cr);
        return 1;
    }
    zone_entry* z = &xd->zone_tbl[zone];
    if (z->built) {
        TAV_TRACE(TAV_DBG_XD, "l2p table of zone %d has been built\n", zone);
        return 0;
    }
    if (!zone_alloc_tables(z, XD_ZONE_LOGICAL, XD_RING_SIZE)) {
        CR_FAIL(cr);
        return 1;
    }
    const ULONG entries = xd_zone_entries(xd, zone);
    const ULONG start = zone * XD_ZONE_BLOCKS + (zone == 0 && xd->rsv_block != 0xFFFF ? xd->rsv_block + 1u : 0u);
    const ULONG end = zone * XD_ZONE_BLOCKS + (entries == XD_SMALL_LOGICAL ? XD_SMALL_BLOCKS : XD_ZONE_BLOCKS);
    TAV_TRACE(TAV_DBG_XD, "start block 0x%x, end block 0x%x\n", start, end);
    const xd_ops_prot* ops = cr->xd_ops_prot;
    // Unfinished copy-on-write blocks, merged once the ring holds the zone's unused blocks.
    struct unfinished_pair {
        USHORT index;
        ULONG unfinished, complete;
    } pairs[XD_UNFINISHED_MAX];
    ULONG pair_cnt = 0;
    const auto paired = [&](ULONG index) {
        bool found = false;
        for (ULONG k = 0; k < pair_cnt; k++)
            found = found || pairs[k].index == index;
        return found;
    };
    // Complete blocks marked superseded, kept out of the ring until every block is seen.
    struct marked_block {
        USHORT index;
        ULONG block;
    } marked[XD_UNFINISHED_MAX];
    ULONG marked_cnt = 0;
    for (ULONG b = start; b < end; b++) {
        UCHAR spare[XD_SPARE_LEN];
        if (read_spare(cr, card, b << xd->page_shift, spare) != 0)
            continue;
        if (spare[1] != XD_BLOCK_GOOD) {
            TAV_TRACE(TAV_DBG_XD, "bad block\n");
            continue;
        }
        if (spare[0] != XD_DATA_VALID) {
            TAV_TRACE(TAV_DBG_XD, "superseded block\n");
            const USHORT l = ops->xd_spare_log_blk(spare);
            if (marked_cnt < XD_UNFINISHED_MAX && l < entries && last_page_carries(cr, card, b, l, 1) &&
                last_page_readable(cr, card, b, l))
                marked[marked_cnt++] = {l, b};
            else
                xd_recycle_block(cr, card, b);
            continue;
        }
        if (ops->xd_spare_blank(spare)) {
            TAV_TRACE(TAV_DBG_XD, "blank block\n");
            xd_comm_set_unused_block(cr, card, b);
            continue;
        }
        const USHORT l = ops->xd_spare_log_blk(spare);
        if (l == ZONE_NO_BLOCK || l >= entries) {
            xd_recycle_block(cr, card, b);
            continue;
        }
        if (z->l2p_table[l] == ZONE_NO_BLOCK) {
            z->l2p_table[l] = USHORT(b & (XD_ZONE_BLOCKS - 1));
            continue;
        }
        const ULONG m = zone * XD_ZONE_BLOCKS + z->l2p_table[l];
        const bool b_complete = last_page_carries(cr, card, b, l, 1);
        const bool m_complete = last_page_carries(cr, card, m, l, 3);
        if (b_complete != m_complete && pair_cnt < XD_UNFINISHED_MAX) {
            // One of them is an unfinished copy of the other: the complete one stays mapped
            // until the merge.
            pairs[pair_cnt++] = {l, b_complete ? m : b, b_complete ? b : m};
            z->l2p_table[l] = USHORT((b_complete ? b : m) & (XD_ZONE_BLOCKS - 1));
        } else if (!b_complete) {
            xd_recycle_block(cr, card, b); // b is incomplete
        } else if (!m_complete) {
            z->l2p_table[l] = USHORT(b & (XD_ZONE_BLOCKS - 1));
            xd_recycle_block(cr, card, m);
        } else if (const bool b_torn = !last_page_readable(cr, card, b, l);
                   b_torn != !last_page_readable(cr, card, m, l) && pair_cnt < XD_UNFINISHED_MAX) {
            // Both carry it to their last page and neither is superseded: the newer one's
            // last page was cut as it was programmed (the old block is marked right after
            // it), and is unreadable. That block is the unfinished copy.
            pairs[pair_cnt++] = {l, b_torn ? b : m, b_torn ? m : b};
            z->l2p_table[l] = USHORT((b_torn ? m : b) & (XD_ZONE_BLOCKS - 1));
        } else {
            xd_recycle_block(cr, card, b);
        }
    }
    // A complete block marked superseded is the old block of a copy-on-write whose new block
    // was cut short of its last page, or torn there (xd_mark_block_superseded): it stays
    // mapped until the merge when its logical block has such a block alone. One whose logical
    // block has no other block is the old block of a write that failed at the new block's
    // last page and could not be merged at once: it stays mapped. Any other is unused.
    for (ULONG k = 0; k < marked_cnt; k++) {
        const USHORT l = marked[k].index;
        const ULONG b = marked[k].block;
        const ULONG m = z->l2p_table[l] == ZONE_NO_BLOCK ? XD_NO_BLOCK : zone * XD_ZONE_BLOCKS + z->l2p_table[l];
        const bool m_short = m != XD_NO_BLOCK && !paired(l) && pair_cnt < XD_UNFINISHED_MAX &&
                             (!last_page_carries(cr, card, m, l, 1) || !last_page_readable(cr, card, m, l));
        if (m_short)
            pairs[pair_cnt++] = {l, m, b};
        if (m == XD_NO_BLOCK || m_short)
            z->l2p_table[l] = USHORT(b & (XD_ZONE_BLOCKS - 1));
        else
            xd_recycle_block(cr, card, b);
    }
    // A block alone for its logical block yet unfinished (a write into a logical block that
    // had none, cut short or left pending; a last page cut as it was programmed carries the
    // logical block but cannot be read): merged with erased bytes, its torn pages as well.
    for (ULONG i = 0; i < entries && pair_cnt < XD_UNFINISHED_MAX; i++) {
        if (z->l2p_table[i] == ZONE_NO_BLOCK)
            continue;
        const ULONG b = zone * XD_ZONE_BLOCKS + z->l2p_table[i];
        if (!paired(i) && (!last_page_carries(cr, card, b, USHORT(i), 1) || !last_page_readable(cr, card, b, USHORT(i))))
            pairs[pair_cnt++] = {USHORT(i), b, XD_NO_OLD_BLOCK};
    }
    z->built = 1; // the merge takes blocks from the ring
    for (ULONG i = 0; i < pair_cnt && z->l2p_table != nullptr; i++)
        xd_merge_unfinished(cr, card, zone, pairs[i].index, pairs[i].unfinished, pairs[i].complete);
    if (z->l2p_table == nullptr) {
        CR_FAIL(cr);
        return 1;
    }
    ULONG empty = 0;
    for (ULONG i = 0; i < entries; i++)
        empty += z->l2p_table[i] == ZONE_NO_BLOCK;
    TAV_TRACE(TAV_DBG_XD, "Block count %d, invalid L2P entry %d\n", end - start, empty);
    TAV_TRACE(TAV_DBG_XD, "Total unused block: %d\n", z->unused_cnt);
    // Unused blocks exactly as many as the empty entries: the card is protected. With fewer
    // it stays writable; a write that then finds the ring dry fails and the zone is built
    // again at its next use.
    if (ULONG(z->unused_cnt) == empty)
        card_set_flag(card, CARD_WP);
    return 0;
}

// A logical block's physical block. An empty entry gets a fresh block: any pending write
// is finished first (it may own the block the ring gives out), then blocks are taken from
// the ring and written fresh (every page erased bytes carrying the logical block) until one
// takes it; a block that fails is left out of the ring and given up (xd_given_up.cpp).
// XD_NO_BLOCK (failure recorded): a zone without its table, an index beyond it, a pending
// write that cannot be finished, or no block that takes the fresh pages.
ULONG xd_comm_get_l2p_tbl(cr* cr, card* card, ULONG zone, ULONG index)
{
    xd_card* xd = xd_block(card);
    zone_entry* z = zone < xd->zone_cnt && xd->zone_tbl != nullptr ? &xd->zone_tbl[zone] : nullptr;
    if (z == nullptr || z->l2p_table == nullptr || index >= xd_zone_entries(xd, zone)) {
        CR_FAIL(cr);
        return XD_NO_BLOCK;
    }
    if (z->l2p_table[index] != ZONE_NO_BLOCK)
        return zone * XD_ZONE_BLOCKS + z->l2p_table[index];
    if (xd_comm_delay_write(cr, card) != 0) {
        TAV_TRACE(TAV_DBG_XD, "In xd_get_l2p_tbl,delay write fail!\n");
        CR_FAIL(cr);
        return XD_NO_BLOCK;
    }
    // The finished write may have taken the zone's tables with its ring.
    if (z->l2p_table == nullptr || z->unused_cnt <= 0) {
        TAV_TRACE(TAV_DBG_XD, "No unused block!\n");
        CR_FAIL(cr);
        return XD_NO_BLOCK;
    }
    const xd_ops_prot* ops = cr->xd_ops_prot;
    for (LONG failed = 0; failed < z->unused_cnt; failed++) {
        const ULONG b = xd_comm_get_unused_block(cr, card, zone);
        if (b == XD_NO_BLOCK) {
            TAV_TRACE(TAV_DBG_XD, "No unused block available!\n");
            CR_FAIL(cr);
            return XD_NO_BLOCK;
        }
        if (ops->xd_write_fresh_pages(cr, card, b, USHORT(index), 0, UCHAR(xd->page_mask + 1)) == 0) {
            z->l2p_table[index] = USHORT(b & (XD_ZONE_BLOCKS - 1));
            return b;
        }
        // The failed block may carry the index on its first pages: it is superseded before
        // the next write. A card that takes no mark either takes no fresh pages.
        if (!xd_give_up_block(cr, card, b))
            break;
    }
    TAV_TRACE(TAV_DBG_XD, "No good unused block available!\n");
    CR_FAIL(cr);
    return XD_NO_BLOCK;
}

ULONG xd_comm_get_unused_block(cr* cr, card* card, ULONG zone)
{
    xd_card* xd = xd_block(card);
    if (zone >= xd->zone_cnt || xd->zone_tbl == nullptr) {
        TAV_TRACE(TAV_DBG_XD, "Get unused block from invalid zone(zone_no = %d, zone_cnt = %d)\n", zone, xd->zone_cnt);
        CR_FAIL(cr);
        return XD_NO_BLOCK;
    }
    zone_entry* z = &xd->zone_tbl[zone];
    const USHORT b = zone_ring_take(z, XD_RING_SIZE);
    if (b == ZONE_NO_BLOCK) {
        // The ring ran dry (or its index is out of range): the zone is built again next time.
        xd_comm_free_zone(z);
        TAV_TRACE(TAV_DBG_XD, "Get unused block fail,no unused block available\n");
        CR_FAIL(cr);
        return XD_NO_BLOCK;
    }
    return zone * XD_ZONE_BLOCKS + b;
}

void xd_comm_set_unused_block(cr* cr, card* card, ULONG block)
{
    xd_card* xd = xd_block(card);
    const ULONG zone = block >> 10;
    if (zone >= xd->zone_cnt || xd->zone_tbl == nullptr) {
        TAV_TRACE(TAV_DBG_XD, "Set unused block to invalid zone(zone_no = %d, zone_cnt = %d)\n", zone, xd->zone_cnt);
        return;
    }
    zone_entry* z = &xd->zone_tbl[zone];
    if (z->free_table == nullptr && xd_comm_build_l2p_tbl(cr, card, zone) != 0)
        return;
    if (!zone_ring_put(z, USHORT(block & (XD_ZONE_BLOCKS - 1)), XD_RING_SIZE)) {
        xd_comm_free_zone(z);
        TAV_TRACE(TAV_DBG_XD, "Set unused block fail, invalid set_index\n");
    }
}
