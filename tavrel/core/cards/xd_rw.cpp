// xD read and write: copy-on-write blocks, and a write that ends inside a block left
// pending so that a write continuing exactly there goes on in the same new block.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "frame/trace.h"
#include "xd_protocol.h"

namespace {

constexpr ULONG PAGE_BYTES = 512;

void map(xd_card* xd, ULONG logical, ULONG block)
{
    const ULONG zone = logical / XD_ZONE_LOGICAL;
    if (zone < xd->zone_cnt && xd->zone_tbl != nullptr && xd->zone_tbl[zone].l2p_table != nullptr)
        xd->zone_tbl[zone].l2p_table[logical % XD_ZONE_LOGICAL] = USHORT(block & (XD_ZONE_BLOCKS - 1));
}

// The new block, complete, takes the logical block; the old one (when there was one), marked
// superseded before the new block's last page (complete_new_block), is erased into the
// ring, or marked bad when a hook asked for it.
void retire(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical)
{
    xd_card* xd = xd_block(card);
    const xd_ops_prot* ops = cr->xd_ops_prot;
    map(xd, logical, new_blk);
    if (old_blk == XD_NO_OLD_BLOCK)
        return;
    if (ops->xd_erase(cr, card, old_blk) != 0) {
        xd->xd_flags &= UCHAR(~XD_FLAG_MARK_OLD);
        CR_FAIL(cr);
    } else if (xd->xd_flags & XD_FLAG_MARK_OLD) {
        ops->xd_mark_bad(cr, card, old_blk);
        xd->xd_flags &= UCHAR(~XD_FLAG_MARK_OLD);
    } else {
        xd_comm_set_unused_block(cr, card, old_blk);
    }
}

// Failures of complete_new_block: before the old block was marked (the old block alone still
// holds the logical block) or after it (the old block is marked and only the new block's
// last page is missing).
enum : int { COMPLETE_OK = 0, COMPLETE_FAILED_UNMARKED = 1, COMPLETE_FAILED_MARKED = 2 };

// The new block's pages [first, last page] through `program(first, end)`: the old block (when
// there is one) is marked superseded just before the new block's last page goes on, so that
// at no moment the card holds two complete, unmarked blocks of the logical block (a card
// pulled between the new block's last page and the old block's mark left both, and the
// spare bytes carry no age to tell the newer). The table build merges a marked old block
// with the new block still short of its last page (xd_zones.cpp).
template <typename Program>
int complete_new_block(cr* cr, card* card, ULONG old_blk, UCHAR first, Program program)
{
    const UCHAR last = xd_block(card)->page_mask;
    if (first < last && program(first, last) != 0)
        return COMPLETE_FAILED_UNMARKED;
    if (old_blk != XD_NO_OLD_BLOCK && xd_mark_block_superseded(cr, card, old_blk) != 0)
        TAV_TRACE(TAV_DBG_XD, "superseded mark of block 0x%x failed\n", old_blk);
    return program(first < last ? last : first, UCHAR(last + 1)) == 0 ? COMPLETE_OK : COMPLETE_FAILED_MARKED;
}

// The new block's last page failed after the old block was marked: the old block, still
// mapped, would be taken for superseded at the next build, and a copy of its first page
// would carry the mark. Both are merged into a fresh block at once (the new block's pages
// over the old block's); with the card gone the two stay as they are, for the build to merge.
void rehome_marked(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical)
{
    if (cr_detect_card(cr, CARD_CLASS_XD) != 0)
        return;
    xd_merge_unfinished(cr, card, logical / XD_ZONE_LOGICAL, USHORT(logical % XD_ZONE_LOGICAL), new_blk, old_blk);
}

// A new block that could not be completed goes back to the ring once erased; else it is
// given up.
void drop_new(cr* cr, card* card, ULONG new_blk)
{
    xd_card* xd = xd_block(card);
    if (!(xd->xd_flags & XD_FLAG_KEEP_NEW) && cr->xd_ops_prot->xd_erase(cr, card, new_blk) == 0)
        xd_comm_set_unused_block(cr, card, new_blk);
    else
        xd_give_up_block(cr, card, new_blk);
    xd->xd_flags &= UCHAR(~XD_FLAG_KEEP_NEW);
}

// Before a write programs anything, the blocks earlier failures gave up are superseded;
// 0, or 1 with the sense of the failure (the card gone: medium not present).
int supersede_given_up(cr* cr, card* card)
{
    if (xd_supersede_given_up(cr, card) == 0)
        return 0;
    CR_FAIL(cr);
    card_rw_step_failed(card, SENSE_WRITE_ERROR);
    return 1;
}

struct run_block {
    ULONG logical;
    ULONG old_blk;
    ULONG new_blk;
};

// The zone of `logical` built, its old block (a logical block that has none yet is given a
// fresh one) and (write) a new block; 0 or 1.
int locate(cr* cr, card* card, bool write, run_block* b)
{
    xd_card* xd = xd_block(card);
    const ULONG zone = b->logical / XD_ZONE_LOGICAL, index = b->logical % XD_ZONE_LOGICAL;
    if (zone >= xd->zone_cnt || index >= xd_zone_entries(xd, zone)) {
        CR_FAIL(cr);
        return 1;
    }
    if ((xd->zone_tbl == nullptr || !xd->zone_tbl[zone].built) && xd_comm_build_l2p_tbl(cr, card, zone) != 0) {
        CR_FAIL(cr);
        card_rw_card_unusable(card);
        return 1;
    }
    b->old_blk = xd_comm_get_l2p_tbl(cr, card, zone, index);
    if (b->old_blk == XD_NO_BLOCK) {
        CR_FAIL(cr);
        return 1;
    }
    if (write && supersede_given_up(cr, card) != 0) // ring blocks the lookup gave up
        return 1;
    b->new_blk = write ? xd_comm_get_unused_block(cr, card, zone) : 0;
    // Taking from a dry ring frees the zone's tables: no write goes on without them.
    if (write && (b->new_blk == XD_NO_BLOCK || xd->zone_tbl[zone].l2p_table == nullptr)) {
        CR_FAIL(cr);
        return 1;
    }
    TAV_TRACE(TAV_DBG_XD, "old_blk = 0x%x\n", b->old_blk);
    return 0;
}

} // namespace

