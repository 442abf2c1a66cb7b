// kc32 and kc53: option defaults and the chip-context initialisation that runs at every
// start and after every power-up.
#include <ids/kc_chips.h>

#include "core/cr.h"
#include "core/cm.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"
#include "chip_init_context.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

// Defaults both chips share.
void kc32_common_option_defaults(cr* cr)
{
    option& o = cr->option;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = 0x96;
    o.reg_0xfe76 = 0xFB;
    o.sdr_tx_tuning_en = 1;
    o.ltr_active_latency = 0x883C;
    o.ltr_idle_latency = 0x892C;
    o.ltr_l1off_latency = 0x9003;
    o.ltr_l1off_sspwrgate = 0x7F;
    o.ltr_l1off_snooze_sspwrgate = 0x78;
    o.obff_en = 0;
    o.phy_optimize = 0;
    o.clkreq_bypass_short = 0;
    o.l1_ss_FE49_en = 0;
    o.adma3_enable = 1;
    o.l1_snooze_delay = 1;
    o.sd40_ctl = 0x91821000;
    o.sd_sdr50_default_tx_phase = 27;
    o.sd_ddr50_default_tx_phase = 11;
    o.polling_oobs_en = 1;
    o.thermal_sensor_step3_time = 0;
    o.thermal_sensor_recovery_time = 360000;
    // No erase time-out floor: the card's own figure holds (a card that gives none gets
    // the common default at the erase).
    o.erase_timeout_default = 0;
    o.fpgaSdr104 = 7;
    // The chips' MMC 4.x clock of 196 MHz is not the MMC high-speed clock: MMC cards keep
    // the common 98 (49 MHz on the card, as in DDR52), since 196 would put a 52 MHz card
    // at 98 MHz.
    o.asic_sd_sdr104_clk = 206;
    o.ssc_depth_sd_ddr200 = 4;
    o.ssc_depth_sd_sdr104 = 3;
    o.ssc_depth_sd_ddr50 = 4;
    o.ssc_depth_sd_sdr50 = 3;
    o.ssc_depth_sd_hs = 4;
    o.ssc_depth_mmc_52m = 4;
    o.ssc_depth_low_speed = 5;
    o.dev_aspm_mode = 2;
    o.ddr200_av12_ctl = 5;
    cr->ocp_glitch = 5;
    cr_phy_values& phy = cr->phy;
    phy.r00 = 0xBA43;
    phy.r01 = 0x713F;
    phy.r02 = 0x0A1F;
    phy.r03 = 0xC152;
    phy.r1a = 0x2546;
    phy.r1d = 0;
    phy.r1e = 0x5C7F;
}

// The interrupts the chip raises: transfer done and failed, card changes, the
// over-current interrupt with `ocp_en`; single-buffer DMA also needs the chunk interrupt.
ULONG kc32_int_enable(const option& o)
{
    ULONG v = 0x33000000;
    if (o.ocp_en)
        v |= 0x00400000;
    if (o.adma_mode == 0)
        v |= 0x40000000;
    return v;
}

// The DMA engine's set-up: 26-bit ADMA lengths when asked, and the parallel CMD13 of the
// command queue.
void dma_setup(cr* cr)
{
    const option& o = cr->option;
    cr_wr_reg(cr, 0xFE59, 0x02, 0x02);
    if (o.dma_len_ext_en)
        cr_wr_reg(cr, 0xFE55, 0x60, 0x60);
    else
        cr_wr_reg(cr, 0xFE55, 0x20, 0x20);
    cr_wr_reg(cr, 0xFE71, 0x08, 0x08);
    cr_wr_reg(cr, 0xFE58, 0xFF, 0x11);
    if (o.cq_parallel_enable)
        cr_wr_reg(cr, 0xFDBA, 0x01, 0x01);
}

// kc53's auxiliary 16 MHz clock follows the EA mode bit; a failed read fails the start.
int kc53_aux_clock(cr* cr)
{
    UCHAR mode = 0;
    if (cr_rd_reg(cr, KC53_REG_TEST_MODE, &mode) != 0)
        return KC31_FAIL(cr);
    if (mode & 0x20) {
        cr_wr_reg(cr, 0xFF7F, 0x20, 0x20);
        TAV_TRACE(TAV_DBG_CHIP, "When run EA mode, Aux 16M enable!\n");
    } else {
        cr_wr_reg(cr, 0xFF7F, 0x20, 0x00);
    }
    cr_wr_reg(cr, 0xFF7F, 0x40, 0x00);
    return 0;
}

} // namespace

bool kc32_is_kc53(const cr* cr) { return cr->device_id == ids::KC53_DEVICE_ID; }

int kc32_link_control(cr* cr, UCHAR mask, UCHAR value) { return kc31_link_control(cr, mask, value); }

void kc32_init_options(cr* cr)
{
    cr_init_generic_options(cr);
    kc32_common_option_defaults(cr);
    option& o = cr->option;
    o.dev_flags |= 0x10276300;
    o.sd_capability |= 0x1000;
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0x6B;
    o.phy03_bit5_en = 0;
    o.aux_clk_freq = 0;
    o.sd_ddr200_default_tx_phase = 14;
    o.sd_ddr200_default_rx_phase = 4;
    o.sd_sdr104_default_tx_phase = 28;
    o.sdCtrl = 0x1059;
    o.sd_800mA_ocp_thd = 0x60;
    o.card_spt_map = 1;
    o.asic_sd_ddr200_clk = 400;
    o.dv3318_1v8_val = 2;
    o.ddr200_tx_sft = 6;
    o.ddr200_rx_sft = 1;
    o.fifo_rst_en = 1;
    o.reg_0xfda8 = 0xA2;
    o.reg_0xfda6 = 0x80;
    o.reg_0xfdbc = 0x0F;
    cr->phy.r07 = 0x8F40;
}

