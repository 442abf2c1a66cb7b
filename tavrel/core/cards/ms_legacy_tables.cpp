// The segment tables of a legacy Memory Stick: the defect list of the boot block, the
// lazy build of one segment's logical-to-physical table and unused-block ring from the
// blocks' extra data, the rule for two blocks that claim one logical block, and the
// freeing of the tables.
#include "core/cm.h"
#include "core/cr.h"
#include "core/failure_ring.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_legacy.h"

namespace {

constexpr UCHAR DEFECT_PAGE = 1;

zone_entry* segments(ms_card* ms) { return static_cast<zone_entry*>(ms->zone_tbl); }

ULONG l2p_entries(ULONG s) { return ULONG(ms_seg_log_start[s + 1] - ms_seg_log_start[s]); }

bool write_protected(const card* card) { return (card->flags & CARD_WP) != 0; }

bool is_defect(const zone_entry* z, USHORT p)
{
    for (LONG i = 0; i < z->defect_cnt; i++)
        if (z->defect_list[i] == p)
            return true;
    return false;
}

// A block in use holds good pages of a good data block.
bool usable(const UCHAR* extra)
{
    return (extra[0] & MS_OW_BLOCK_GOOD) && (extra[1] & MS_MG_SYSTEM) &&
           (extra[0] & MS_OW_PAGE_GOOD) == MS_OW_PAGE_GOOD;
}

int build_failed(cr* cr, zone_entry* z)
{
    CR_FAIL(cr);
    zone_free_tables(z);
    return 1;
}

// Too few unused blocks: the card turns write protected and the caller hears of it.
int out_of_blocks(cr* cr, card* card, ULONG s)
{
    tav_trace(TAV_DBG_ERROR, "segment %d has too few unused blocks: card write protected\n", s);
    card_set_flag(card, CARD_WP);
    CR_FAIL(cr);
    return MS_BUILD_NO_FREE;
}

// Every physical block of the segment by its extra data: mapped, put into the ring, or
// passed over (defects, unreadable or bad blocks, boot blocks).
void scan_segment(cr* cr, card* card, ULONG s, bool last)
{
    ms_card* ms = ms_block(card);
    zone_entry* z = &segments(ms)[s];
    LONG defects_left = z->defect_cnt;
    const bool wp = write_protected(card);
    for (ULONG n = 0; n < MS_SEGMENT_BLOCKS; n++) {
        const USHORT p = USHORT(s * MS_SEGMENT_BLOCKS + n);
        if (defects_left > 0 && is_defect(z, p)) {
            defects_left--;
            continue;
        }
        UCHAR extra[MS_EXTRA_LEN];
        if (ms_read_extra_data(cr, card, p, 0, extra, sizeof(extra)) != 0) {
            tav_trace(TAV_DBG_MS, "read extra data fail\n");
            if (!wp)
                ms_set_bad_block(cr, card, p);
            continue;
        }
        USHORT logical = USHORT(extra[2] << 8 | extra[3]);
        if (last && !(extra[1] & MS_MG_TABLE) && !wp) {
            if (ms_erase_block(cr, card, p) != 0)
                continue;
            logical = ZONE_NO_BLOCK;
        }
        if (!usable(extra))
            continue;
        if (logical != ZONE_NO_BLOCK && logical >= ms_seg_log_start[s] && logical < ms_seg_log_start[s + 1]) {
            const ULONG i = logical - ms_seg_log_start[s];
            if (z->l2p_table[i] == ZONE_NO_BLOCK) {
                z->l2p_table[i] = p;
                continue;
            }
            UCHAR other[MS_EXTRA_LEN];
            if (ms_read_extra_data(cr, card, z->l2p_table[i], 0, other, sizeof(other)) == 0)
                ms_resolve_l2p_conflict(cr, card, p, i, UCHAR(extra[0] & MS_OW_UPDATE),
                                        UCHAR(other[0] & MS_OW_UPDATE));
            continue;
        }
        if (!wp && ms_erase_block(cr, card, p) != 0)
            continue;
        ms_set_unused_block(cr, card, p);
    }
}

} // namespace

