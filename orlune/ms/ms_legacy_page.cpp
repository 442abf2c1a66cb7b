// Legacy Memory Stick page operations: command parameters written into the
// card's registers, BLOCK_READ / BLOCK_WRITE / BLOCK_ERASE with their checks,
// the correctable-error check of a page read and the page copy inside the card.
#include "ms_legacy.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR SYS_PARAM_SERIAL = 0x80;

// Register images: system parameter, 0, block (24-bit, high byte 0), mode, page.
struct read_params {
    // Single bytes in register order, so the structure goes to the card as it stands, in one
    // register write.
    UCHAR sys_param, zero, block_hi, block_lo, mode, page;
};
static_assert(sizeof(read_params) == 6, "read_params layout");
struct write_params {
    UCHAR sys_param, zero, block_hi, block_lo, mode, page;
    UCHAR overwrite, management, logical_hi, logical_lo, unused[5];
};
static_assert(sizeof(write_params) == 15, "write_params layout");
static_assert(offsetof(write_params, overwrite) == 6, "write_params layout");
struct flag_params {
    UCHAR sys_param, zero, block_hi, block_lo, mode, page, overwrite;
};
static_assert(sizeof(flag_params) == 7, "flag_params layout");

// Fills the six fields that all three images share; anything after page is left to the caller. The
// block is stored high byte first: 0x01F4 becomes block_hi 0x01 and block_lo 0xF4.
template <class T> void fill_address(T* p, const ms_page_request* req, UCHAR mode)
{
    p->sys_param = SYS_PARAM_SERIAL;
    p->zero = 0;
    p->block_hi = static_cast<UCHAR>(req->phy_block >> 8);
    p->block_lo = static_cast<UCHAR>(req->phy_block);
    p->mode = mode;
    p->page = req->page;
}

// A command on a block outside the card never reaches it.
bool outside(const ms* ms, const ms_page_request* req)
{
    // Valid blocks are 0 to wTotalBlockNum - 1. clear_card_info zeroes that count, so every
    // command fails here, the boot block read included, until it has been set again.
    if (req->phy_block < ms->mcard.wTotalBlockNum)
        return false;
    ERR_RECORD(ms->pdx);
    TRACE("block %x outside the card, XXXXXXXXXXXXXXXX\n", req->phy_block);
    return true;
}

ULONG set_read_params(ms* ms, const ms_page_request* req)
{
    if (outside(ms, req))
        return 1;
    read_params p;
    fill_address(&p, req, req->cmd_param);
    // Sets two windows: register reads now start at the extra data, register writes at the system
    // parameter. msi_read_page_data relies on the read window when it fetches the extra data after
    // the page.
    const ULONG err = ms_tpc_set_rw_reg_adrs(ms, MSL_REG_EXTRA, 4, MS_REG_SYS_PARAM, sizeof(p));
    return err ? err : ms_tpc_write_reg(ms, &p.sys_param, sizeof(p));
}

ULONG set_write_params(ms* ms, const ms_page_request* req)
{
    if (outside(ms, req))
        return 1;
    write_params p;
    fill_address(&p, req, req->cmd_param);
    p.overwrite = req->overwrite_flag;
    // All management bits set: the block is marked as no system block and its pages as free to
    // copy.
    p.management = 0xFF;
    p.logical_hi = static_cast<UCHAR>(req->log_block >> 8);
    p.logical_lo = static_cast<UCHAR>(req->log_block);
    RtlFillMemory(p.unused, sizeof(p.unused), 0xFF);
    const ULONG err = ms_tpc_set_rw_reg_adrs(ms, MSL_REG_EXTRA, 6, MS_REG_SYS_PARAM, sizeof(p));
    return err ? err : ms_tpc_write_reg(ms, &p.sys_param, sizeof(p));
}

ULONG msi_clear_buffer(ms* ms) { return ms_tpc_set_cmd(ms, MSL_CMD_CLEAR_BUF, FALSE); }

// A page with uncorrectable data, extra data or flag: the buffer is cleared
// and (unless the card is read-only) the page marked; 1. Correctable: 0.
ULONG msi_read_error_correctable(ms* ms, ms_page_request* req)
{
    ms->read_flags = 0;
    const ULONG err = msi_read_reg(ms, MSL_REG_STATUS1, 1);
    if (err)
        return err;
    // Mask 0x15 picks the uncorrectable bits: a status1 of 0x04 fails the page, while 0x02 lets
    // the read go on.
    if (!(ms->resp[0] & MSL_STATUS1_UNCORRECTABLE))
        return 0;
    TRACE("block %x page %x: uncorrectable (status1 %x)\n", req->phy_block, req->page, ms->resp[0]);
    msi_clear_buffer(ms);
    // The result of the marking is ignored; the page counts as failed either way.
    if (ms->mcard.bMsType != MS_TYPE_READ_ONLY)
        msi_overwrite_extra_data(ms, req, MSL_OW_BAD_PAGE);
    return 1;
}

