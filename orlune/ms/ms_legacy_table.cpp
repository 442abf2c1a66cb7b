// Legacy Memory Stick initialisation: the boot block and its geometry, the
// disabled-block list, the boot-area protection, the logical-to-physical
// translation table with its per-segment free lists, and the spare-block check.
//
// Rules chosen where the card's format leaves room:
// - The boot blocks found by the search (and the blocks before the first one)
//   are never erased by the table build, whether or not the disabled-block
//   list names them.
// - The boot-area protection marks a user block in front of the boot block bad
//   only after its pages were copied into a free block; with no free block the
//   user block stays as it is. A free block is a good user block without a
//   logical address: the second boot block (also without one) is never taken.
// - The repair of a lost logical address likewise takes only good user blocks,
//   and none in front of the boot block (the boot-area protection would move
//   it out again at the next insertion, where it would meet its replacement).
// - The geometry is accepted only when it fits the table: 16 or 32 pages, a
//   block count that is a whole number of segments, and logical blocks that fit
//   those segments.
#include "../frame/general.h"
#include "ms_legacy.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

constexpr USHORT BOOT_SEARCH_BLOCKS = 12;
constexpr UCHAR FIND_GOOD_BLOCK = 0x02, NEED_BOOT_AREA_PROTECT_PROCESS = 0x01;
constexpr ULONG MAX_SEGMENTS = 16;
constexpr ULONG MAX_REPAIRS = 2;
constexpr ULONG BOOT_ID = 0, BOOT_CLASS = 416, BOOT_BLOCK_KB = 419, BOOT_BLOCKS_HIGH = 420, BOOT_EFFECTIVE = 422,
                BOOT_FORMAT_TYPE = 470, BOOT_DEVICE_TYPE = 472;
constexpr UCHAR DEVICE_TYPE_REJECTED = 4;

bool card_gone(const ms* ms) { return !ms->card_inserted; }

ULONG index_of_logical(ULONG logical)
{
    return logical < MSL_SEG0_LOGICAL ? logical : (logical - MSL_SEG0_LOGICAL) % MSL_SEG_LOGICAL;
}

ULONG erase_to_free_list(ms* ms, USHORT block)
{
    ms_page_request req = {};
    req.phy_block = block;
    return msi_erase_block_and_put_to_table(ms, &req);
}

// The geometry of the first boot block; false when the table cannot hold it.
bool take_geometry(ms* ms, const UCHAR* page)
{
    ms_card_info& c = ms->mcard;
    const ULONG block_size = 2u * page[BOOT_BLOCK_KB];
    const ULONG total = ULONG(page[BOOT_BLOCKS_HIGH]) * 256;
    const ULONG effective = ULONG(page[BOOT_EFFECTIVE]) << 8 | page[BOOT_EFFECTIVE + 1];
    const ULONG segs = total / MSL_SEGMENT_BLOCKS;
    if ((block_size != 16 && block_size != 32) || total % MSL_SEGMENT_BLOCKS || segs == 0 || segs > MAX_SEGMENTS ||
        effective < 2 || effective > total || effective - 2 > MSL_SEG0_LOGICAL + (segs - 1) * MSL_SEG_LOGICAL) {
        ERR_RECORD(ms->pdx);
        TRACE("boot block geometry: block %u, blocks %u, effective %u, XXXXXXXXXXXXXXXX\n", block_size, total,
              effective);
        return false;
    }
    c.bBlockSize = static_cast<UCHAR>(block_size);
    c.wTotalBlockNum = static_cast<USHORT>(total);
    c.total_lba = (effective - 2) * block_size;
    return true;
}

