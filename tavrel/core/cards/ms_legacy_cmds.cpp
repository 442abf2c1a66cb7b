// The block commands of a legacy Memory Stick: extra data, erase, bad-block marking,
// fresh extra data on a range of pages, one page into the chip's page buffer, the page
// copy through the card's own page buffer, and the boot block's page-buffer reads.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "ms_legacy.h"

namespace {

constexpr ULONG BOOT_READ_TIMEOUT = 100;
constexpr ULONG SYS_INFO_OFFSET = 416;

// Window: the 9 extra-data registers to read, `write_count` registers from 0x10 to write.
int window(cr* cr, card* card, UCHAR write_count)
{
    return ms_set_rw_reg_addr(cr, card, MS_LEG_EXTRA, UCHAR(MS_EXTRA_LEN), MS_CARD_SYS_PARAM, write_count);
}

int write_regs(cr* cr, card* card, const UCHAR* bytes, UCHAR count, int attempts)
{
    for (int i = 0; i < attempts; i++)
        if (ms_write_bytes(cr, card, MS_TPC_WRITE_REG, count, MS_NO_WAIT, bytes, count) == 0)
            return 0;
    return 1;
}

int set_cmd_retry(cr* cr, card* card, UCHAR command, int attempts)
{
    for (int i = 0; i < attempts; i++)
        if (ms_set_cmd(cr, card, command, MS_WAIT_INT) == 0)
            return 0;
    return 1;
}

// The INT of a write, erase or buffer clear: CMDNK, or command end with error, fails.
int write_int_result(cr* cr, ms_card* ms, UCHAR v)
{
    if (v & MS_INT_CMDNK) {
        ms->err_code = MS_ERR_CMDNK;
        CR_FAIL(cr);
        return 1;
    }
    if (v >= (MS_INT_CED | MS_INT_ERR)) {
        ms->err_code = MS_ERR_WRITE;
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// A write command ending in INT: parameter block (and what follows it), SET_CMD, GET_INT.
int write_command(cr* cr, card* card, const UCHAR* regs, UCHAR count)
{
    ms_card* ms = ms_block(card);
    UCHAR v = 0;
    if (window(cr, card, count) != 0 || write_regs(cr, card, regs, count, 1) != 0 ||
        ms_set_cmd(cr, card, MS_CMD_BLOCK_WRITE, MS_WAIT_INT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    ms->err_code = 0;
    if (ms_legacy_get_int(cr, card, &v) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return write_int_result(cr, ms, v);
}

// The source block becomes the source of an unfinished update (its update-status bit
// cleared), so a rebuild after a lost write keeps it.
int mark_update_source(cr* cr, card* card, USHORT block)
{
    UCHAR regs[MS_LEG_PARAM_LEN + 1];
    ms_param_block(ms_block(card), block, MS_ACCESS_FLAG, 0, regs);
    regs[MS_LEG_PARAM_LEN] = MS_OW_UPDATE_SOURCE;
    return write_command(cr, card, regs, sizeof(regs));
}

// The page-buffer bytes at `offsets` in one batch.
int read_page_buffer(cr* cr, const USHORT* offsets, ULONG count, PUCHAR out)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    for (ULONG i = 0; i < count; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(MS_REG_PAGE_BUFFER + offsets[i]), 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, BOOT_READ_TIMEOUT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    RtlCopyMemory(out, tr_pcie(tr)->cmd_buf + 1, count); // read entry i lands at byte i + 1
    return 0;
}

} // namespace

void ms_param_block(const ms_card* ms, USHORT block, UCHAR access, UCHAR page, UCHAR out[MS_LEG_PARAM_LEN])
{
    out[0] = (ms->ms_type & MS_TYPE_LEGACY_4BIT) ? MS_SYS_PARAM_LEGACY_4BIT : MS_SYS_PARAM_SERIAL;
    out[1] = 0;
    out[2] = UCHAR(block >> 8);
    out[3] = UCHAR(block);
    out[4] = access;
    out[5] = page;
}

void ms_new_page_extra(UCHAR overwrite, USHORT logical, UCHAR out[MS_EXTRA_LEN])
{
    out[0] = overwrite;
    out[1] = 0xFF;
    out[2] = UCHAR(logical >> 8);
    out[3] = UCHAR(logical);
    for (ULONG i = 4; i < MS_EXTRA_LEN; i++)
        out[i] = 0xFF;
}

int ms_legacy_get_int(cr* cr, card* card, PUCHAR value)
{
    return ms_read_bytes(cr, card, MS_TPC_GET_INT, 1, MS_NO_WAIT, value, 1);
}

int ms_legacy_int(cr* cr, card* card, PUCHAR value)
{
    ms_card* ms = ms_block(card);
    ms->err_code = 0;
    if (ms_legacy_get_int(cr, card, value) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (*value & MS_INT_CMDNK) {
        ms->err_code = MS_ERR_CMDNK;
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int ms_card_gone(cr* cr, card* card)
{
    const int absent = cr->ops != nullptr && cr->ops->detect_card != nullptr
                           ? cr->ops->detect_card(cr, CARD_CLASS_MS)
                           : cr_common_detect_card(cr, CARD_CLASS_MS);
    if (absent == 0)
        return 0;
    ms_block(card)->err_code = MS_ERR_NO_CARD;
    CR_FAIL(cr);
    return 1;
}

int ms_comm_read_sysinfo(cr* cr, card* card)
{
    USHORT offsets[MS_SYS_INFO_LEN];
    for (ULONG i = 0; i < MS_SYS_INFO_LEN; i++)
        offsets[i] = USHORT(SYS_INFO_OFFSET + i);
    return read_page_buffer(cr, offsets, MS_SYS_INFO_LEN, ms_block(card)->sys_info);
}

// The boot block's fields the legacy reset examines: identifier, bytes 372-375, block
// size, block count, effective blocks, page size, device type, parallel support.
int ms_comm_read_block_contents(cr* cr, card*, ULONG, PUCHAR contents)
{
    static constexpr USHORT offsets[16] = {0,   1,   372, 373, 374, 375, 418, 419,
                                           420, 421, 422, 423, 424, 425, 472, 467};
    return read_page_buffer(cr, offsets, 16, contents);
}

int ms_read_extra_data(cr* cr, card* card, USHORT block, UCHAR page, PUCHAR buf, ULONG len)
{
    ms_card* ms = ms_block(card);
    UCHAR regs[MS_LEG_PARAM_LEN];
    ms_param_block(ms, block, MS_ACCESS_EXTRA, page, regs);
    if (window(cr, card, MS_LEG_PARAM_LEN) != 0 || write_regs(cr, card, regs, MS_LEG_PARAM_LEN, 3) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    ms->err_code = 0;
    if (set_cmd_retry(cr, card, MS_CMD_BLOCK_READ, 3) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR v = 0;
    if (ms_legacy_int(cr, card, &v) != 0)
        return 1;
    if (v >= (MS_INT_CED | MS_INT_ERR) &&
        (ms_read_status_reg(cr, card) != 0 || window(cr, card, MS_LEG_PARAM_LEN) != 0)) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR extra[MS_EXTRA_LEN];
    if (ms_read_bytes(cr, card, MS_TPC_READ_REG, UCHAR(MS_EXTRA_LEN), MS_NO_WAIT, extra, MS_EXTRA_LEN) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (buf != nullptr && len != 0)
        RtlCopyMemory(buf, extra, len < MS_EXTRA_LEN ? len : MS_EXTRA_LEN);
    return 0;
}

int ms_write_extra_data(cr* cr, card* card, USHORT block, UCHAR page, const UCHAR* buf, ULONG len)
{
    if (buf == nullptr || len < MS_EXTRA_LEN) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR regs[MS_LEG_PARAM_LEN + MS_EXTRA_LEN];
    ms_param_block(ms_block(card), block, MS_ACCESS_EXTRA, page, regs);
    RtlCopyMemory(regs + MS_LEG_PARAM_LEN, buf, MS_EXTRA_LEN);
    return write_command(cr, card, regs, sizeof(regs));
}

// The erase is sent again while the card does not acknowledge it, four times in all;
// then the block is marked bad.
int ms_erase_block(cr* cr, card* card, USHORT block)
{
    ms_card* ms = ms_block(card);
    UCHAR regs[MS_LEG_PARAM_LEN];
    ms_param_block(ms, block, MS_ACCESS_BLOCK, 0, regs);
    if (window(cr, card, MS_LEG_PARAM_LEN) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    ms->err_code = 0;
    if (write_regs(cr, card, regs, MS_LEG_PARAM_LEN, 1) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR v = MS_INT_CMDNK;
    for (int i = 0; i < 4 && (v & MS_INT_CMDNK); i++) {
        if (ms_set_cmd(cr, card, MS_CMD_BLOCK_ERASE, MS_WAIT_INT) != 0 || ms_legacy_get_int(cr, card, &v) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    if (v & MS_INT_CMDNK) {
        ms->err_code = MS_ERR_CMDNK;
        ms_set_bad_block(cr, card, block);
        ms->err_code = MS_ERR_CMDNK;
        CR_FAIL(cr);
        return 1;
    }
    return write_int_result(cr, ms, v);
}

// Only the block-status bit is cleared; the other bits of the overwrite flag stay.
int ms_set_bad_block(cr* cr, card* card, USHORT block)
{
    UCHAR extra[MS_EXTRA_LEN];
    RtlFillMemory(extra, sizeof(extra), 0xFF); // an unreadable flag: clearing bit 7 alone
    ms_read_extra_data(cr, card, block, 0, extra, sizeof(extra));
    UCHAR regs[MS_LEG_PARAM_LEN + 1];
    ms_param_block(ms_block(card), block, MS_ACCESS_FLAG, 0, regs);
    regs[MS_LEG_PARAM_LEN] = UCHAR(extra[0] & ~MS_OW_BLOCK_GOOD);
    ms_block(card)->err_code = 0;
    return write_command(cr, card, regs, sizeof(regs));
}

int ms_init_page(cr* cr, card* card, USHORT block, USHORT logical, UCHAR first, UCHAR end)
{
    UCHAR extra[MS_EXTRA_LEN];
    ms_new_page_extra(MS_OW_NEW_PAGE, logical, extra);
    for (UCHAR p = first; p < end; p++) {
        if (ms_card_gone(cr, card))
            return 1;
        if (ms_write_extra_data(cr, card, block, p, extra, sizeof(extra)) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    return 0;
}

int ms_comm_read_page(cr* cr, card* card, USHORT block, UCHAR page)
{
    ms_card* ms = ms_block(card);
    UCHAR regs[MS_LEG_PARAM_LEN];
    ms_param_block(ms, block, MS_ACCESS_PAGE, page, regs);
    if (window(cr, card, MS_LEG_PARAM_LEN) != 0 || write_regs(cr, card, regs, MS_LEG_PARAM_LEN, 1) != 0 ||
        ms_set_cmd(cr, card, MS_CMD_BLOCK_READ, MS_WAIT_INT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR v = 0;
    if (ms_legacy_int(cr, card, &v) != 0)
        return 1;
    if (v & MS_INT_CED) {
        if (v & MS_INT_ERR) {
            if (!(v & MS_INT_BREQ)) {
                ms->err_code = MS_ERR_READ;
                CR_FAIL(cr);
                return 1;
            }
            if (ms_read_status_reg(cr, card) != 0)
                ms->err_code = MS_ERR_WRITE; // the page is uncorrectable: moved, then failed
        } else if (!(v & MS_INT_BREQ)) {
            ms->err_code = MS_ERR_NO_DATA_REQ;
            CR_FAIL(cr);
            return 1;
        }
    }
    if (ms_transfer_tpc(cr, card, MS_MODE_READ_PAGE, MS_TPC_READ_LONG_DATA, 0, MS_NO_WAIT) != 0 ||
        ms->err_code == MS_ERR_WRITE) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Each page goes through the card's own page buffer: a page-mode block read of the
// source, then a page-mode block write of the buffer to the destination. When the copy
// starts at page 0, the source is marked as the source of an update before anything
// reaches the destination, so that a copy cut short at any point leaves the source the
// winner of the rebuild's conflict rule.
int ms_copy_page(cr* cr, card* card, USHORT src, USHORT dst, USHORT logical, UCHAR first, UCHAR end)
{
    ms_card* ms = ms_block(card);
    tav_trace(TAV_DBG_MS, "Copy page from 0x%x to 0x%x, logical block is 0x%x\n", src, dst, logical);
    tav_trace(TAV_DBG_MS, "start_page = %d, end_page = %d\n", first, end);
    if (ms_read_extra_data(cr, card, dst, 0, nullptr, 0) != 0 || ms_read_status_reg(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR status0 = 0;
    if (ms_read_ppbuf(cr, &status0, 0, 1) != 0)
        return 1;
    if (status0 & MS_STATUS0_BF) {
        UCHAR v = 0;
        if (ms_set_cmd(cr, card, MS_CMD_CLEAR_BUF, MS_WAIT_INT) != 0 || ms_legacy_get_int(cr, card, &v) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (!(v & MS_INT_CED)) {
            ms->err_code = MS_ERR_WRITE;
            CR_FAIL(cr);
            return 1;
        }
    }
    if (first == 0 && mark_update_source(cr, card, src) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR extra[MS_EXTRA_LEN];
    RtlFillMemory(extra, sizeof(extra), 0xFF);
    for (UCHAR p = first; p < end; p++) {
        if (ms_card_gone(cr, card))
            return 1;
        ms_read_extra_data(cr, card, src, p, extra, sizeof(extra));
        UCHAR regs[MS_LEG_PARAM_LEN + MS_EXTRA_LEN];
        ms_param_block(ms, src, MS_ACCESS_PAGE, p, regs);
        UCHAR v = 0;
        if (window(cr, card, MS_LEG_PARAM_LEN) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        ms->err_code = 0;
        if (write_regs(cr, card, regs, MS_LEG_PARAM_LEN, 1) != 0 ||
            ms_set_cmd(cr, card, MS_CMD_BLOCK_READ, MS_WAIT_INT) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        if (ms_legacy_int(cr, card, &v) != 0)
            return 1;
        if (v & MS_INT_CED) {
            if (v & MS_INT_ERR) {
                const bool uncorrectable = ms_read_status_reg(cr, card) != 0;
                if (ms_transfer_tpc(cr, card, MS_MODE_READ_PAGE, MS_TPC_READ_LONG_DATA, 0, MS_NO_WAIT) != 0) {
                    CR_FAIL(cr);
                    return 1;
                }
                if (uncorrectable) {
                    // The page is lost: both pages say so and the old block will be marked bad.
                    // Page 0 of the destination keeps a good page status, or a rebuild would
                    // pass over the whole block and lose every page the copy saved.
                    tav_trace(TAV_DBG_MS, "Uncorrectable error\n");
                    UCHAR marks[MS_EXTRA_LEN];
                    ms_new_page_extra(p == 0 ? MS_OW_LOST_SOURCE0 : MS_OW_LOST_SOURCE, logical, marks);
                    ms_write_extra_data(cr, card, src, p, marks, sizeof(marks));
                    tav_trace(TAV_DBG_MS, "page %d : extra[0] = 0x%x\n", p, marks[0]);
                    ms->update_fail |= MS_UPDATE_FAIL_LOST;
                    ms_new_page_extra(p == 0 ? MS_OW_NEW_PAGE : MS_OW_LOST_DEST, logical, marks);
                    ms_write_extra_data(cr, card, dst, p, marks, sizeof(marks));
                    continue;
                }
                int i = 0;
                while (i < 3 &&
                       ms_transfer_tpc(cr, card, MS_MODE_WRITE_PAGE, MS_TPC_WRITE_LONG_DATA, 0, MS_NO_WAIT) != 0)
                    i++;
                if (i == 3) {
                    CR_FAIL(cr);
                    return 1;
                }
            }
            if (!(v & MS_INT_BREQ)) {
                ms->err_code = MS_ERR_NO_DATA_REQ;
                CR_FAIL(cr);
                return 1;
            }
        }
        const UCHAR overwrite =
            (extra[0] & MS_OW_PAGE_GOOD) == MS_OW_PAGE_GOOD ? MS_OW_NEW_PAGE : extra[0];
        ms_param_block(ms, dst, MS_ACCESS_PAGE, p, regs);
        ms_new_page_extra(overwrite, logical, regs + MS_LEG_PARAM_LEN);
        window(cr, card, sizeof(regs));
        ms->err_code = 0;
        if (write_regs(cr, card, regs, sizeof(regs), 1) != 0 ||
            ms_set_cmd(cr, card, MS_CMD_BLOCK_WRITE, MS_WAIT_INT) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        ms->err_code = 0;
        if (ms_legacy_get_int(cr, card, &v) != 0 || write_int_result(cr, ms, v) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    return 0;
}
