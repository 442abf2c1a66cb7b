// kc32 and kc53 hardware set-up, the last step of every initialisation: command buffer,
// PHY trims, ASPM start state, OCP, LED, pad drive, SSC, CLKREQ, LTR, interrupts, wake
// and aux power, pull controls, and the card side left powered down until a card needs it.
#include "core/cards/sd_protocol.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

int phy_setup(cr* cr)
{
    const bool kc53 = kc32_is_kc53(cr);
    if (kc53 && cr->asic_code && cr->ic_version <= 1 && cr_wr_phy16(cr, 0x1D, cr->phy.r1d) != 0)
        return KC31_FAIL(cr);
    if (cr_wr_phy16(cr, kc53 ? 0x06 : 0x07, kc53 ? cr->phy.r06 : cr->phy.r07) != 0)
        return KC31_FAIL(cr);
    return 0;
}

void wake_setup(cr* cr)
{
    const bool armed = chip_wake_armed(cr);
    cr_wr_reg(cr, KC32_REG_WAKE, 0x01, armed ? 0x01 : 0x00);
    cr_wr_reg(cr, 0xFF78, 0x30, armed ? 0x30 : 0x20);
}

// kc53: a link failure flag left from an Express card that is gone.
void kc53_clear_link_fail(cr* cr)
{
    const int present = cr->ops->detect_card != nullptr ? cr->ops->detect_card(cr, CARD_CLASS_SD)
                                                        : cr_common_detect_card(cr, CARD_CLASS_SD);
    if (!present) {
        cr_wr_reg(cr, KC53_REG_FW_STATUS, 0x80, 0x00);
        TAV_TRACE(TAV_DBG_CHIP, "Clear express_link_fail flag.\n");
    }
}

} // namespace

int kc32_reset_cr(cr* cr)
{
    option& o = cr->option;
    const bool kc53 = kc32_is_kc53(cr);
    cr_host_write(cr, HOST_CMD_ADDR, tr_pcie(cr->tr)->cmd_buf_pa);
    KeMemoryBarrier();
    cr_wr_reg(cr, 0xFE8C, 0x0F, 0x0C);
    if (cr->asic_code)
        cr_update_phy16(cr, 0x01, 0xFFDF, 0);
    // The ASPM start state; on the FPGA the force control keeps bit 7 set.
    chip_init_aspm(cr, cr->asic_code ? 0x00 : 0x80);
    if (phy_setup(cr) != 0)
        return CR_FAIL_STEP;
    chip_eios_patch(cr);
    cr_wr_reg(cr, 0xFE60, 0x03, 0x00);
    cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0x00);
    cr_init_ocp(cr);
    chip_start_led(cr);
    if (chip_pad_drive(cr) != 0)
        return CR_FAIL_STEP;
    if (cr->asic_code) {
        cr_wr_reg(cr, KC32_REG_SSC_CTL1, 0xFF, 0x40);
        if (o.sscEnable) {
            cr_wr_reg(cr, KC32_REG_SSC_CTL2, 0xFF, 0x03);
            TAV_TRACE(TAV_DBG_CHIP, "Enable SSC CLK\n");
        } else {
            cr_wr_reg(cr, KC32_REG_SSC_CTL2, 0xFF, 0x00);
            TAV_TRACE(TAV_DBG_CHIP, "Disable SSC CLK\n");
        }
    }
    cr_wr_reg(cr, 0xFE5B, 0x16, 0x10);
    chip_clkreq_setup(cr);
    if (chip_device_aspm_start(cr) != 0 || chip_dma_setup(cr, 0x81) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, 0xFE97, 0x10, 0x10);
    chip_enable_interrupts(cr);
    cr_check_card_in_init(cr);
    if (kc53)
        kc53_clear_link_fail(cr);
    o.aux_pwr_exist = 1;
    TAV_TRACE(TAV_DBG_CHIP, "optioin->aux_pwr_exist = %d\n", o.aux_pwr_exist);
    wake_setup(cr);
    if (o.ltr_en && kc31_ltr_setup(cr) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, 0xFE4C, 0x03, o.obff_en ? 0x03 : 0x00);
    cr_wr_reg(cr, KC32_REG_WAKE, 0x10, 0x00);
    if (kc53)
        cr_wr_reg(cr, 0xFF5F, 0x20, 0x00);
    cr_wr_reg(cr, KC32_REG_SD_PULL_1, 0xFF, 0x55);
    cr_wr_reg(cr, KC32_REG_SD_PULL_2, 0xFF, 0xD5);
    chip_extra_action_for_aspm(cr);
    if ((cr->asic_code || kc53) && kc32_force_power_down(cr, 1) != 0)
        return KC31_FAIL(cr);
    return 0;
}
