// kc31 and kc31a: option defaults and the chip-context initialisation that runs at every
// start and after every power-up, plus the helpers that tell the two chips apart.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_init_context.h"
#include "kc31_chip.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

constexpr kc31_regs kc31_map = {0xFF44, 0xFF46, 0xFF47, 0xFF3C, 0xFF38, 0xFF39};
constexpr kc31_regs kc31a_map = {0xFF7C, 0xFF7E, 0xFF7F, 0xFF2C, 0xFF2E, 0xFF2F};

// Host register 0x1C bit 4 marks an FPGA board.
constexpr ULONG HOST_MISC_FPGA = 0x10;

// Defaults that both chips share.
void kc31_common_option_defaults(cr* cr)
{
    option& o = cr->option;
    o.dev_flags |= 0x656300;
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0xB3;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = 0x96;
    o.reg_0xfe76 = 0xFF;
    o.sdr_tx_tuning_en = 1;
    o.sd40_initial_retry_enable = 1;
    o.ltr_active_latency = 0x883C;
    o.ltr_idle_latency = 0x892C;
    o.ltr_l1off_latency = 0x9003;
    o.obff_en = 0;
    o.l1_ss_FE49_en = 0;
    o.phy03_bit5_en = 0;
    o.aux_clk_freq = 0;
    o.clkreq_bypass_short = 0;
    o.phy_optimize = 0;
    o.l1_snooze_delay = 1;
    o.sd40_ctl = 0x91821000;

    cr_phy_values& phy = cr->phy;
    phy.r00 = 0xBA43;
    phy.r01 = 0x713F;
    phy.r03 = 0xC152;
}

} // namespace

// The interrupts the chip raises: transfer done and failed, card changes, and the
// over-current interrupt with `ocp_en`; single-buffer DMA also needs the chunk interrupt.
// Taken at initialisation, after the registry copy, so OCPEnable and the DMA mode of the
// parameters are the ones that count.
ULONG kc31_int_enable(const option& o)
{
    ULONG v = o.ocp_en ? 0x37400000 : 0x37000000;
    if (o.adma_mode == 0)
        v |= 0x40000000;
    return v;
}

bool kc31_is_kc31a(const cr* cr) { return cr->device_id == ids::KC31A_DEVICE_ID; }

bool kc31_ic0(const cr* cr) { return !kc31_is_kc31a(cr) && cr->ic_version == 0; }

bool kc31_ocp_patch(const cr* cr) { return kc31_ic0(cr) && cr->option.ocp_en && (cr->option.patch_flags & 1); }

// kc32, kc53 and kc41a share kc31a's wake registers and its runtime-D3 scratch layout;
// kc41, kc42 and kc42a keep their copy in kc31's layout (their wake registers are their own).
const kc31_regs& kc31_chip_regs(const cr* cr)
{
    const USHORT id = cr->device_id;
    return id == ids::KC31_DEVICE_ID || id == ids::KC41_DEVICE_ID || id == ids::KC42_DEVICE_ID || id == ids::KC42A_DEVICE_ID
               ? kc31_map
               : kc31a_map;
}

int kc31_link_control(cr* cr, UCHAR mask, UCHAR value)
{
    const USHORT at = USHORT(cr->dev_pcie_cap + 0x10);
    UCHAR lc = 0;
    if (cr_rd_cfg8(cr, at, &lc) != 0 || cr_wr_cfg8(cr, at, UCHAR((lc & ~mask) | (value & mask))) != 0)
        return KC31_FAIL(cr);
    return 0;
}

void kc31_init_options(cr* cr)
{
    cr_init_generic_options(cr);
    kc31_common_option_defaults(cr);
    option& o = cr->option;
    o.ltr_l1off_snooze_sspwrgate = 0xAC;
    o.ltr_l1off_sspwrgate = 0xAF;
    o.sd_sdr50_default_tx_phase = 27;
    cr->ocp_glitch = 5;
    cr_phy_values& phy = cr->phy;
    phy.r02 = 0x041F;
    phy.r05 = 0x4600;
    phy.r19 = 0xFE6C;
    phy.r1d = 0x0824;
    phy.r1e = 0x78EB;
    phy.r1e_l1ss_off = 0x58EB;
}

