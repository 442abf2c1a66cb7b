// The legacy branch of the Memory Stick reset: the card reset, the boot-block search
// and the geometry, capacity and write protection it yields. Every value the boot block
// supplies is bounded here before any table is sized or indexed by it.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/failure_ring.h"
#include "frame/trace.h"
#include "ms_legacy.h"

namespace {

constexpr USHORT BOOT_SEARCH_BLOCKS = 12;
constexpr ULONG ID_INFO_OFFSET = 12;
constexpr UCHAR STATUS0_WP = 0x01;

// Offsets into the block contents (ms_comm_read_block_contents).
enum contents_at : ULONG {
    C_ID = 0,
    C_BLOCK_SIZE = 6,
    C_BLOCK_CNT = 8,
    C_EFFECTIVE = 10,
    C_PAGE_SIZE = 12,
    C_DEVICE_TYPE = 14,
    C_PARALLEL = 15,
};

USHORT be16(const UCHAR* p) { return USHORT(p[0] << 8 | p[1]); }

int prepare_reset(cr* cr, card* card)
{
    return cr->ms_ops_prot != nullptr && cr->ms_ops_prot->prepare_reset != nullptr
               ? cr->ms_ops_prot->prepare_reset(cr, card)
               : ms_comm_prepare_reset(cr, card, nullptr, nullptr);
}

int read_sysinfo(cr* cr, card* card)
{
    return cr->ms_ops_prot != nullptr && cr->ms_ops_prot->read_sysinfo != nullptr
               ? cr->ms_ops_prot->read_sysinfo(cr, card)
               : ms_comm_read_sysinfo(cr, card);
}

int read_block_contents(cr* cr, card* card, USHORT block, PUCHAR contents)
{
    return cr->ms_ops_prot != nullptr && cr->ms_ops_prot->read_block_contents != nullptr
               ? cr->ms_ops_prot->read_block_contents(cr, card, block, contents)
               : ms_comm_read_block_contents(cr, card, block, contents);
}

// Capacity in sectors by block size and the high byte of the effective blocks.
ULONG legacy_capacity(UCHAR page_shift, UCHAR high)
{
    if (page_shift == 4)
        return high < 2 ? 7904 : 15840;
    if (high < 5)
        return 31680;
    if (high < 10)
        return 63424;
    return high < 17 ? 126848 : 253696;
}

// Finds the boot block from `b` on and reads its contents; 0, or 1 when none is left.
int find_boot_block(cr* cr, card* card, USHORT b, PUCHAR contents)
{
    ms_card* ms = ms_block(card);
    for (;; b++) {
        for (; b < BOOT_SEARCH_BLOCKS; b++) {
            if (ms_card_gone(cr, card))
                return 1;
            UCHAR extra[MS_EXTRA_LEN];
            if (ms_read_extra_data(cr, card, b, 0, extra, sizeof(extra)) == 0 && (extra[0] & MS_OW_BLOCK_GOOD) &&
                !(extra[1] & MS_MG_SYSTEM))
                break;
        }
        if (b >= BOOT_SEARCH_BLOCKS) {
            tav_trace(TAV_DBG_MS, "No boot block found!\n");
            CR_FAIL(cr);
            return 1;
        }
        ms->boot_block = b;
        bool unreadable = false;
        for (UCHAR page = 0; page < 3 && !unreadable; page++) {
            if (ms_comm_read_page(cr, card, b, page) != 0 && ms->err_code == MS_ERR_WRITE) {
                ms->err_code = 0;
                unreadable = true;
            }
        }
        if (unreadable)
            continue;
        if (ms_comm_read_page(cr, card, b, 0) != 0 || read_sysinfo(cr, card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        RtlCopyMemory(ms->id_info, ms->sys_info + ID_INFO_OFFSET, MS_ID_INFO_LEN);
        tav_trace(TAV_DBG_MS, "MS ID:\n");
        if (read_block_contents(cr, card, b, contents) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        tav_trace(TAV_DBG_MS, "Boot block data:\n");
        if (be16(contents + C_ID) == 0x0001 && be16(contents + C_PAGE_SIZE) == 0x0200)
            return 0;
    }
}

} // namespace

const USHORT ms_seg_log_start[MS_MAX_SEGMENTS + 1] = {0,    494,  990,  1486, 1982, 2478, 2974, 3470, 3966,
                                                      4462, 4958, 5454, 5950, 6446, 6942, 7438, 7934};

int ms_comm_reset_ms(cr* cr, card* card)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    ms_card* ms = ms_block(card);
    if (prepare_reset(cr, card) != 0 || ms_set_cmd(cr, card, MS_CMD_RESET, MS_NO_WAIT) != 0 ||
        ms_read_status_reg(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR status0 = 0;
    if (ms_read_ppbuf(cr, &status0, 0, 1) != 0)
        return 1;
    if (status0 & STATUS0_WP)
        card_set_flag(card, CARD_WP);
    else
        card_clear_flag(card, CARD_WP);
    UCHAR contents[16] = {};
    if (find_boot_block(cr, card, 0, contents) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const UCHAR device_type = contents[C_DEVICE_TYPE];
    if (device_type == 1 || device_type == 3)
        card_set_flag(card, CARD_WP);
    const USHORT block_size = be16(contents + C_BLOCK_SIZE);
    if (block_size == 16) {
        ms->page_shift = 5;
        ms->page_mask = 31;
    } else if (block_size == 8) {
        ms->page_shift = 4;
        ms->page_mask = 15;
    }
    ms->block_cnt = be16(contents + C_BLOCK_CNT);
    const ULONG segments = ms->block_cnt / MS_SEGMENT_BLOCKS;
    const ULONG capacity = legacy_capacity(ms->page_shift, contents[C_EFFECTIVE]);
    // The boot block is outside data: a block size other than 8 or 16 KiB, more segments
    // than the tables have, or a capacity beyond the logical blocks of its segments would
    // size and index the tables wrongly, so such a card is refused.
    if (ms->page_shift == 0 || segments == 0 || segments > MS_MAX_SEGMENTS ||
        capacity > ULONG(ms_seg_log_start[segments]) << ms->page_shift) {
        tav_trace(TAV_DBG_ERROR, "Boot block geometry refused: block size %d, %d blocks, capacity %d\n", block_size,
                  ms->block_cnt, capacity);
        CR_FAIL(cr);
        return 1;
    }
    card->capacity = capacity;
    if (contents[C_PARALLEL] != 0) {
        if (ms_switch_intf_mode_4bit(cr, card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        ms->ms_type |= MS_TYPE_LEGACY_4BIT;
    }
    card->interface_byte = (ms->ms_type & MS_TYPE_LEGACY_4BIT) ? 0x10 : 0;
    tav_trace(TAV_DBG_MS, "card capacity=%d\n", capacity);
    tav_trace(TAV_DBG_MS, "-->\n");
    return 0;
}
