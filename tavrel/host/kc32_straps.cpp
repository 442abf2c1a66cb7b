// kc32's straps: the settings the firmware or BIOS left in configuration dwords 0x724 and
// 0x814, decoded into the options and the card manager's mask and capability, and the
// autoload space the chip applies after each link-up.
#include "autoload.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

// Turns two packed configuration dwords into separate option fields. The entry method skips the
// decoding when hardware settings are off or the autoload strap is set; otherwise it decodes 0x724
// and then 0x814. Each path that succeeds ends with the autoload space written and its write
// enable closed. A capability word passes through both decoders as a local copy: the first edits
// the SD speed bits, the second edits the MMC bits and stores the result in the card manager, so
// their order matters.
constexpr ULONG CAP_SDR50 = 0x0200, CAP_DDR50 = 0x0400, CAP_SDR104 = 0x0800, CAP_DDR200 = 0x1000, CAP_MMC = 0x0007;
constexpr ULONG STRAP_USE_AUTOLOAD = 1u << 24; // 0x724: keep the option defaults

// A two-bit drive selection and the three pad bytes it stands for.
struct drive_row {
    UCHAR sel;
    UCHAR clk, cmd, dat;
};
// The raw strap value is the index, not the selection code: strap 2 yields sel 5 and strap 3
// yields sel 3.
constexpr drive_row drive_1v8[4] = {{1, 0x99, 0x99, 0x99}, {2, 0xB5, 0xB5, 0xB5}, {5, 0xE6, 0x7E, 0xFE}, {3, 0x6B, 0x6B, 0x6B}};
constexpr drive_row drive_3v3[4] = {{1, 0x13, 0x13, 0x13}, {2, 0x96, 0x96, 0x96}, {5, 0x7F, 0x7F, 0x7F}, {3, 0x96, 0x96, 0x96}};
constexpr UCHAR ssc_depth_a[4] = {5, 4, 3, 2};
constexpr UCHAR ssc_depth_b[4] = {6, 5, 4, 3};

// The header, relink time and subsystem identifiers, written with the configuration write
// enable open; it is closed again at the end of the straps step.
int kc32_auto_load(cr* cr)
{
    if (autoload_enable_cfg_write(cr) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, AUTOLOAD_VALID);
    autoload_write_relink(cr);
    autoload_write_subsystem_ids(cr);
    return 0;
}

// For the paths that need nothing done between writing the autoload space and closing the write
// enable.
int auto_load_closed(cr* cr) { return kc32_auto_load(cr) != 0 || autoload_close_cfg_write(cr) != 0 ? KC31_FAIL(cr) : 0; }

void set_cap(ULONG& cap, ULONG bit, bool on) { cap = on ? (cap | bit) : (cap & ~bit); }

// Clock fields: the all-ones value keeps the default.
void clock_field(ULONG& clock, ULONG v, ULONG all_ones, ULONG base, ULONG step)
{
    // With base 206 and step 3, v = 2 gives 206 - 6 = 200, while v = 7 is all ones and leaves
    // clock as it was.
    if (v != all_ones)
        clock = base - step * v;
}

void decode_724(cr* cr, ULONG s, ULONG* cap)
{
    option& o = cr->option;
    static constexpr UCHAR lun_modes[4] = {0xFF, 0xFF, 1, 0};
    // With bit 31 clear the mode is 0xFF whatever bit 30 holds; with it set, bit 30 picks 1 or 0.
    // decode_814 tests the same bit 31 for the card mask.
    o.lun_mode = lun_modes[s >> 30];
    o.dev_aspm_val = o.force_host_aspm_val = UCHAR((s >> 28) & 3);
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = o.force_host_aspm_val;
    const drive_row& d = drive_1v8[(s >> 26) & 3];
    o.sd30DriveSel1v8 = d.sel;
    o.sd30_clk_drive_sel_1v8 = d.clk;
    o.sd30_cmd_drive_sel_1v8 = d.cmd;
    o.sd30_dat_drive_sel_1v8 = d.dat;
    const ULONG hs = (s >> 22) & 3;
    if (hs != 3)
        o.asic_sd_hs_clk = o.asic_mmc_52m_clk = 98 - 4 * hs;
    set_cap(*cap, CAP_SDR50, s & (1u << 21));
    set_cap(*cap, CAP_DDR50, s & (1u << 20));
    set_cap(*cap, CAP_SDR104, s & (1u << 19));
    set_cap(*cap, CAP_DDR200, s & (1u << 18));
    clock_field(o.asic_sd_sdr104_clk, (s >> 13) & 7, 7, 206, 3);
    clock_field(o.asic_sd_sdr50_clk, (s >> 10) & 7, 7, 98, 2);
    clock_field(o.asic_sd_ddr50_clk, (s >> 8) & 3, 3, 98, 4);
    o.ssc_depth_sd_sdr104 = o.ssc_depth_sd_sdr50 = ssc_depth_a[(s >> 6) & 3];
    o.ssc_depth_sd_ddr50 = o.ssc_depth_sd_ddr200 = ssc_depth_a[(s >> 4) & 3];
    o.ssc_depth_sd_hs = o.ssc_depth_mmc_52m = ssc_depth_b[(s >> 2) & 3];
}

