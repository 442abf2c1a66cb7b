// Legacy Memory Stick sector reads and writes through the translation table:
// reads page by page, writes by copy-on-write of whole blocks into free blocks
// (the untouched pages copied inside the card).
//
// A logical block without a physical block (table entry 0xFFFF, possible on a
// read-only card) reads as erased flash (0xFF), and a write to it starts a
// new block without an old one to copy from or free.
//
// A page of the old block that cannot be copied fails the write at once: the
// new block would lack that page, so the table keeps the old block (still
// marked as being replaced, which also wins at the next table build unless
// the failed copy marked it bad) and nothing is erased. Reporting success
// there would lose the untouched sectors of the block, and a power loss during
// the copy would silently undo the whole block at the next insertion.
#include "ms_legacy.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

ULONG rw_failed(ms* ms, PCSTR what, USHORT block, UCHAR page, ULONG err)
{
    ERR_RECORD(ms->pdx);
    TRACE("%s: block %x page %x, XXXXXXXXXXXXXXXX\n", what, block, page);
    return err ? err : 1;
}

// Copies pages [from, to) of the old block into the new one; false when a copy failed.
bool copy_pages(ms* ms, USHORT old_block, USHORT new_block, USHORT logical, UCHAR from, UCHAR to)
{
    bool ok = true;
    if (old_block == MSL_NO_BLOCK)
        return true;
    for (UCHAR p = from; p < to; ++p) {
        ms_page_request src = {};
        src.phy_block = old_block;
        src.page = p;
        ms_page_request dst = {};
        dst.phy_block = new_block;
        dst.page = p;
        dst.log_block = logical;
        if (msi_copy_page(ms, &src, &dst)) {
            TRACE("copy of block %x page %x failed\n", old_block, p);
            ok = false;
        }
    }
    return ok;
}

// The block is complete: the table points to the new block and the old block
// is erased onto the free list.
ULONG finish_block(ms* ms, USHORT logical, USHORT old_block, USHORT new_block)
{
    msi_update_trans_table(ms, logical, new_block);
    if (old_block == MSL_NO_BLOCK)
        return 0;
    ms_page_request req = {};
    req.phy_block = old_block;
    const ULONG err = msi_erase_block_and_put_to_table(ms, &req);
    return err ? rw_failed(ms, "erase of the old block", old_block, 0, err) : 0;
}

bool in_range(const ms* ms, const scsi_io* io)
{
    return io->block_count != 0 && io->lba < ms->mcard.total_lba && io->block_count <= ms->mcard.total_lba - io->lba;
}

} // namespace

ULONG ms_scsi_read(fdo_pdx* pdx)
{
    ms* ms = pdx->ms;
    scsi_io* io = pdx->scsi_io;
    if (!in_range(ms, io))
        return 1;
    const UCHAR size = ms->mcard.bBlockSize;
    PUCHAR buffer = static_cast<PUCHAR>(io->system_address);
    USHORT logical = static_cast<USHORT>(io->lba / size);
    UCHAR page = static_cast<UCHAR>(io->lba % size);
    ULONG done = 0;
    for (ULONG left = io->block_count; left > 0; --left) {
        const USHORT phy = msi_get_phy_block(ms, logical);
        if (phy == MSL_NO_BLOCK) {
            RtlFillMemory(buffer + done, MS_PAGE, 0xFF);
        } else {
            ms_page_request req = {};
            req.phy_block = phy;
            req.cmd_param = MSL_MODE_PAGE;
            req.page = page;
            req.buffer = buffer + done;
            const ULONG err = msi_read_page_data(ms, &req);
            if (err)
                return rw_failed(ms, "msi_read_page_data", phy, page, err);
            if (ms->read_flags & MSL_READ_COPY_PROTECTED)
                RtlFillMemory(buffer + done, MS_PAGE, 0xFF);
        }
        done += MS_PAGE;
        io->bytes_done = done;
        if (++page == size) {
            page = 0;
            ++logical;
        }
    }
    return 0;
}

ULONG ms_scsi_write(fdo_pdx* pdx)
{
    ms* ms = pdx->ms;
    scsi_io* io = pdx->scsi_io;
    if (!in_range(ms, io) || (ms->mcard.flags0 & MS_CARD_WRITE_PROTECTED))
        return 1;
    const UCHAR size = ms->mcard.bBlockSize;
    PUCHAR buffer = static_cast<PUCHAR>(io->system_address);
    USHORT logical = static_cast<USHORT>(io->lba / size);
    UCHAR page = static_cast<UCHAR>(io->lba % size);
    ULONG done = 0, left = io->block_count;
    while (left > 0) {
        const USHORT old_block = msi_get_phy_block(ms, logical);
        ms_page_request req = {};
        req.log_block = logical;
        ULONG err = msi_evenly_find_freeblock(ms, &req);
        if (err)
            return rw_failed(ms, "no free block", logical, page, err);
        const USHORT new_block = req.phy_block;
        if (old_block != MSL_NO_BLOCK) {
            ms_page_request mark = {};
            mark.phy_block = old_block;
            if ((err = msi_overwrite_extra_data(ms, &mark, MSL_OW_REPLACING)) != 0)
                return rw_failed(ms, "mark of the old block", old_block, 0, err);
        }
        if (!copy_pages(ms, old_block, new_block, logical, 0, page))
            return rw_failed(ms, "copy of the pages before", old_block, page, 1);
        for (; left > 0 && page < size; ++page, --left) {
            ms_page_request w = {};
            w.phy_block = new_block;
            w.cmd_param = MSL_MODE_PAGE;
            w.page = page;
            w.log_block = logical;
            w.buffer = buffer + done;
            if ((err = msi_write_page_data(ms, &w)) != 0)
                return rw_failed(ms, "msi_write_page_data", new_block, page, err);
            done += MS_PAGE;
            io->bytes_done = done;
        }
        if (page < size && !copy_pages(ms, old_block, new_block, logical, page, size))
            return rw_failed(ms, "copy of the pages after", old_block, page, 1);
        if ((err = finish_block(ms, logical, old_block, new_block)) != 0)
            return err;
        page = 0;
        ++logical;
    }
    return 0;
}
