// The erase of a legacy Memory Stick's full format, one segment per step:
// every good user block of the segment erased, the first of them given the
// segment's logical addresses in order, the rest left free.
//
// Rules chosen where the format leaves room:
// - Each segment's numbering starts at the segment's own first logical block
//   (0, 494, 990, ...), so a segment with fewer good blocks than logical
//   blocks does not shift the numbering of the segments after it.
// - Logical addresses stop at the card's last logical block: the blocks
//   beyond it stay free rather than carrying addresses no table can hold.
// - The boot blocks (system blocks) are never erased. User blocks in front of
//   the first boot block are erased, so that no old data comes back from
//   there, but get no logical address: the table build leaves them unused.
// - Nothing past the card's last block is addressed.
#include "ms_legacy.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

ULONG msi_erase_all_blocks(ms* ms)
{
    const ULONG total = ms->mcard.wTotalBlockNum;
    const ULONG start = ms->wMsFtmCurBlkAdr;
    const ULONG last_logical = msl_logical_blocks(ms);
    ULONG quota = start == 0 ? MSL_SEG0_LOGICAL : MSL_SEG_LOGICAL;
    ULONG logical = ms->wMsFtmCurLogAdr;
    for (ULONG b = start; b < total; ++b) {
        if (!ms->card_inserted)
            return 1;
        if (b != start && b % MSL_SEGMENT_BLOCKS == 0) {
            ms->wMsFtmCurBlkAdr = static_cast<USHORT>(b);
            ms->wMsFtmCurLogAdr = static_cast<USHORT>(msl_first_logical_of_segment(b / MSL_SEGMENT_BLOCKS));
            return 0;
        }
        const USHORT block = static_cast<USHORT>(b);
        msl_extra e;
        if (msi_check_disabled_block(ms, block) || msi_read_extra(ms, block, &e))
            continue;
        const UCHAR status = e.overwrite & MSL_OW_STATUS_MASK;
        if ((status != MSL_OW_STATUS_MASK && status != MSL_OW_BLOCK_GOOD) || !(e.management & MSL_MG_NOT_SYSTEM))
            continue;
        ms_page_request req = {};
        req.phy_block = block;
        ULONG err = msi_erase_block_and_forget_it(ms, &req);
        if (!err && !msl_in_boot_area(ms, block) && quota > 0 && logical < last_logical) {
            --quota;
            req.log_block = static_cast<USHORT>(logical++);
            err = msi_set_logblock_adr(ms, &req);
        }
        if (err) {
            ERR_RECORD(ms->pdx);
            TRACE("format: block %x, XXXXXXXXXXXXXXXX\n", block);
            return err;
        }
    }
    ms->wMsFtmCurBlkAdr = static_cast<USHORT>(total);
    ms->wMsFtmCurLogAdr = static_cast<USHORT>(logical);
    return 0;
}
