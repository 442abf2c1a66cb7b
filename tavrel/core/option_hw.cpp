// Options refined from the chip's strap dwords (configuration dwords 0x724 and 0x814).
#include "cm.h"
#include "cr.h"
#include "cr_regs.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

namespace {

const UCHAR depth_4321[] = {4, 3, 2, 1};
const UCHAR depth_5432[] = {5, 4, 3, 2};
const UCHAR lun_mode_of[] = {0xFF, 2, 1, 0};
const UCHAR card_mask_of[] = {0, 2, 1, 3};

} // namespace

int cr_init_generic_options_from_hw(cr* cr)
{
    option& o = cr->option;
    ULONG d = 0;
    if (cr_rd_cfg32(cr, 0x724, &d) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    if (d & (1u << 24))
        return 0;

    const UCHAR aspm = UCHAR((d >> 28) & 3);
    o.dev_aspm_val = aspm;
    o.force_host_aspm_val = aspm;
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = aspm;
    o.lun_mode = lun_mode_of[d >> 30];
    o.card_drive_sel = UCHAR((o.card_drive_sel & ~0x40) | (((d >> 25) & 1) << 6));

    ULONG cap = o.sd_capability;
    const UCHAR b = UCHAR(d >> 16);
    if ((b & 0xC0) != 0xC0)
        o.asic_sd_hs_clk = o.asic_mmc_52m_clk = 98 - 4 * (b >> 6);
    const ULONG cap_bits[] = {1u << 9, 1u << 10, 1u << 11}; // from b bits 5, 4, 3
    for (int i = 0; i < 3; i++)
        cap = (b & (0x20 >> i)) ? (cap | cap_bits[i]) : (cap & ~cap_bits[i]);
    if ((b & 7) != 7)
        o.asic_ms_hg_clk = 2 * (59 - (b & 7));

    const UCHAR c = UCHAR(d >> 8);
    if ((c & 0xE0) != 0xE0)
        o.asic_sd_sdr104_clk = 206 - 3 * (c >> 5);
    if ((c & 0x1C) != 0x1C)
        o.asic_sd_sdr50_clk = 2 * (49 - ((c >> 2) & 7));
    if ((c & 3) != 3)
        o.asic_sd_ddr50_clk = 4 * (24 - (c & 3));

    const UCHAR e = UCHAR(d);
    o.ssc_depth_sd_sdr104 = o.ssc_depth_sd_sdr50 = depth_4321[e >> 6];
    o.ssc_depth_sd_ddr50 = depth_4321[(e >> 4) & 3];
    o.ssc_depth_sd_hs = o.ssc_depth_mmc_52m = depth_5432[(e >> 2) & 3];
    o.ssc_depth_ms_hg = depth_5432[e & 3];

    ULONG s = 0;
    if (cr_rd_cfg32(cr, 0x814, &s) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    const UCHAR f = UCHAR(s);
    o.auto_delink_en = (f >> 7) & 1;
    cap = (f & 0x10) ? (cap & ~7u) : (cap | 7u);
    o.led_always_on = (f >> 3) & 1;

    o.sd_capability = cap;
    cr->cm->group.card_mask = UCHAR(card_mask_of[d >> 30] & cr->group.card_mask);
    cr->cm->group.capability = cap & cr->group.capability;
    return 0;
}

// Bit 8 of 0x814 says the board wants auto delink where Windows 7 ran (no runtime D3).
// Runtime D3 and auto delink exclude each other: runtime D3 stays only where the system
// can do it (Windows 8 or later with D3cold support), else auto delink takes its place.
// A strap dword that cannot be read leaves both options as they are.
void cr_patch_hw_setting(cr* cr)
{
    TAV_TRACE(TAV_DBG_ENTRY, "-> %s\n", __func__);
    if (cr == nullptr || cr->fdx == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Invalid input parameter \n");
        return;
    }
    option& o = cr->option;
    TAV_TRACE(TAV_DBG_INFO, "Before patch option->rtd3_en=%d, option->auto_delink_en=%d \n", o.rtd3_en,
              o.auto_delink_en);
    ULONG d = 0;
    if (cr_rd_cfg32(cr, 0x814, &d) != 0) {
        CR_FAIL(cr);
        return;
    }
    TAV_TRACE(TAV_DBG_INFO, "dw in 0x814: 0x%x \n", d);
    const bool win7_delink = (d & (1u << 8)) != 0;
    TAV_TRACE(TAV_DBG_INFO, "rtd3_en=%d, delink_win7_en=%d, delink_en=%d \n", o.rtd3_en, win7_delink ? 1 : 0,
              o.auto_delink_en);
    if (win7_delink && o.auto_delink_en == 1) {
        o.rtd3_en = 0;
        o.auto_delink_en = 0;
    }
    if (o.rtd3_en == 1 && (win7_delink ? o.auto_delink_en == 0 : o.auto_delink_en == 1)) {
        const bool rtd3_possible = cr->fdx->OsLevel <= 2 && cr->fdx->D3ColdSupported;
        o.rtd3_en = rtd3_possible ? 1 : 0;
        o.auto_delink_en = rtd3_possible ? 0 : 1;
    }
    TAV_TRACE(TAV_DBG_INFO, "After patch option->rtd3_en=%d, option->auto_delink_en=%d \n", o.rtd3_en,
              o.auto_delink_en);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s\n", __func__);
}