zone_entry* ms_segment(ms_card* ms, ULONG segment)
{
    return ms->zone_tbl != nullptr && segment < ms->segment_cnt ? &segments(ms)[segment] : nullptr;
}

ULONG ms_segment_of(const ms_card* ms, ULONG logical)
{
    for (ULONG s = 0; s < ms->segment_cnt && s < MS_MAX_SEGMENTS; s++)
        if (logical < ms_seg_log_start[s + 1])
            return s;
    return MS_MAX_SEGMENTS;
}

// The defect list of the boot block's page 1. An entry beyond the card's segments is
// dropped; an eleventh entry for one segment does not fit its table, and the card is
// refused rather than used with a defective block taken for a good one.
int ms_comm_init_l2p_tbl(cr* cr, card* card)
{
    ms_card* ms = ms_block(card);
    ms->segment_cnt = ms->block_cnt / MS_SEGMENT_BLOCKS;
    tav_trace(TAV_DBG_MS, "ms_card->segment_cnt = %d\n", ms->segment_cnt);
    if (ms->segment_cnt == 0 || ms->segment_cnt > MS_MAX_SEGMENTS) {
        CR_FAIL(cr);
        return 1;
    }
    const ULONG bytes = ms->segment_cnt * sizeof(zone_entry);
    zone_entry* z = static_cast<zone_entry*>(tav_alloc_buffer(LONG(bytes)));
    if (z == nullptr) {
        CR_FAIL(cr);
        return 1;
    }
    RtlZeroMemory(z, bytes);
    auto fail = [&] {
        tav_free_pool(z);
        CR_FAIL(cr);
        return 1;
    };
    if (ms_comm_read_page(cr, card, ms->boot_block, DEFECT_PAGE) != 0)
        return fail();
    const ULONG entries = ms->segment_cnt * ZONE_DEFECTS + 1;
    for (ULONG i = 0; i < entries && 2 * i + 1 < 512; i++) {
        UCHAR hi = 0, lo = 0;
        if (ms_read_ppbuf(cr, &hi, 2 * i, 1) != 0 || ms_read_ppbuf(cr, &lo, 2 * i + 1, 1) != 0)
            return fail();
        const USHORT block = USHORT(hi << 8 | lo);
        if (block == ZONE_NO_BLOCK)
            break;
        const ULONG s = block / MS_SEGMENT_BLOCKS;
        if (s >= ms->segment_cnt)
            continue;
        if (z[s].defect_cnt >= LONG(ZONE_DEFECTS)) {
            tav_trace(TAV_DBG_ERROR, "more defective blocks in segment %d than its table holds\n", s);
            return fail();
        }
        z[s].defect_list[z[s].defect_cnt++] = block;
    }
    for (ULONG s = 0; s < ms->segment_cnt; s++) {
        z[s].built = 0;
        z[s].l2p_table = z[s].free_table = nullptr;
        z[s].set_index = z[s].get_index = z[s].unused_cnt = 0;
        tav_trace(TAV_DBG_MS, "defective block count of segment %d is %d\n", s, z[s].defect_cnt);
    }
    ms->zone_tbl = z;
    return 0;
}