// Pages [first, end) of the new block that the host's run does not cover: copied from the
// old block, or written fresh (erased bytes carrying the logical block) when there is none.
int xd_fill_pages(cr* cr, card* card, ULONG old_blk, ULONG new_blk, USHORT index, UCHAR first, UCHAR end)
{
    const xd_ops_prot* ops = cr->xd_ops_prot;
    return old_blk != XD_NO_OLD_BLOCK ? ops->xd_move_pages(cr, card, old_blk, new_blk, first, end)
                                      : ops->xd_write_fresh_pages(cr, card, new_blk, index, first, end);
}

int xd_comm_prepare_write(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical, UCHAR first)
{
    TAV_TRACE(TAV_DBG_XD, "xd_prepare_write, old_blk = 0x%x, new_blk = 0x%x,log_blk = 0x%x, page_off = %d\n", old_blk,
              new_blk, logical, first);
    if (first == 0)
        return 0;
    const int r = xd_fill_pages(cr, card, old_blk, new_blk, logical % XD_ZONE_LOGICAL, 0, first);
    if (r != 0)
        CR_FAIL(cr);
    return r;
}

int xd_comm_finish_write(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical, UCHAR first)
{
    TAV_TRACE(TAV_DBG_XD, "xd_finish_write, old_blk = 0x%x, new_blk = 0x%x,log_blk = 0x%x\n", old_blk, new_blk,
              logical);
    xd_card* xd = xd_block(card);
    if (first > xd->page_mask) {
        CR_FAIL(cr);
        return 1;
    }
    const USHORT index = USHORT(logical % XD_ZONE_LOGICAL);
    const int r = complete_new_block(cr, card, old_blk, first, [&](UCHAR from, UCHAR to) {
        return xd_fill_pages(cr, card, old_blk, new_blk, index, from, to);
    });
    if (r == COMPLETE_FAILED_MARKED) {
        rehome_marked(cr, card, old_blk, new_blk, logical);
        xd->xd_flags &= UCHAR(~XD_FLAG_KEEP_NEW);
        CR_FAIL(cr);
        return 1;
    }
    if (r != COMPLETE_OK) {
        drop_new(cr, card, new_blk);
        CR_FAIL(cr);
        return 1;
    }
    retire(cr, card, old_blk, new_blk, logical);
    return 0;
}

int xd_comm_delay_write(cr* cr, card* card)
{
    xd_card* xd = xd_block(card);
    if (!xd->delay_pending)
        return 0;
    TAV_TRACE(TAV_DBG_XD, "xd_delay_write\n");
    int r = xd_comm_switch_clock(cr, card);
    if (r == 0) {
        xd->delay_pending = 0;
        r = xd_comm_finish_write(cr, card, xd->delay_old_blk, xd->delay_new_blk, xd->delay_log_blk,
                                 xd->delay_page_off);
    }
    if (r != 0)
        CR_FAIL(cr);
    return r;
}

