// Reading and writing a legacy Memory Stick: sectors are pages of the logical block the
// segment tables map. A write never overwrites a page in place: each logical block it
// touches is rewritten into an unused block of its segment, the pages around the run are
// copied over, the new block takes the mapping and the old block is erased into the ring.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_legacy.h"

namespace {

constexpr ULONG PAGE_BYTES = 512;

// A step of the request failed: recorded, and the sense chosen by whether the card is
// still there.
int failed_step(cr* cr, card* card, int otherwise)
{
    CR_FAIL(cr);
    card_rw_step_failed(card, otherwise);
    return 1;
}

// An uncorrectable page fails the read and, on a card that may be written, is marked lost
// in its own extra data once the card has left the block read, so a later copy of the
// block carries the mark. Page 0 keeps its good status: a block whose page 0 is marked is
// passed over by the next table build, and every other page of it would be lost with it.
void mark_page_lost(cr* cr, card* card, USHORT block, USHORT logical, UCHAR page)
{
    if (card->flags & CARD_WP)
        return;
    ms_comm_reset_ms(cr, card);
    if (page == 0)
        return;
    UCHAR marks[MS_EXTRA_LEN];
    ms_new_page_extra(MS_OW_LOST_SOURCE, logical, marks);
    ms_write_extra_data(cr, card, block, page, marks, sizeof(marks));
}

// One logical block of the run: its segment, its table entry, the old and new blocks.
struct run_block {
    ULONG logical;
    ULONG segment;
    USHORT old_blk;
    USHORT new_blk;
};

// Finds (building when needed) the segment of `logical` and its blocks; 0 or 1.
int locate(cr* cr, card* card, bool write, run_block* b)
{
    ms_card* ms = ms_block(card);
    b->segment = ms_segment_of(ms, b->logical);
    zone_entry* z = ms_segment(ms, b->segment);
    if (z == nullptr) {
        CR_FAIL(cr);
        return 1;
    }
    if (!z->built) {
        const int built = ms_comm_build_l2p_tbl(cr, card, b->segment);
        if (built != 0 && built != MS_BUILD_NO_FREE) {
            CR_FAIL(cr);
            card_rw_card_unusable(card);
            return 1;
        }
    }
    b->old_blk = z->l2p_table != nullptr ? z->l2p_table[b->logical - ms_seg_log_start[b->segment]] : ZONE_NO_BLOCK;
    b->new_blk = write ? ms_get_unused_block(cr, card, b->segment) : 0;
    if (b->old_blk == ZONE_NO_BLOCK || b->new_blk == ZONE_NO_BLOCK) {
        CR_FAIL(cr);
        card->rw_sense = write ? SENSE_WRITE_ERROR : SENSE_NONE;
        return 1;
    }
    tav_trace(TAV_DBG_MS, "seg_no = %d, old_blk = 0x%x, new_blk = 0x%x\n", b->segment, b->old_blk, b->new_blk);
    return 0;
}

int block_read_start(cr* cr, card* card, USHORT block, UCHAR first)
{
    UCHAR regs[MS_LEG_PARAM_LEN];
    ms_param_block(ms_block(card), block, MS_ACCESS_BLOCK, first, regs);
    if (ms_set_rw_reg_addr(cr, card, MS_LEG_EXTRA, UCHAR(MS_EXTRA_LEN), MS_CARD_SYS_PARAM, MS_LEG_PARAM_LEN) != 0)
        return 1;
    int i = 0;
    while (i < 3 && ms_write_bytes(cr, card, MS_TPC_WRITE_REG, MS_LEG_PARAM_LEN, MS_NO_WAIT, regs, sizeof(regs)) != 0)
        i++;
    if (i == 3)
        return 1;
    ms_block(card)->err_code = 0;
    return ms_set_cmd(cr, card, MS_CMD_BLOCK_READ, MS_WAIT_INT);
}

// On the last page of a run that ends inside the block, BLOCK_END ends the command.
int end_block_command(cr* cr, card* card, PUCHAR v)
{
    if (!(*v & MS_INT_CED) &&
        (ms_set_cmd(cr, card, MS_CMD_BLOCK_END, MS_WAIT_INT) != 0 || ms_legacy_get_int(cr, card, v) != 0))
        return 1;
    return (*v & MS_INT_CED) ? 0 : 1;
}

// The old block goes back to the ring once erased, or is marked bad when a page copied
// out of it was uncorrectable; the new block takes the logical block. Returns 1 when a
// copied page was lost (the caller reports the write as failed).
int retire_old_block(cr* cr, card* card, const run_block& b)
{
    ms_card* ms = ms_block(card);
    int lost = 0;
    if (ms->update_fail & MS_UPDATE_FAIL_LOST) {
        ms->update_fail &= UCHAR(~MS_UPDATE_FAIL_LOST);
        tav_trace(TAV_DBG_ERROR, "a page copied into block 0x%x was uncorrectable\n", b.new_blk);
        ms_set_bad_block(cr, card, b.old_blk);
        lost = 1;
    } else if (ms_erase_block(cr, card, b.old_blk) == 0) {
        ms_set_unused_block(cr, card, b.old_blk);
    } else {
        CR_FAIL(cr);
    }
    zone_entry* z = ms_segment(ms, b.segment);
    z->l2p_table[b.logical - ms_seg_log_start[b.segment]] = b.new_blk;
    return lost;
}

int ms_read_multiple_pages(cr* cr, card* card, srb* srb, USHORT block, USHORT logical, UCHAR first, UCHAR end,
                           PUCHAR buf)
{
    ms_card* ms = ms_block(card);
    UCHAR extra[MS_EXTRA_LEN];
    if (ms_read_extra_data(cr, card, block, first, extra, sizeof(extra)) == 0 &&
        (extra[1] & MS_MG_COPY_OK) != MS_MG_COPY_OK) {
        ms->err_code = MS_ERR_READ;
        CR_FAIL(cr);
        return 1;
    }
    if (block_read_start(cr, card, block, first) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    for (UCHAR p = first; p < end; p++) {
        ms->err_code = 0;
        if (ms_card_gone(cr, card))
            return 1;
        UCHAR v = 0;
        if (ms_legacy_int(cr, card, &v) != 0)
            return 1;
        if ((v & MS_INT_ERR) && !(v & MS_INT_BREQ)) {
            ms->err_code = MS_ERR_READ;
            CR_FAIL(cr);
            return 1;
        }
        if ((v & MS_INT_ERR) && ms_read_status_reg(cr, card) != 0) {
            mark_page_lost(cr, card, block, logical, p);
            ms->err_code = MS_ERR_READ;
            CR_FAIL(cr);
            return 1;
        }
        if (!(v & MS_INT_ERR) && !(v & MS_INT_BREQ)) {
            ms->err_code = MS_ERR_NO_DATA_REQ;
            CR_FAIL(cr);
            return 1;
        }
        const bool last = p + 1 == end;
        if (last && end_block_command(cr, card, &v) != 0) {
            ms->err_code = MS_ERR_READ;
            CR_FAIL(cr);
            return 1;
        }
        // A page whose DMA failed is never taken as read.
        const int moved = ms_read_page_data(cr, card, srb, last ? MS_NO_WAIT : MS_WAIT_INT, buf);
        if (moved < 0) {
            ms->err_code = moved == TR_TIMEOUT ? MS_ERR_TIMEOUT : MS_ERR_CRC;
            ms_clear_error(cr);
            CR_FAIL(cr);
            return moved == TR_TIMEOUT ? CR_PORT_TIMEOUT : 1;
        }
        buf += PAGE_BYTES;
    }
    return 0;
}

int ms_write_multiple_pages(cr* cr, card* card, srb* srb, USHORT old_blk, USHORT new_blk, USHORT logical,
                            UCHAR first, UCHAR end, PUCHAR buf)
{
    ms_card* ms = ms_block(card);
    UCHAR v = 0;
    if (first == 0) {
        UCHAR regs[MS_LEG_PARAM_LEN + 1];
        ms_param_block(ms, old_blk, MS_ACCESS_FLAG, 0, regs);
        regs[MS_LEG_PARAM_LEN] = MS_OW_UPDATE_SOURCE;
        if (ms_set_rw_reg_addr(cr, card, MS_LEG_EXTRA, UCHAR(MS_EXTRA_LEN), MS_CARD_SYS_PARAM, sizeof(regs)) != 0 ||
            ms_write_bytes(cr, card, MS_TPC_WRITE_REG, sizeof(regs), MS_NO_WAIT, regs, sizeof(regs)) != 0 ||
            ms_set_cmd(cr, card, MS_CMD_BLOCK_WRITE, MS_WAIT_INT) != 0 ||
            (ms->err_code = 0, ms_transfer_tpc(cr, card, MS_MODE_READ_BYTES, MS_TPC_GET_INT, 1, MS_NO_WAIT)) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    const bool single = end - first == 1;
    UCHAR regs[MS_LEG_PARAM_LEN + MS_EXTRA_LEN];
    ms_param_block(ms, new_blk, single ? MS_ACCESS_PAGE : MS_ACCESS_BLOCK, first, regs);
    ms_new_page_extra(MS_OW_NEW_PAGE, logical, regs + MS_LEG_PARAM_LEN);
    if (ms_set_rw_reg_addr(cr, card, MS_LEG_EXTRA, UCHAR(MS_EXTRA_LEN), MS_CARD_SYS_PARAM, sizeof(regs)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    ms->err_code = 0;
    int i = 0, j = 0;
    while (i < 3 && ms_write_bytes(cr, card, MS_TPC_WRITE_REG, sizeof(regs), MS_NO_WAIT, regs, sizeof(regs)) != 0)
        i++;
    while (i < 3 && j < 3 && ms_set_cmd(cr, card, MS_CMD_BLOCK_WRITE, MS_WAIT_INT) != 0)
        j++;
    ms->err_code = 0;
    if (i == 3 || j == 3 || ms_legacy_get_int(cr, card, &v) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    for (UCHAR p = first; p < end; p++) {
        ms->err_code = 0;
        if (ms_card_gone(cr, card))
            return 1;
        const UCHAR code = (v & MS_INT_CMDNK) ? MS_ERR_CMDNK
                           : (v & MS_INT_ERR) ? MS_ERR_WRITE
                           : !(v & MS_INT_BREQ) ? MS_ERR_NO_DATA_REQ
                                                 : 0;
        if (code != 0) {
            ms->err_code = code;
            CR_FAIL(cr);
            return 1;
        }
        tav_stall_us(30);
        const int moved = ms_write_page_data(cr, card, srb, buf);
        if (moved < 0) {
            ms->err_code = MS_ERR_TIMEOUT;
            ms_clear_error(cr);
            CR_FAIL(cr);
            return moved == TR_TIMEOUT ? CR_PORT_TIMEOUT : 1;
        }
        ms->err_code = 0;
        if (ms_legacy_get_int(cr, card, &v) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if ((single || p + 1 == end) && (single ? !(v & MS_INT_CED) : end_block_command(cr, card, &v) != 0)) {
            ms->err_code = MS_ERR_WRITE;
            CR_FAIL(cr);
            return 1;
        }
        buf += PAGE_BYTES;
    }
    return 0;
}

} // namespace

// Sectors map to pages: logical block = sector >> page_shift, page = sector & page_mask.
// A request whose logical blocks lie beyond the card's segments is refused (the boot
// block's capacity was bounded by them at the reset). The write is reported failed when a
// page copied from the old block was uncorrectable, after the new block took its place.
int ms_ms_rw_multi_sector(srb* srb, cr* cr, card* card, ULONG sector, USHORT count)
{
    ms_card* ms = ms_block(card);
    const bool write = srb->data_dir == DATA_TO_DEVICE;
    ms->err_code = 0;
    if (ms_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const ULONG pages = ULONG(ms->page_mask) + 1;
    run_block b{sector >> ms->page_shift, 0, 0, 0};
    UCHAR first = UCHAR(sector & ms->page_mask);
    if (locate(cr, card, write, &b) != 0)
        return 1;
    if (write && first != 0 &&
        ms_copy_page(cr, card, b.old_blk, b.new_blk, USHORT(b.logical), 0, first) != 0)
        return failed_step(cr, card, SENSE_WRITE_ERROR);
    PUCHAR buf = static_cast<PUCHAR>(srb->request_buffer);
    ULONG remaining = count;
    int lost = 0;
    for (;;) {
        const ULONG end = pages < first + remaining ? pages : first + remaining;
        const ULONG n = end - first;
        tav_trace(TAV_DBG_MS, "start_page = %d, end_page = %d,page_cnt = %d\n", first, end, n);
        const int r = write ? ms_write_multiple_pages(cr, card, srb, b.old_blk, b.new_blk, USHORT(b.logical), first,
                                                      UCHAR(end), buf)
                            : ms_read_multiple_pages(cr, card, srb, b.old_blk, USHORT(b.logical), first,
                                                     UCHAR(end), buf);
        if (r != 0) {
            failed_step(cr, card, SENSE_NONE);
            return r;
        }
        if (write && end < pages &&
            ms_copy_page(cr, card, b.old_blk, b.new_blk, USHORT(b.logical), UCHAR(end), UCHAR(pages)) != 0)
            return failed_step(cr, card, SENSE_WRITE_ERROR);
        if (write)
            lost |= retire_old_block(cr, card, b);
        buf += n * PAGE_BYTES;
        if (n == remaining)
            break;
        remaining -= n;
        b.logical++;
        first = 0;
        if (locate(cr, card, write, &b) != 0)
            return 1;
    }
    if (lost) {
        CR_FAIL(cr);
        return 1;
    }
    srb->resid = 0;
    return 0;
}
