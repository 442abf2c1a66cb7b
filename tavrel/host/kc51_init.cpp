// kc51: the chip-context initialisation that runs at every start and after every
// power-up, the L1 substate / LTR state read from configuration space and the root-port
// delink check.
#include "core/cards/sd40.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "autoload.h"
#include "card_priorities.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"
#include "oobs_l1ss.h"
#include "thermal_sdr50.h"

namespace {

constexpr USHORT KC51_CFG_L1SS_CTL1 = 0x178;
constexpr UCHAR PHY_RANGE_A_CTL = 0x44; // bank 0x4000: bit 15 set on IC version 0 at start
// The runtime-D3 marker: set by every initialisation; found set, the chip kept its aux
// power through runtime D3 and the configuration bytes saved before it go back.
void rtd3_config(cr* cr)
{
    UCHAR marker = 0;
    cr_rd_reg(cr, KC51_REG_RTD3_MARKER, &marker);
    cr_wr_reg(cr, KC51_REG_RTD3_MARKER, 0x01, 0x01);
    if (marker & 0x01)
        kc51_load_cfg_from_reg(cr);
    else
        kc51_store_cfg_to_reg(cr);
    const bool entering = tav_test_bit(PM_EVENT_RTD3, &cr->pm_event) != 0;
    if (entering && (cr->option.dev_flags & DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN))
        kc51_store_cfg_from_reg_4_RTD3(cr);
    if (!entering)
        cr_wr_reg(cr, KC51_REG_POWER_SAVING, 0xF0, 0xF0);
}

} // namespace

void kc51_thermal_input(const cr* cr, USHORT* reg, UCHAR* bit)
{
    *reg = kc51_ic0(cr) ? KC51_REG_GPIO : KC51_REG_GPIO_THERMAL;
    *bit = kc51_ic0(cr) ? KC51_GPIO_THERMAL_IC0 : KC51_GPIO_THERMAL;
}

int kc51_init(cr* cr)
{
    if (kc51_init_cr(cr) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Init kc51 Failed\n");
        return -5;
    }
    return 0;
}

int kc51_init_cr(cr* cr)
{
    option& o = cr->option;
    TAV_TRACE(TAV_DBG_INFO, "VID: 0x%04x, PID: 0x%04x, SSVID: 0x%04x,SSDID: 0x%04x\n", cr->vendor_id, cr->device_id,
              cr->sub_vendor_id, cr->sub_id);
    kc41_get_ic_version(cr);
    kc41_pcie_setup(cr);
    cr->adma3_allowed = o.adma3_enable;
    chip_init_aspm(cr, 0x00);
    if (!o.host_cfg_disable)
        kc42a_update_max_payload(cr);
    if (cr->asic_code) {
        cr_wr_reg(cr, 0xFF7F, 0xFF, 0x8A);
        if (kc51_ic0(cr))
            kc51_update_phy16(cr, KC51_PHY_BANK_D, PHY_RANGE_A_CTL, 0x8000, 0x8000);
    }
    cr_set_stat(cr, TAVX_STAT_INIT);
    o.auto_delink_allowed = 1;
    cr->sdio_flags = 0;
    cr->sdio_switched = 0;
    o.ltr_enabled = 0;
    o.ltr_active = 0;
    cr->int_enable = kc41_int_enable(o);
    if (o.thermal_sensor_en) {
        USHORT reg = 0;
        UCHAR bit = 0;
        kc51_thermal_input(cr, &reg, &bit);
        thermal_seed(cr, reg, bit);
    }
    chip_check_card_priorities(o);

    cr_wr_reg(cr, KC51_REG_CHIP_PWR, 0x01, 0x00);
    tav_stall_us(200);
    cr_wr_reg(cr, KC31_REG_CLK_DIV, 0x7F, 0x07);
    cr_wr_reg(cr, 0xFC0F, 0xFF, 0x5D);
    rtd3_config(cr);
    cr_wr_reg(cr, 0xFEC4, 0xFF, 0x19);
    cr_wr_reg(cr, 0xFEC7, 0xFF, 0xFF);
    kc51_init_from_cfg(cr);
    kc51_init_from_hw(cr);
    kc51_save_content_to_autoload_space(cr);
    cr_wr_reg(cr, 0xFE55, o.dma_len_ext_en ? 0x60 : 0x20, o.dma_len_ext_en ? 0x60 : 0x20);
    if (o.ss_en == 2)
        o.ss_en = 0;
    if (kc51_init_hw(cr) != 0)
        return KC31_FAIL(cr);
    if (o.sd40_ctl & SD40_CTL_PHY_TEST)
        kc51_sd40_phy_test(cr);
    if (o.sd_d3_cd_en)
        cr_enable_sd_d3_cd(cr);
    // The vendor configuration writes are done: their enable, opened for the autoload
    // space, does not stay open for whatever writes configuration space next.
    autoload_close_cfg_write(cr);
    cr_wr_reg(cr, KC51_REG_EFUSE_PWR, 0x03, 0x00);
    TAV_TRACE(TAV_DBG_CHIP, "Power off efuse!\n");
    TAV_TRACE(TAV_DBG_CHIP, "Init down!\n");
    cr_print_option(cr);
    return 0;
}

int kc51_init_from_cfg(cr* cr)
{
    option& o = cr->option;
    ULONG l1ss = 0;
    cr_rd_cfg32(cr, KC51_CFG_L1SS_CTL1, &l1ss);
    if (l1ss & 0x0F)
        o.force_clkreq_0 = 0;
    chip_init_oobs_l1ss(cr, true, KC51_CFG_L1SS_CTL1);
    kc51_pwr_saving_setting(cr);
    if (!o.ltr_en)
        return 0;
    return kc31_ltr_setup(cr);
}

// The straps, only with usingHwSetting. (The root-port delink check that precedes them has
// an option no setting can turn on, so it is not part of this driver.)
int kc51_init_from_hw(cr* cr)
{
    option& o = cr->option;
    if (!o.usingHwSetting)
        return 0;
    // A strap dword that cannot be read is no strap: nothing is taken from it.
    ULONG s1 = 0, s2 = 0;
    if (cr_rd_cfg32(cr, 0x724, &s1) != 0 || (s1 & (1u << 24)))
        return 0;
    kc51_init_generic_options_from_hw(cr);
    kc51_drive_sel_from_strap(cr);
    if (cr_rd_cfg32(cr, 0x814, &s2) != 0)
        return 0;
    o.rtd3_en = (s2 & 0x04) ? 1 : 0;
    if (!(o.dev_flags & DEV_FLAG_IGNORE_BIOS_GUID_SD40_CAP_EN))
        kc41_uhs2_capability(cr, s2);
    if (s2 & (1u << 14))
        o.dev_flags |= DEV_FLAG_SD_CD_WP_REVERSE_EN;
    o.force_clkreq_0 = (s2 & (1u << 18)) ? 0 : 1;
    if (o.dev_flags & DEV_FLAGS_L1SS)
        o.force_clkreq_0 = 0;
    o.sd40_rc_emp_lv_sel = o.sd40_rd_emp_lv_sel = UCHAR((s2 >> 19) & 3);
    return 0;
}