// BLOCK_READ with data following: CMDNK fails, ERR runs the correctable-error
// check, and the card must then ask for the data.
ULONG block_read_cmd(ms* ms, ms_page_request* req)
{
    ULONG err = ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_READ, TRUE);
    if (err)
        return err;
    if (ms->int_resp & MS_INT_CMDNK)
        return 1;
    // A correctable error leaves err at 0 and falls through to the BREQ test, so the data is still
    // fetched.
    if ((ms->int_resp & MS_INT_ERR) && (err = msi_read_error_correctable(ms, req)) != 0)
        return err;
    return (ms->int_resp & MS_INT_BREQ) ? 0 : 1;
}

// BLOCK_WRITE with data following fails on ERR or CMDNK.
ULONG block_write_cmd(ms* ms)
{
    const ULONG err = ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_WRITE, TRUE);
    if (err)
        return err;
    return (ms->int_resp & (MS_INT_ERR | MS_INT_CMDNK)) ? 1 : 0;
}

// The caller chooses the access mode in cmd_param and supplies the buffer; the first failing step
// skips the others.
ULONG read_page_into(ms* ms, ms_page_request* req)
{
    ULONG err = set_read_params(ms, req);
    if (!err)
        err = block_read_cmd(ms, req);
    if (!err)
        err = ms_tpc_read_page_data(ms, 0, req->buffer, MS_BUF_PIO, 0);
    return err;
}

} // namespace

ULONG msi_read_extra_data_only_by_page(ms* ms, ms_page_request* req)
{
    // Replaces the caller's access mode but reads the page the request names. The four bytes are
    // left in resp.
    req->cmd_param = MSL_MODE_EXTRA;
    ULONG err = set_read_params(ms, req);
    if (!err)
        err = ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_READ, FALSE);
    return err ? err : msi_read_reg(ms, MSL_REG_EXTRA, sizeof(msl_extra));
}

ULONG msi_read_extra(ms* ms, USHORT block, msl_extra* e)
{
    ms_page_request req = {};
    req.phy_block = block;
    const ULONG err = msi_read_extra_data_only_by_page(ms, &req);
    // *e is written only on success, so a caller must not look at it after a failure.
    if (!err)
        RtlCopyMemory(e, ms->resp, sizeof(*e));
    return err;
}

ULONG msi_read_page_data(ms* ms, ms_page_request* req)
{
    ms->read_flags = 0;
    ULONG err = read_page_into(ms, req);
    if (!err)
        err = ms_tpc_read_reg(ms, sizeof(msl_extra));
    if (err)
        return err;
    // Both bits must be set for a page to be copied: a management byte of 0x10 masks to 0x10, not
    // 0x30, and flags the page as protected.
    if ((ms->resp[1] & MSL_MG_COPY_ALLOWED) != MSL_MG_COPY_ALLOWED)
        ms->read_flags |= MSL_READ_COPY_PROTECTED;
    return 0;
}

// Unlike msi_read_page_data, this neither fetches the extra data nor changes read_flags itself.
ULONG msi_read_boot_block_data(ms* ms, ms_page_request* req) { return read_page_into(ms, req); }

ULONG msi_write_page_data(ms* ms, ms_page_request* req)
{
    req->overwrite_flag = MSL_OW_WRITTEN;
    ULONG err = set_write_params(ms, req);
    if (!err)
        err = block_write_cmd(ms);
    if (err)
        return err;
    err = ms_tpc_write_page_data(ms, 0, req->buffer, MS_BUF_PIO);
    if (err && (ms->int_resp & MS_INT_ERR)) {
        // The block's state is kept in page 0, where msi_read_extra looks for it, so the mark goes
        // there and not to the failed page. The copy keeps the caller's request intact.
        // MSL_OW_BAD_BLOCK masks to 0x60 in msi_erase_all_blocks, which then skips the block.
        ms_page_request bad = *req;
        bad.page = 0;
        msi_overwrite_extra_data(ms, &bad, MSL_OW_BAD_BLOCK);
    }
    return err;
}