// The boot block search: the first boot block (with geometry and table) and
// the second one; *second is the second boot block or 0xFFFF.
ULONG msi_get_boot_block(ms* ms, USHORT* second)
{
    ms_card_info& c = ms->mcard;
    c.bBootBlockAdr0 = 0xFF;
    *second = MSL_NO_BLOCK;
    // Until the geometry is known, commands stay within the searched blocks
    // (every card has at least a segment).
    c.wTotalBlockNum = BOOT_SEARCH_BLOCKS;
    UCHAR page[MS_PAGE];
    for (USHORT b = 0; b < BOOT_SEARCH_BLOCKS; ++b) {
        msl_extra e;
        if (msi_read_extra(ms, b, &e) || !(e.overwrite & MSL_OW_BLOCK_GOOD))
            continue;
        if (e.management & MSL_MG_NOT_SYSTEM) {
            c.bBootAreaProtectFlag |= FIND_GOOD_BLOCK;
            continue;
        }
        ms_page_request req = {};
        req.phy_block = b;
        req.cmd_param = MSL_MODE_PAGE;
        req.buffer = page;
        if (msi_read_boot_block_data(ms, &req))
            continue;
        if (page[BOOT_ID] != 0x00 || page[BOOT_ID + 1] != 0x01) {
            c.bBootAreaProtectFlag |= FIND_GOOD_BLOCK;
            continue;
        }
        if (page[BOOT_CLASS] != 1 || page[BOOT_FORMAT_TYPE] != 1 || page[BOOT_DEVICE_TYPE] >= DEVICE_TYPE_REJECTED)
            continue;
        if (c.bBootAreaProtectFlag & FIND_GOOD_BLOCK)
            c.bBootAreaProtectFlag = NEED_BOOT_AREA_PROTECT_PROCESS;
        if (c.bBootBlockAdr0 != 0xFF) {
            *second = b;
            break;
        }
        if (page[BOOT_DEVICE_TYPE] != 0) {
            c.bMsType = MS_TYPE_READ_ONLY;
            c.flags0 |= MS_CARD_WRITE_PROTECTED;
        }
        if (!take_geometry(ms, page))
            return 1;
        c.trans_table = static_cast<PUSHORT>(alloc_pool(2 * ULONG(c.wTotalBlockNum), POOL_TAG_DEVICE));
        if (!c.trans_table)
            return 1;
        RtlFillMemory(c.trans_table, 2 * ULONG(c.wTotalBlockNum), 0xFF);
        c.bBootBlockAdr0 = static_cast<UCHAR>(b);
        RtlCopyMemory(ms->boot_page, page, MS_PAGE);
    }
    if (c.bBootBlockAdr0 == 0xFF) {
        c.wTotalBlockNum = 0;
        TRACE("no boot block\n");
        return 1;
    }
    return 0;
}

// Copies every page of user block b (logical address `logical`) into a free
// block behind the boot block and then marks b bad. No free block: b stays.
void protect_one(ms* ms, USHORT b, USHORT logical)
{
    const ms_card_info& c = ms->mcard;
    const ULONG end = c.wTotalBlockNum < MSL_SEGMENT_BLOCKS ? c.wTotalBlockNum : MSL_SEGMENT_BLOCKS;
    for (ULONG cand = c.bBootBlockAdr0 + 1u; cand < end; ++cand) {
        const USHORT to = static_cast<USHORT>(cand);
        msl_extra e;
        // A system block (the second boot block) is never a free block.
        if (msi_check_disabled_block(ms, to) || msi_read_extra(ms, to, &e) ||
            (e.overwrite & MSL_OW_STATUS_MASK) != MSL_OW_STATUS_MASK || msl_logical(e) != MSL_NO_BLOCK ||
            !(e.management & MSL_MG_NOT_SYSTEM))
            continue;
        ms_page_request dst = {};
        dst.phy_block = to;
        if (msi_erase_block_and_forget_it(ms, &dst))
            continue;
        for (UCHAR p = 0; p < c.bBlockSize; ++p) {
            ms_page_request from = {};
            from.phy_block = b;
            from.page = p;
            dst.page = p;
            dst.log_block = logical;
            if (msi_copy_page(ms, &from, &dst))
                TRACE("boot area: copy of block %x page %x failed\n", b, p);
        }
        ms_page_request bad = {};
        bad.phy_block = b;
        msi_overwrite_extra_data(ms, &bad, MSL_OW_BAD_BLOCK);
        return;
    }
    TRACE("boot area: no free block for user block %x; it stays\n", b);
}

void msi_bootarea_protection_process(ms* ms)
{
    for (USHORT b = 0; b < ms->mcard.bBootBlockAdr0; ++b) {
        msl_extra e;
        if (msi_check_disabled_block(ms, b) || msi_read_extra(ms, b, &e) || !(e.management & MSL_MG_NOT_SYSTEM) ||
            !(e.overwrite & MSL_OW_BLOCK_GOOD) || msl_logical(e) == MSL_NO_BLOCK)
            continue;
        protect_one(ms, b, msl_logical(e));
    }
}

// Gives every unmapped logical block of [lower, upper) a free block of the
// segment ending at `end`. 0 (with *repaired), or 1.
ULONG msi_log_addr_confirm_procedure(ms* ms, ULONG lower, ULONG upper, ULONG end, bool* repaired)
{
    *repaired = false;
    ULONG next = end - MSL_SEGMENT_BLOCKS;
    const ULONG limit = msl_logical_blocks(ms);
    for (ULONG l = lower; l < upper && l < limit; ++l) {
        if (card_gone(ms))
            return 1;
        if (msi_get_phy_block(ms, static_cast<USHORT>(l)) != MSL_NO_BLOCK)
            continue;
        *repaired = true;
        bool found = false;
        for (; next < end && !found; ++next) {
            const USHORT b = static_cast<USHORT>(next);
            msl_extra e;
            if (msl_in_boot_area(ms, b) || msi_check_disabled_block(ms, b) || msi_read_extra(ms, b, &e) ||
                msl_logical(e) != MSL_NO_BLOCK ||
                (e.overwrite & MSL_OW_STATUS_MASK) != MSL_OW_STATUS_MASK || !(e.management & MSL_MG_NOT_SYSTEM))
                continue;
            ms_page_request req = {};
            req.phy_block = b;
            req.log_block = static_cast<USHORT>(l);
            const ULONG err = msi_set_logblock_adr(ms, &req);
            if (err)
                return err;
            found = true;
        }
        if (!found) {
            ERR_RECORD(ms->pdx);
            TRACE("no free block for logical block %x, XXXXXXXXXXXXXXXX\n", l);
            return 1;
        }
    }
    return 0;
}

