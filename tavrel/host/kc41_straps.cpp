// kc41 family: what the board straps (configuration dwords 0x724 and 0x814) set in the
// options: pad drive strengths, runtime D3, the UHS-II capability, card-detect polarity,
// command queueing on kc42a and CLKREQ.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "kc31_chip.h"
#include "kc41_chip.h"

namespace {

constexpr ULONG STRAPS_INVALID = 1u << 24;
constexpr ULONG CAP_UHS2 = 1u << 15;

// Boards of one system maker (kc41 only) whose 1.8 V and 3.3 V straps mean other drive
// strengths: the maker's subsystem vendor and four board identifiers, two of them
// consecutive.
constexpr USHORT ALT_SUB_VENDOR = 0x7A41;
constexpr USHORT ALT_SUB_IDS[] = {0x4101, 0x4102, 0x4110, 0x4120};

bool alt_board(const cr* cr)
{
    if (!kc41_is(cr, kc41_chip::kc41) || cr->sub_vendor_id != ALT_SUB_VENDOR)
        return false;
    for (USHORT id : ALT_SUB_IDS)
        if (cr->sub_id == id)
            return true;
    return false;
}

struct drive_pair {
    UCHAR clk_cmd, dat;
};

// Index: the strap code after {0 -> 1, 1 -> 2, 2 -> 5, 3 -> 3}, as 0..3 for codes 1, 2, 3, 5.
constexpr drive_pair drive_1v8[2][4] = {
    {{0xC4, 0xC4}, {0x3C, 0x3C}, {0xB3, 0xB3}, {0xFE, 0xFE}},
    {{0x3C, 0x3C}, {0xB3, 0xB3}, {0xC4, 0xC4}, {0xFE, 0xFE}},
};
constexpr drive_pair drive_3v3[3][4] = {
    {{0x11, 0x18}, {0x55, 0x5C}, {0x96, 0x96}, {0xFF, 0xFF}}, // kc41, kc41a, kc42a
    {{0x11, 0x18}, {0x55, 0x5C}, {0x94, 0x94}, {0xFF, 0xFF}}, // kc42
    {{0x11, 0x18}, {0x55, 0x5C}, {0x99, 0x92}, {0x99, 0x92}}, // the alternative boards
};

// A 2-bit strap field to its row: fields 0, 1, 2, 3 stand for codes 1, 2, 5, 3.
ULONG strap_row(ULONG field)
{
    constexpr ULONG rows[] = {0, 1, 3, 2};
    return rows[field & 3];
}

void drive_sel_from_strap(cr* cr, ULONG s724, ULONG s814)
{
    option& o = cr->option;
    const bool alt = alt_board(cr);
    const drive_pair& v18 = drive_1v8[alt ? 1 : 0][strap_row(s724 >> 26)];
    const drive_pair& v33 = drive_3v3[alt ? 2 : kc41_is(cr, kc41_chip::kc42) ? 1 : 0][strap_row(s814 >> 5)];
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = v18.clk_cmd;
    o.sd30_dat_drive_sel_1v8 = v18.dat;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = v33.clk_cmd;
    o.sd30_dat_drive_sel_3v3 = v33.dat;
}

} // namespace

void kc41_uhs2_capability(cr* cr, ULONG s814)
{
    ULONG cap = cr->cm->group.capability;
    ULONG mask = cr->cm->group.card_mask;
    if (s814 & 0x01) {
        cap |= CAP_UHS2;
        mask |= 0x01;
    } else {
        cap &= ~CAP_UHS2;
        if (cap == 0)
            mask &= ~1u;
    }
    cr_set_capability(cr, cap);
    cr_set_card_mask(cr, mask);
}

int kc41_init_from_hw(cr* cr)
{
    option& o = cr->option;
    const bool kc41_ic0 = kc41_is(cr, kc41_chip::kc41) && cr->ic_version == 0;
    if (kc41_ic0)
        o.dev_flags &= ~DEV_FLAG_LTR_L1SS_PWR_GATE_EN;
    if (!o.usingHwSetting)
        return 0;
    ULONG s724 = 0;
    cr_rd_cfg32(cr, 0x724, &s724);
    if (!(s724 & STRAPS_INVALID)) {
        cr_init_generic_options_from_hw(cr);
        ULONG s814 = 0;
        cr_rd_cfg32(cr, 0x814, &s814);
        drive_sel_from_strap(cr, s724, s814);
        o.rtd3_en = (s814 & 0x04) ? 1 : 0;
        if (!(o.dev_flags & DEV_FLAG_IGNORE_BIOS_GUID_SD40_CAP_EN))
            kc41_uhs2_capability(cr, s814);
        if (s814 & (1u << 14))
            o.dev_flags |= DEV_FLAG_SD_CD_WP_REVERSE_EN;
        if (s814 & (1u << 21))
            o.sd40_ctl |= 0x400;
        if (kc41_is(cr, kc41_chip::kc42a) && (s814 & (1u << 20)))
            o.cq_rand_enable = o.cq_seq_enable = o.cq_cache_enable = 1;
        if (kc41_is_a_variant(cr))
            o.force_clkreq_0 = (s814 & (1u << 18)) ? 0 : 1;
    }
    if (!kc41_ic0 && (o.dev_flags & DEV_FLAGS_L1SS))
        o.force_clkreq_0 = 0;
    return 0;
}