ULONG msi_set_logblock_adr(ms* ms, ms_page_request* req)
{
    // Writes only the extra data of page 0, changing mode, page and flag in the caller's request.
    // The caller supplies phy_block and log_block; logical block 494 is stored as 0x01, 0xEE.
    req->cmd_param = MSL_MODE_EXTRA;
    req->page = 0;
    req->overwrite_flag = MSL_OW_WRITTEN;
    const ULONG err = set_write_params(ms, req);
    return err ? err : ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_WRITE, FALSE);
}

ULONG msi_overwrite_extra_data(ms* ms, ms_page_request* req, UCHAR flag)
{
    if (outside(ms, req))
        return 1;
    flag_params p;
    fill_address(&p, req, MSL_MODE_FLAG);
    p.overwrite = flag;
    // This moves the register read window away from the extra data; a later read of those bytes
    // has to set it again.
    ULONG err = ms_tpc_set_rw_reg_adrs(ms, MS_REG_SYS_PARAM, 6, MS_REG_SYS_PARAM, sizeof(p));
    if (!err)
        err = ms_tpc_write_reg(ms, &p.sys_param, sizeof(p));
    return err ? err : ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_WRITE, FALSE);
}

// The block does not go back to the free list. The full format can use this because it builds the
// whole table anew after erasing.
ULONG msi_erase_block_and_forget_it(ms* ms, ms_page_request* req)
{
    ULONG err = set_read_params(ms, req);
    return err ? err : ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_ERASE, FALSE);
}

ULONG msi_erase_block_and_put_to_table(ms* ms, ms_page_request* req)
{
    const ULONG err = msi_erase_block_and_forget_it(ms, req);
    // A block whose erase failed stays off the free list and so is not handed out from it again.
    if (!err)
        msi_put_free_block(ms, req->phy_block);
    return err;
}

// The page goes from the source into the card's own buffer and from there to the destination,
// without passing through the host. dst must already carry its logical block, which is written
// along with the page.
ULONG msi_copy_page(ms* ms, ms_page_request* src, ms_page_request* dst)
{
    src->cmd_param = MSL_MODE_PAGE;
    ULONG err = set_read_params(ms, src);
    if (!err)
        err = block_read_cmd(ms, src);
    if (err) {
        // When the source cannot be read, its block is marked bad in page 0 and the destination
        // page is flagged as a failed copy. The read error is returned whatever becomes of the
        // marks.
        ms_page_request first = *src;
        first.page = 0;
        msi_overwrite_extra_data(ms, &first, MSL_OW_BAD_BLOCK);
        msi_overwrite_extra_data(ms, dst, MSL_OW_COPY_SOURCE_FAILED);
        return err;
    }
    err = msi_read_reg(ms, MSL_REG_EXTRA, 1);
    if (err) {
        // The source page is still in the card's buffer and is dropped here, since no write will
        // follow.
        msi_clear_buffer(ms);
        return err;
    }
    dst->cmd_param = MSL_MODE_PAGE;
    // The copy inherits the source's flag with the update bit set again: a source marked
    // MSL_OW_REPLACING (0xEF) gives 0xFF, so the new page does not look as if it were being
    // replaced.
    dst->overwrite_flag = static_cast<UCHAR>(ms->resp[0] | MSL_OW_UPDATE);
    err = set_write_params(ms, dst);
    if (!err)
        err = ms_tpc_set_cmd(ms, MSL_CMD_BLOCK_WRITE, FALSE);
    // Only ERR without CMDNK marks the destination block bad; other failures are returned without
    // a mark.
    if (err && (ms->int_resp & MS_INT_ERR) && !(ms->int_resp & MS_INT_CMDNK)) {
        ms_page_request first = *dst;
        first.page = 0;
        msi_overwrite_extra_data(ms, &first, MSL_OW_BAD_BLOCK);
    }
    return err;
}

ULONG msi_reset(ms* ms)
{
    // resp[0] must still hold status register 0 from the caller's last read. The result of the
    // stop command is ignored, and the reset follows in either case.
    if (ms->resp[0] & MSL_STATUS0_MALFUNCTION) {
        TRACE("MS_MALFUNCTION .....\n");
        ms_tpc_set_cmd(ms, MSL_CMD_FLASH_STOP, FALSE);
    }
    return ms_tpc_set_cmd(ms, MS_CMD_RESET, FALSE);
}