// One block of the scan into the table (steps of the table build).
ULONG scan_block(ms* ms, USHORT b, ULONG lower, ULONG upper)
{
    const bool ro = ms->mcard.bMsType == MS_TYPE_READ_ONLY;
    if (!ro && msi_check_disabled_block(ms, b))
        return 0;
    msl_extra e;
    if (msi_read_extra(ms, b, &e))
        return 0;
    const UCHAR status = e.overwrite & MSL_OW_STATUS_MASK;
    if (status != MSL_OW_STATUS_MASK && status != MSL_OW_BLOCK_GOOD)
        return 0;
    const USHORT l = msl_logical(e);
    if (!(e.management & MSL_MG_NOT_SYSTEM) || l == MSL_NO_BLOCK) {
        if (!ro)
            return msl_in_boot_area(ms, b) ? 0 : erase_to_free_list(ms, b);
        if (l == MSL_NO_BLOCK)
            return 0;
    }
    if (l < lower || l >= upper) {
        TRACE("block %x: logical %x outside %x..%x\n", b, l, lower, upper);
        if (!ro)
            return msl_in_boot_area(ms, b) ? 0 : erase_to_free_list(ms, b);
        if (l >= msl_logical_blocks(ms))
            return 0;
    }
    const USHORT p = msi_get_phy_block(ms, l);
    if (p == MSL_NO_BLOCK) {
        msi_update_trans_table(ms, l, b);
        return 0;
    }
    // Two blocks claim l: the one being replaced (update status 0) wins, else the later.
    msl_extra pe;
    USHORT winner = b, loser = p;
    if (msi_read_extra(ms, p, &pe) == 0 && !(pe.overwrite & MSL_OW_UPDATE) && (e.overwrite & MSL_OW_UPDATE))
        winner = p, loser = b;
    msi_update_trans_table(ms, l, winner);
    if (!ro && !msl_in_boot_area(ms, loser))
        return erase_to_free_list(ms, loser);
    return 0;
}

void clear_segment(ms* ms, ULONG first)
{
    RtlFillMemory(ms->mcard.trans_table + first, 2 * MSL_SEGMENT_BLOCKS, 0xFF);
}

} // namespace

void msi_put_free_block(ms* ms, USHORT block)
{
    const ms_card_info& c = ms->mcard;
    if (!c.trans_table || block >= c.wTotalBlockNum)
        return;
    PUSHORT list = c.trans_table + (block / MSL_SEGMENT_BLOCKS) * MSL_SEGMENT_BLOCKS + MSL_SEG_LOGICAL;
    for (ULONG i = 0; i < MSL_FREE_SLOTS; ++i) {
        if (list[i] == MSL_NO_BLOCK) {
            list[i] = block;
            return;
        }
    }
}

ULONG msi_check_free_block_count(ms* ms, ULONG segment)
{
    ms_card_info& c = ms->mcard;
    if (!c.trans_table || segment >= msl_segments(ms))
        return 1;
    const PUSHORT list = c.trans_table + segment * MSL_SEGMENT_BLOCKS + MSL_SEG_LOGICAL;
    ULONG count = 0;
    for (ULONG i = 0; i < MSL_FREE_SLOTS; ++i)
        count += list[i] != MSL_NO_BLOCK;
    const bool last = segment + 1 == msl_segments(ms);
    if (count >= (last ? 2u : 1u))
        return 0;
    TRACE(last ? "Last segment: MS_STATE_READONLY\n" : "Not last segment: MS_STATE_READONLY\n");
    c.flags0 |= MS_CARD_WRITE_PROTECTED | MS_CARD_NO_SPARE;
    return 1;
}

ULONG msi_evenly_find_freeblock(ms* ms, ms_page_request* req)
{
    const ULONG segment = msl_segment_of_logical(req->log_block);
    ULONG err = msi_check_free_block_count(ms, segment);
    if (err)
        return err;
    PUSHORT list = ms->mcard.trans_table + segment * MSL_SEGMENT_BLOCKS + MSL_SEG_LOGICAL;
    for (ULONG i = 0; i < MSL_FREE_SLOTS; ++i) {
        if (list[i] != MSL_NO_BLOCK) {
            req->phy_block = list[i];
            list[i] = MSL_NO_BLOCK;
            return 0;
        }
    }
    return 1;
}

