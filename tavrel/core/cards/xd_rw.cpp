// xD read and write: copy-on-write blocks, and a write that ends inside a block left
// pending so that a write continuing exactly there goes on in the same new block.
#include "core/cm.h"
#include "core/cr.h"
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

// The new block, complete, takes the logical block; the old one (when there was one) is
// superseded and erased into the ring, or marked bad when a hook asked for it.
void retire(cr* cr, card* card, ULONG old_blk, ULONG new_blk, ULONG logical)
{
    xd_card* xd = xd_block(card);
    const xd_ops_prot* ops = cr->xd_ops_prot;
    map(xd, logical, new_blk);
    if (old_blk == XD_NO_OLD_BLOCK)
        return;
    if (xd_supersede_block(cr, card, old_blk) != 0) {
        xd->xd_flags &= UCHAR(~XD_FLAG_MARK_OLD);
        CR_FAIL(cr);
    } else if (xd->xd_flags & XD_FLAG_MARK_OLD) {
        ops->xd_mark_bad(cr, card, old_blk);
        xd->xd_flags &= UCHAR(~XD_FLAG_MARK_OLD);
    } else {
        xd_comm_set_unused_block(cr, card, old_blk);
    }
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
    const xd_card* xd = xd_block(card);
    const UCHAR end = UCHAR(xd->page_mask + 1);
    if (first > xd->page_mask) {
        CR_FAIL(cr);
        return 1;
    }
    if (xd_fill_pages(cr, card, old_blk, new_blk, logical % XD_ZONE_LOGICAL, first, end) != 0) {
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
        if (write ? ops->xd_write_pages(cr, card, srb, b.old_blk, b.new_blk, b.logical, first, UCHAR(end), buf,
                                                &sg_index, &offset) != 0
                         : ops->xd_read_pages(cr, card, srb, b.old_blk, b.logical, first, UCHAR(end), buf,
                                              &sg_index, &offset) != 0) {
            CR_FAIL(cr);
            if (write)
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