void kc53_init_options(cr* cr)
{
    cr_init_generic_options(cr);
    kc32_common_option_defaults(cr);
    option& o = cr->option;
    o.dev_flags |= 0x00276300;
    o.sd_capability = (o.sd_capability & ~0x7u) | 0x1000;
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0xB3;
    o.sd_ddr200_default_tx_phase = 28;
    o.sd_ddr200_default_rx_phase = 2;
    o.sd_800mA_ocp_thd = 0xA0;
    o.force_clkreq_0 = 0;
    o.asic_sd_ddr200_clk = 360;
    o.ddr200_tx_sft = 1;
    o.reg_0xfda8 = 0xC0;
    o.reg_0xfe1c = 1;
    o.pre_nvme_bier_clr = 0;
    o.express_wp_ignore = o.rtd3_skip_ff7f_b6 = o.smbus_en = o.express_relink_fixed = 0;
    cr->phy.r06 = 0xFA34;
    // The production revision 3 has its own DDR200 set-up; a context whose transport is
    // not there yet (the parameter loader's defaults) keeps the general values.
    UCHAR ver = 0;
    if (cr->tr != nullptr && cr_rd_reg(cr, KC32_REG_IC_VERSION, &ver) == 0 && ver == 3) {
        o.sdCtrl = 0x59;
        o.sd_ddr200_default_tx_phase = 14;
        o.sd_ddr200_default_rx_phase = 4;
        o.fifo_rst_en = 1;
        o.reg_0xfda8 = 0xA2;
        o.ddr200_tx_sft = 0x1F;
    }
}

int kc32_init(cr* cr)
{
    if (kc32_init_cr(cr) != 0) {
        if (kc32_is_kc53(cr))
            TAV_TRACE(TAV_DBG_ERROR, "Init kc53 Failed\n");
        else
            TAV_TRACE(TAV_DBG_ERROR, "Init kc32 Failed\n");
        return -5;
    }
    return 0;
}

int kc32_init_cr(cr* cr)
{
    const bool kc53 = kc32_is_kc53(cr);
    option& o = cr->option;
    if (kc53)
        cr_wr_reg(cr, 0xFF55, 0x02, 0x00);
    TAV_TRACE(TAV_DBG_INFO, "VID: 0x%04x, PID: 0x%04x, SSVID: 0x%04x,SSDID: 0x%04x\n", cr->vendor_id, cr->device_id,
              cr->sub_vendor_id, cr->sub_id);
    UCHAR ver = 0;
    if (cr_rd_reg(cr, KC32_REG_IC_VERSION, &ver) != 0)
        return KC31_FAIL(cr);
    cr->asic_code = (ver & 0x10) ? 0 : 1;
    TAV_TRACE(TAV_DBG_CHIP, "0xFE90: 0x%x\n", ver);
    cr->ic_version = UCHAR(ver & 0x0F);
    if (!kc53) {
        if (cr->ic_version == 0) {
            TAV_TRACE(TAV_DBG_CHIP, "KC32 VerA RREF set up to 3'b101\n");
            cr_wr_reg(cr, 0xFF75, 0x07, 0x05);
        }
        cr_wr_reg(cr, KC32_REG_CARD_SUPPLY, 0xC0, 0x80);
    }
    cr->dev_pcie_cap = cr_find_pcie_capability(cr);
    cr->adma3_allowed = cr_adma3_permitted(o);
    chip_init_context(cr, kc32_int_enable(o));
    if (o.thermal_sensor_en)
        thermal_sdr50_init(cr, KC32_REG_GPIO, KC32_GPIO_THERMAL);
    chip_power_up_card_side(cr, kc53 ? KC53_REG_CHIP_PWR : KC32_REG_CHIP_PWR, 0x01, 0x00);
    kc31_rtd3_config(cr, KC32_REG_WAKE_CD);
    chip_init_oobs_l1ss(cr, true);

    if ((kc53 ? kc53_init_from_hw(cr) : kc32_init_from_hw(cr)) != 0)
        return KC31_FAIL(cr);
    if (kc53) {
        cr_wr_reg(cr, 0xFF78, 0x03, 0x00);
        TAV_TRACE(TAV_DBG_CHIP, "Power off efuse!\n");
    }
    if (o.dev_flags & DEV_FLAG_CLEAR_0xFE8D_BIT0_EN)
        cr_wr_reg(cr, 0xFE8D, 0x01, 0x00);
    cr_wr_reg(cr, 0xFE8F, 0xFF, 0x00);
    if (o.l1_ss_FE49_en)
        cr_wr_reg(cr, 0xFE49, 0xFF, 0xEE);
    if (o.reg_0xfe1c != 0 && (!kc53 || cr->ic_version >= 2)) {
        cr_host_write(cr, KC32_HOST_MISC, cr_host_read(cr, KC32_HOST_MISC) | o.reg_0xfe1c);
        KeMemoryBarrier();
    }
    if (kc53 && kc53_aux_clock(cr) != 0)
        return CR_FAIL_STEP;
    dma_setup(cr);
    cr_print_option(cr);
    if (kc32_reset_cr(cr) != 0)
        return KC31_FAIL(cr);
    return 0;
}