void kc31a_init_options(cr* cr)
{
    // The bring-up sets retry_time_reduce from the parameters before the options; the
    // generic defaults start the block afresh, so it is taken first.
    const UCHAR reduce = cr->option.retry_time_reduce;
    cr_init_generic_options(cr);
    kc31_common_option_defaults(cr);
    option& o = cr->option;
    o.sd_400mA_ocp_thd = 2;
    o.sd_800mA_ocp_thd = 6;
    o.ltr_l1off_snooze_sspwrgate = 0x78;
    o.ltr_l1off_sspwrgate = 0x7F;
    o.sd_sdr50_default_tx_phase = 20;
    o.sd_sdr104_default_tx_phase = 20;
    o.sd_ddr50_default_tx_phase = 11;
    o.polling_oobs_en = 1;
    o.thermal_sensor_step3_time = 0;
    o.thermal_sensor_recovery_time = 360000;
    o.erase_timeout_default = 0;
    o.dev_aspm_mode = 2;
    if (reduce != 0)
        o.sd_capability = 0x8F00;
    cr->ocp_glitch = 15;
    cr_phy_values& phy = cr->phy;
    phy.r02 = 0x0A1F;
    phy.r1a = 0x2546;
    phy.r1d = 0x0004;
    phy.r1e = 0x5C7F;
}

int kc31_init(cr* cr)
{
    if (kc31_init_cr(cr) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "kc31_init_cr() Failed\n");
        return -5;
    }
    return 0;
}

int kc31_init_cr(cr* cr)
{
    TAV_TRACE(TAV_DBG_CHIP, "<--\n");
    TAV_TRACE(TAV_DBG_INFO, "VID: 0x%04x, PID: 0x%04x, SSVID: 0x%04x,SSDID: 0x%04x\n", cr->vendor_id, cr->device_id,
              cr->sub_vendor_id, cr->sub_id);
    option& o = cr->option;
    const kc31_regs& r = kc31_chip_regs(cr);
    cr->asic_code = (cr_host_read(cr, KC31_HOST_MISC) & HOST_MISC_FPGA) ? 0 : 1;
    UCHAR ver = 0;
    if (cr_rd_reg(cr, KC31_REG_IC_VERSION, &ver) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    TAV_TRACE(TAV_DBG_CHIP, "0xFE90: 0x%x\n", ver);
    cr->ic_version = UCHAR(ver & 0x0F);
    cr->dev_pcie_cap = cr_find_pcie_capability(cr);
    chip_init_context(cr, kc31_int_enable(o));
    if (o.thermal_sensor_en)
        thermal_sdr50_init(cr, KC31_REG_GPIO, KC31_GPIO_THERMAL);
    // kc31a keeps its OCP circuit powered down until a card needs it.
    if (kc31_is_kc31a(cr))
        chip_power_up_card_side(cr, KC31_REG_CHIP_PWR, 0x03, 0x02);
    else
        chip_power_up_card_side(cr, KC31_REG_CHIP_PWR, 0x01, 0x00);

    kc31_rtd3_config(cr, r.wake_cd);
    chip_init_oobs_l1ss(cr, kc31_is_kc31a(cr));

    if (kc31_init_from_hw(cr) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    if (o.ss_en == 2)
        o.ss_en = 0;
    if (o.dev_flags & DEV_FLAG_CLEAR_0xFE8D_BIT0_EN)
        cr_wr_reg(cr, 0xFE8D, 0x01, 0x00);
    cr_wr_reg(cr, 0xFE8F, 0xFF, 0x00);
    if (o.l1_ss_FE49_en)
        cr_wr_reg(cr, 0xFE49, 0xFF, 0xEE);
    if (o.reg_0xfe1c != 0) {
        cr_host_write(cr, KC31_HOST_MISC, cr_host_read(cr, KC31_HOST_MISC) | o.reg_0xfe1c);
        KeMemoryBarrier();
    }
    cr_wr_reg(cr, r.aux_clk, 0x10, o.aux_clk_freq ? 0x10 : 0x00);
    if (kc31_is_kc31a(cr)) {
        cr_wr_reg(cr, 0xFE59, 0x02, 0x02);
        cr_wr_reg(cr, 0xFE55, 0x04, 0x04);
        cr_wr_reg(cr, 0xFE71, 0x08, 0x08);
        cr_wr_reg(cr, 0xFE58, 0xFF, 0x11);
    }
    cr_print_option(cr);
    if (kc31_reset_cr(cr) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    TAV_TRACE(TAV_DBG_CHIP, "-->\n");
    return 0;
}