void decode_814(cr* cr, ULONG s, ULONG t, ULONG cap, ULONG l1ss)
{
    option& o = cr->option;
    o.rtd3_en = UCHAR((t >> 1) & 1);
    o.auto_delink_en = (t >> 7) & 1;
    o.led_always_on = UCHAR((t >> 3) & 1);
    const drive_row& d = drive_3v3[(t >> 5) & 3];
    o.sd30DriveSel3v3 = d.sel;
    o.sd30_clk_drive_sel_3v3 = d.clk;
    o.sd30_cmd_drive_sel_3v3 = d.cmd;
    o.sd30_dat_drive_sel_3v3 = d.dat;
    set_cap(cap, CAP_MMC, !(t & (1u << 4)));
    cm* m = cr->cm;
    // At most bit 0 of the mask survives, and only with bit 31 of 0x724 set: 0x05 becomes 0x01 or
    // 0x00.
    m->group.card_mask = UCHAR(cr->group.card_mask & ((s >> 31) & 1));
    // Straps cannot grant a mode beyond the chip's own capability, because a bit set in cap is
    // dropped here if cr->group lacks it.
    m->group.capability = cr->group.capability & cap;
    if (t & (1u << 14))
        o.dev_flags |= DEV_FLAG_SD_CD_WP_REVERSE_EN;
    // A set bit turns all three queue options on; a clear bit leaves them as they were.
    if (t & (1u << 20))
        o.cq_rand_enable = o.cq_seq_enable = o.cq_cache_enable = 1;
    o.force_clkreq_0 = (t & (1u << 18)) ? 0 : 1;
    // L1SS overrides strap bit 18, so this test has to come after the assignment above.
    if ((l1ss & 0x0F) != 0 || (o.dev_flags & DEV_FLAGS_L1SS))
        o.force_clkreq_0 = 0;
}

} // namespace

int kc32_init_from_hw(cr* cr)
{
    option& o = cr->option;
    if (!o.usingHwSetting)
        return auto_load_closed(cr);
    ULONG s = 0, t = 0;
    if (cr_rd_cfg32(cr, 0x724, &s) != 0)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "dw in 0x724: 0x%x\n", s);
    if (cr_rd_cfg32(cr, 0x814, &t) != 0)
        return KC31_FAIL(cr);
    // The other straps are ignored here, but L1SS in the device flags must still clear the forced
    // CLKREQ, since decode_814 does not run.
    if (s & STRAP_USE_AUTOLOAD) {
        if (o.dev_flags & DEV_FLAGS_L1SS)
            o.force_clkreq_0 = 0;
        return auto_load_closed(cr);
    }
    ULONG cap = cr->cm->group.capability;
    decode_724(cr, s, &cap);
    if (cr_rd_cfg32(cr, 0x814, &t) != 0)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_CHIP, "dw in 0x814: 0x%x\n", t);
    ULONG l1ss = 0;
    cr_rd_cfg32(cr, 0x160, &l1ss);
    decode_814(cr, s, t, cap, l1ss);
    // Called directly rather than through auto_load_closed, so that cr_patch_hw_setting runs while
    // the configuration write enable is still open.
    if (kc32_auto_load(cr) != 0)
        return KC31_FAIL(cr);
    cr_patch_hw_setting(cr);
    return autoload_close_cfg_write(cr) != 0 ? KC31_FAIL(cr) : 0;
}
