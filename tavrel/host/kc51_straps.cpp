// kc51: what the board straps (configuration dwords 0x724, "S1", and 0x814, "S2") set in
// the options: clocks, spread-spectrum depths, ASPM, LUN mode, the SD and MMC modes the
// card manager offers, command queueing, LED and auto delink, and the pad drive bytes.
// The straps only take away what the chip-set descriptor allows.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "kc31_chip.h"
#include "kc51_chip.h"

namespace {

constexpr ULONG STRAPS_INVALID = 1u << 24;
constexpr UCHAR depth_4321[] = {4, 3, 2, 1};
constexpr UCHAR depth_5432[] = {5, 4, 3, 2};
constexpr ULONG CAP_MMC = 0x7;
constexpr ULONG CAP_SD_MODE_FROM_S1_19 = 1u << 11; // S1 bits 19, 20, 21: capability bits 11, 10, 9

// Drive-strength codes 1, 2, 5, 3 (strap fields 0, 1, 2, 3): clock, command, data bytes.
struct drive_row {
    UCHAR v18[3];
    UCHAR v33[3];
};
constexpr drive_row drive_rows[] = {
    {{0x35, 0x33, 0x33}, {0x11, 0x11, 0x11}}, // code 1
    {{0x8A, 0x88, 0x88}, {0x22, 0x22, 0x22}}, // code 2
    {{0xBD, 0xBB, 0xBB}, {0x55, 0x55, 0x55}}, // code 5
    {{0x9B, 0x99, 0x99}, {0x33, 0x33, 0x33}}, // code 3 (and any other)
};

const drive_row& drive_of(ULONG field) { return drive_rows[field & 3]; }

} // namespace

int kc51_init_generic_options_from_hw(cr* cr)
{
    option& o = cr->option;
    ULONG s1 = 0;
    if (cr_rd_cfg32(cr, 0x724, &s1) != 0)
        return KC31_FAIL(cr);
    if (s1 & STRAPS_INVALID)
        return 0;

    const UCHAR aspm = UCHAR((s1 >> 28) & 3);
    o.dev_aspm_val = o.force_host_aspm_val = aspm;
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = aspm;
    const ULONG lun_field = s1 >> 30;
    o.lun_mode = lun_field == 0 ? 0xFF : 1;
    if (s1 & (1u << 25))
        o.cq_rand_enable = o.cq_seq_enable = o.cq_cache_enable = 1;
    const ULONG hs = (s1 >> 22) & 3;
    if (hs != 3)
        o.asic_sd_hs_clk = o.asic_mmc_52m_clk = 98 - 4 * hs;
    ULONG cap = o.sd_capability;
    for (int i = 0; i < 3; i++) {
        const ULONG bit = CAP_SD_MODE_FROM_S1_19 >> i;
        cap = (s1 & (1u << (19 + i))) ? (cap | bit) : (cap & ~bit);
    }
    if (s1 & (1u << 18))
        o.sd40_ctl |= 0x30;
    else
        o.sd40_ctl &= ~0x30u;
    const ULONG sdr104 = (s1 >> 13) & 7;
    if (sdr104 != 7)
        o.asic_sd_sdr104_clk = 206 - 3 * sdr104;
    const ULONG sdr50 = (s1 >> 10) & 7;
    if (sdr50 != 7)
        o.asic_sd_sdr50_clk = 98 - 2 * sdr50;
    const ULONG ddr50 = (s1 >> 8) & 3;
    if (ddr50 != 3)
        o.asic_sd_ddr50_clk = 96 - 4 * ddr50;
    const UCHAR e = UCHAR(s1);
    o.ssc_depth_sd_sdr104 = o.ssc_depth_sd_sdr50 = depth_4321[e >> 6];
    o.ssc_depth_sd_ddr50 = depth_4321[(e >> 4) & 3];
    o.ssc_depth_sd_hs = o.ssc_depth_mmc_52m = depth_5432[(e >> 2) & 3];

    ULONG s2 = 0;
    if (cr_rd_cfg32(cr, 0x814, &s2) != 0)
        return KC31_FAIL(cr);
    o.auto_delink_en = (s2 >> 7) & 1;
    cap = (s2 & 0x10) ? (cap & ~CAP_MMC) : (cap | CAP_MMC);
    o.led_always_on = (s2 >> 3) & 1;
    o.sd_capability = cap;
    // The strap field 0 takes the SD class out; the other classes stay as the descriptor
    // has them (the straps never add a class).
    ULONG mask = cr->group.card_mask;
    if (lun_field == 0)
        mask &= ~1u;
    cr->cm->group.card_mask = UCHAR(mask);
    cr->cm->group.capability = cap & cr->group.capability;
    return 0;
}

void kc51_drive_sel_from_strap(cr* cr)
{
    ULONG s1 = 0, s2 = 0;
    if (cr_rd_cfg32(cr, 0x724, &s1) != 0 || (s1 & STRAPS_INVALID) || cr_rd_cfg32(cr, 0x814, &s2) != 0)
        return;
    option& o = cr->option;
    const drive_row& v18 = drive_of(s1 >> 26);
    const drive_row& v33 = drive_of(s2 >> 5);
    o.sd30_clk_drive_sel_1v8 = v18.v18[0];
    o.sd30_cmd_drive_sel_1v8 = v18.v18[1];
    o.sd30_dat_drive_sel_1v8 = v18.v18[2];
    o.sd30_clk_drive_sel_3v3 = v33.v33[0];
    o.sd30_cmd_drive_sel_3v3 = v33.v33[1];
    o.sd30_dat_drive_sel_3v3 = v33.v33[2];
}