USHORT msi_get_phy_block(const ms* ms, USHORT logical)
{
    const ms_card_info& c = ms->mcard;
    if (!c.trans_table || logical >= msl_logical_blocks(ms))
        return MSL_NO_BLOCK;
    const USHORT p = c.trans_table[msl_segment_of_logical(logical) * MSL_SEGMENT_BLOCKS + index_of_logical(logical)];
    return p < c.wTotalBlockNum ? p : MSL_NO_BLOCK;
}

void msi_update_trans_table(ms* ms, USHORT logical, USHORT phy)
{
    ms_card_info& c = ms->mcard;
    if (c.trans_table && logical < msl_logical_blocks(ms))
        c.trans_table[msl_segment_of_logical(logical) * MSL_SEGMENT_BLOCKS + index_of_logical(logical)] = phy;
}

bool msi_check_disabled_block(const ms* ms, USHORT block)
{
    for (ULONG i = 0; i + 1 < MS_PAGE; i += 2) {
        const USHORT d = static_cast<USHORT>(ms->disabled_blocks[i] << 8 | ms->disabled_blocks[i + 1]);
        if (d == MSL_NO_BLOCK)
            return false;
        if (d == block)
            return true;
    }
    return false;
}

ULONG msi_make_trans_table(ms* ms)
{
    const ms_card_info& c = ms->mcard;
    if (!c.trans_table)
        return 1;
    const bool ro = c.bMsType == MS_TYPE_READ_ONLY;
    RtlFillMemory(c.trans_table, 2 * ULONG(c.wTotalBlockNum), 0xFF);
    ULONG lower = 0, upper = MSL_SEG0_LOGICAL;
    ULONG b = 0;
    ULONG repairs = 0; // of the segment being scanned
    for (;;) {
        const bool segment_end = b == c.wTotalBlockNum || (b != 0 && b % MSL_SEGMENT_BLOCKS == 0);
        if (segment_end && !ro) {
            bool repaired = false;
            const ULONG err = msi_log_addr_confirm_procedure(ms, lower, upper, b, &repaired);
            if (err)
                return err;
            if (repaired) {
                // A segment the repair leaves unmapped again does not loop for ever.
                if (++repairs > MAX_REPAIRS) {
                    ERR_RECORD(ms->pdx);
                    TRACE("segment ending at %x: repair does not hold, XXXXXXXXXXXXXXXX\n", b);
                    return 1;
                }
                b -= MSL_SEGMENT_BLOCKS;
                clear_segment(ms, b);
                // The rescan reaches this segment end again and confirms it then.
                const ULONG err2 = scan_block(ms, static_cast<USHORT>(b), lower, upper);
                if (err2)
                    return err2;
                ++b;
                continue;
            }
        }
        if (b == c.wTotalBlockNum)
            return 0;
        if (segment_end) {
            repairs = 0;
            lower = upper;
            upper += MSL_SEG_LOGICAL;
        }
        if (card_gone(ms))
            return 1;
        const ULONG err = scan_block(ms, static_cast<USHORT>(b), lower, upper);
        if (err)
            return err;
        ++b;
    }
}

void msi_free_trans_table(ms* ms)
{
    if (ms->mcard.trans_table)
        ExFreePoolWithTag(ms->mcard.trans_table, POOL_TAG_DEVICE);
    ms->mcard.trans_table = nullptr;
}

ULONG ms_init_ms_card(ms* ms)
{
    ms_card_info& c = ms->mcard;
    ULONG err = msi_reset(ms);
    if (!err)
        err = msi_get_boot_block(ms, &ms->boot_second);
    if (err) {
        TRACE("legacy: reset or boot block, XXXXXXXXXXXXXXXX\n");
        return 1;
    }
    ms_page_request req = {};
    req.phy_block = c.bBootBlockAdr0;
    req.page = 1;
    req.cmd_param = MSL_MODE_PAGE;
    req.buffer = ms->disabled_blocks;
    if (msi_read_boot_block_data(ms, &req)) {
        TRACE("legacy: disabled-block list, XXXXXXXXXXXXXXXX\n");
        return 1;
    }
    if (c.bBootAreaProtectFlag == NEED_BOOT_AREA_PROTECT_PROCESS && c.bMsType != MS_TYPE_READ_ONLY)
        msi_bootarea_protection_process(ms);
    c.bBootAreaProtectFlag = 0;
    if (msi_make_trans_table(ms)) {
        TRACE("legacy: translation table, XXXXXXXXXXXXXXXX\n");
        return 1;
    }
    for (ULONG s = 0; s < msl_segments(ms); ++s)
        if (msi_check_free_block_count(ms, s))
            break;
    return 0;
}