int ms_comm_build_l2p_tbl(cr* cr, card* card, ULONG s)
{
    tav_trace(TAV_DBG_MS, "ms_build_l2p_tbl: %d\n", s);
    ms_card* ms = ms_block(card);
    if (ms->zone_tbl == nullptr && ms_comm_init_l2p_tbl(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    zone_entry* z = ms_segment(ms, s);
    if (z == nullptr) {
        CR_FAIL(cr);
        return 1;
    }
    if (z->built) {
        tav_trace(TAV_DBG_MS, "l2p table of segment %d has been built\n", s);
        return 0;
    }
    if (!zone_alloc_tables(z, l2p_entries(s), MS_RING_SIZE))
        return build_failed(cr, z);
    const bool last = s + 1 == ms->segment_cnt;
    const LONG threshold = last ? 2 : 1;
    scan_segment(cr, card, s, last);
    z->built = 1;
    tav_trace(TAV_DBG_MS, "unused block count: %d\n", z->unused_cnt);
    if (z->unused_cnt < threshold)
        return out_of_blocks(cr, card, s);
    if (write_protected(card))
        return 0;
    for (ULONG i = 0; i < l2p_entries(s); i++) {
        if (z->l2p_table[i] != ZONE_NO_BLOCK)
            continue;
        const USHORT n = ms_get_unused_block(cr, card, s);
        if (n == ZONE_NO_BLOCK)
            return out_of_blocks(cr, card, s);
        if (ms_init_page(cr, card, n, USHORT(ms_seg_log_start[s] + i), 0, 1) != 0)
            return build_failed(cr, z);
        z->l2p_table[i] = n;
        if (z->unused_cnt < threshold)
            return out_of_blocks(cr, card, s);
    }
    if (s == 0) {
        for (ULONG i = 0; i < l2p_entries(0); i++) {
            const USHORT old = z->l2p_table[i];
            if (old >= ms->boot_block)
                continue;
            tav_trace(TAV_DBG_MS, "Boot block is not the first normal block.\n");
            const USHORT n = ms_get_unused_block(cr, card, 0);
            if (n == ZONE_NO_BLOCK)
                return out_of_blocks(cr, card, 0);
            if (ms_copy_page(cr, card, old, n, USHORT(i), 0, UCHAR(ms->page_mask + 1)) != 0) {
                CR_FAIL(cr);
                return 1;
            }
            z->l2p_table[i] = n;
            if (ms_set_bad_block(cr, card, old) != 0) {
                CR_FAIL(cr);
                return 1;
            }
        }
    }
    tav_trace(TAV_DBG_MS, "-->\n");
    return 0;
}

// Equal update-status bits: the higher block wins (the later copy); different bits: the
// block whose bit is 0, the source of an update that did not finish, wins. The loser is
// erased and returned to the ring of its segment; a loser that cannot be erased stays out
// of the ring and the failure is reported.
int ms_resolve_l2p_conflict(cr* cr, card* card, USHORT p, ULONG index, UCHAR update_p, UCHAR update_m)
{
    ms_card* ms = ms_block(card);
    zone_entry* z = ms_segment(ms, p / MS_SEGMENT_BLOCKS);
    if (z == nullptr || z->l2p_table == nullptr) {
        CR_FAIL(cr);
        return 1;
    }
    const USHORT m = z->l2p_table[index];
    const bool p_wins = (update_p != 0) == (update_m != 0) ? p >= m : update_p == 0;
    const USHORT loser = p_wins ? m : p;
    if (p_wins)
        z->l2p_table[index] = p;
    if (!(card->flags & CARD_WP) && ms_erase_block(cr, card, loser) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return ms_set_unused_block(cr, card, loser);
}

USHORT ms_get_unused_block(cr*, card* card, ULONG s)
{
    zone_entry* z = ms_segment(ms_block(card), s);
    return z != nullptr ? zone_ring_take(z, MS_RING_SIZE) : ZONE_NO_BLOCK;
}

int ms_set_unused_block(cr* cr, card* card, USHORT block)
{
    zone_entry* z = ms_segment(ms_block(card), block / MS_SEGMENT_BLOCKS);
    if (z == nullptr || z->free_table == nullptr || !zone_ring_put(z, block, MS_RING_SIZE)) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

void ms_free_l2p_tbl(cr*, card* card)
{
    ms_card* ms = ms_block(card);
    zone_entry* z = segments(ms);
    if (z == nullptr)
        return;
    for (ULONG s = 0; s < ms->segment_cnt; s++)
        zone_free_tables(&z[s]);
    tav_free_pool(z);
    ms->zone_tbl = nullptr;
}