// A block whose run reaches its last page is finished at once (nothing left to copy); a
// run that ends inside a block leaves it pending.
int cr_xd_rw_new(cr* cr, card* card, srb* srb, ULONG sector, USHORT count)
{
    TAV_TRACE(TAV_DBG_XD, "<--\n");
    xd_card* xd = xd_block(card);
    const bool write = srb->data_dir == DATA_TO_DEVICE;
    TAV_TRACE(TAV_DBG_XD, "xd_rw: scsi_bufflen = %d, scsi_sg_count = %d\n", srb->request_bufflen, 0);
    TAV_TRACE(TAV_DBG_XD, "Data direction: %s\n", write ? "write" : "read");
    int r = xd_comm_switch_clock(cr, card);
    if (r != 0) {
        CR_FAIL(cr);
        return r;
    }
    const xd_ops_prot* ops = cr->xd_ops_prot;
    const ULONG pages = ULONG(xd->page_mask) + 1;
    run_block b{sector >> xd->page_shift, 0, 0};
    UCHAR first = UCHAR(sector & xd->page_mask);
    TAV_TRACE(TAV_DBG_XD, "log_blk = 0x%x\n", b.logical);
    if (write && supersede_given_up(cr, card) != 0)
        return 1;
    bool continued = false;
    if (write && xd->delay_pending && xd->delay_log_blk == b.logical && first >= xd->delay_page_off) {
        xd->delay_pending = 0;
        if (first > xd->delay_page_off && (r = xd_fill_pages(cr, card, xd->delay_old_blk, xd->delay_new_blk,
                                                             b.logical % XD_ZONE_LOGICAL, xd->delay_page_off, first)) != 0) {
            CR_FAIL(cr);
            xd_give_up_block(cr, card, xd->delay_new_blk);
            return r;
        }
        b.old_blk = xd->delay_old_blk;
        b.new_blk = xd->delay_new_blk;
        continued = true;
    } else if ((r = xd_comm_delay_write(cr, card)) != 0) {
        // A read that could not finish the pending write: the card gone, or a read error.
        CR_FAIL(cr);
        if (!write)
            card_rw_step_failed(card, SENSE_NONE);
        return card->rw_sense == SENSE_NO_MEDIUM ? 1 : r;
    }
    if (!continued) {
        if (locate(cr, card, write, &b) != 0)
            return 1;
        if (write && (r = xd_comm_prepare_write(cr, card, b.old_blk, b.new_blk, b.logical, first)) != 0) {
            CR_FAIL(cr);
            xd_give_up_block(cr, card, b.new_blk);
            card_rw_step_failed(card, SENSE_WRITE_ERROR);
            return card->rw_sense == SENSE_NO_MEDIUM ? 1 : r;
        }
    }
    PUCHAR buf = static_cast<PUCHAR>(srb->request_buffer);
    ULONG remaining = count;
    for (;;) {
        const ULONG end = pages < first + remaining ? pages : first + remaining;
        const ULONG n = end - first;
        ULONG sg_index = 0, offset = 0;
        const auto write_run = [&](UCHAR from, UCHAR to) {
            return ops->xd_write_pages(cr, card, srb, b.old_blk, b.new_blk, b.logical, from, to,
                                       buf + (from - first) * PAGE_BYTES, &sg_index, &offset);
        };
        const int failed = !write ? (ops->xd_read_pages(cr, card, srb, b.old_blk, b.logical, first, UCHAR(end), buf,
                                                      &sg_index, &offset) != 0)
                         : end == pages ? complete_new_block(cr, card, b.old_blk, first, write_run)
                                        : (write_run(first, UCHAR(end)) != 0);
        if (failed != 0) {
            CR_FAIL(cr);
            if (failed == COMPLETE_FAILED_MARKED)
                rehome_marked(cr, card, b.old_blk, b.new_blk, b.logical);
            else if (write)
                xd_give_up_block(cr, card, b.new_blk);
            return 1;
        }
        buf += n * PAGE_BYTES;
        if (write && end == pages)
            retire(cr, card, b.old_blk, b.new_blk, b.logical);
        if (n == remaining) {
            if (write && end < pages) {
                xd->delay_old_blk = b.old_blk;
                xd->delay_new_blk = b.new_blk;
                xd->delay_log_blk = b.logical;
                xd->delay_page_off = UCHAR(end);
                xd->delay_pending = 1;
            }
            break;
        }
        remaining -= n;
        b.logical++;
        first = 0;
        if (locate(cr, card, write, &b) != 0)
            return 1;
    }
    srb->resid = 0;
    TAV_TRACE(TAV_DBG_XD, "-->\n");
    return 0;
}
