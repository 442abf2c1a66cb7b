// kc31 and kc31a hardware set-up, the last step of every initialisation: command buffer,
// ASPM start state, PHY words, clocks, OCP, LED, pad drive, CLKREQ, interrupts, wake and
// aux power, LTR and the pull controls.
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

namespace {

// kc31 sets its PHY words on every IC version, kc31a on version 0 alone; a later kc31a returns
// success with nothing touched. kc31_reset_cr calls this only when asic_code is set.
int kc31_phy_setup(cr* cr)
{
    const cr_phy_values& p = cr->phy;
    if (!kc31_is_kc31a(cr)) {
        // force_clkreq_0 picks the r1e_l1ss_off word in place of r1e. A failed first step skips
        // word 0x19.
        if (chip_optimize_phy(cr, cr->option.force_clkreq_0 ? p.r1e_l1ss_off : p.r1e) != 0 || !chip_phy_ok(cr, 0x19, p.r19)) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
        tav_delay_ms(1);
        return chip_phy_ok(cr, 0x0A, 0x05C0) ? 0 : CR_FAIL_STEP;
    }
    if (cr->ic_version != 0)
        return 0;
    if (!chip_phy_ok(cr, 0x03, p.r03))
        return CR_FAIL_STEP;
    cr_wr_phy16(cr, 0x02, p.r02);
    cr_wr_phy16(cr, 0x1A, p.r1a);
    cr_wr_phy16(cr, 0x1D, p.r1d);
    cr_wr_phy16(cr, 0x1E, p.r1e);
    return 0;
}

// The wake register gets only bit 0 here, so its other bits survive. The unarmed aux values, 0x20
// for kc31a and 0x30 for kc31, are the ones aux_off writes at power-down.
void kc31_wake_setup(cr* cr)
{
    const kc31_regs& r = kc31_chip_regs(cr);
    const bool armed = chip_wake_armed(cr);
    cr_wr_reg(cr, r.wake, 0x01, armed ? 0x01 : 0x00);
    if (kc31_is_kc31a(cr))
        cr_wr_reg(cr, 0xFF78, 0x30, armed ? 0x30 : 0x20);
    else
        cr_wr_reg(cr, 0xFE56, 0xFF, armed ? 0x33 : 0x30);
}

// The SD pair matches kc31_sd_pull_ctl_disable, so the slot starts in its released state; on ASIC
// chips kc31_sd_init_power switches it to 0xAA and 0xE9 before the slot gets power.
void kc31_pull_ctl_default(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_SD_PULL_1, 0xFF, 0x55);
    cr_wr_reg(cr, KC31_REG_SD_PULL_2, 0xFF, 0xD5);
    cr_wr_reg(cr, KC31_REG_MS_PULL_1, 0xFF, 0x55);
    cr_wr_reg(cr, KC31_REG_MS_PULL_2, 0xFF, 0x15);
}

} // namespace

// LTR: enabled when the bridge has set the reader's LTR enable (Device Control 2 bit 10).
int kc31_ltr_setup(cr* cr)
{
    option& o = cr->option;
    const USHORT at = USHORT(cr->dev_pcie_cap + 0x28);
    UCHAR lo = 0, hi = 0;
    if (cr_rd_cfg8(cr, at, &lo) != 0 || cr_rd_cfg8(cr, USHORT(at + 1), &hi) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    // Two byte reads form the word: lo = 0x00 and hi = 0x04 give 0x0400, which has bit 10 set and
    // enables LTR.
    const USHORT devctl2 = USHORT(lo | hi << 8);
    TAV_TRACE(TAV_DBG_POWER, "LTR 0x%04x: 0x%04x\n", at, devctl2);
    if (!(devctl2 & 0x400)) {
        o.ltr_enabled = 0;
        return 0;
    }
    o.ltr_enabled = 1;
    TAV_TRACE(TAV_DBG_POWER, "Set active latency%#x\n", o.ltr_active_latency);
    o.ltr_active = 1;
    // A chip without its own latency hook, or without a pm_ops table, gets the core's routine.
    if (cr->pm_ops != nullptr && cr->pm_ops->set_ltr_latency != nullptr)
        cr->pm_ops->set_ltr_latency(cr, o.ltr_active_latency);
    else
        cr_comm_set_ltr_latency(cr, o.ltr_active_latency);
    return 0;
}

// Steps run in order and the first failing one ends the set-up with CR_FAIL_STEP; registers
// written before it keep their new values.
int kc31_reset_cr(cr* cr)
{
    option& o = cr->option;
    const bool kc31a = kc31_is_kc31a(cr);
    const kc31_regs& r = kc31_chip_regs(cr);

    cr_host_write(cr, HOST_CMD_ADDR, tr_pcie(cr->tr)->cmd_buf_pa);
    // The barrier keeps the command buffer address write ahead of the accesses that follow.
    KeMemoryBarrier();
    if (kc31a) {
        cr_wr_reg(cr, 0xFE8C, 0x0F, 0x0C);
        cr_update_phy16(cr, 0x01, 0xFFDF, 0);
    }
    // The ASPM start state: both ends off until the power ladder enables them.
    chip_init_aspm(cr, 0x00);
    if (cr->asic_code && kc31_phy_setup(cr) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    chip_eios_patch(cr);
    if (o.phy03_bit5_en)
        cr_update_phy16(cr, 0x03, 0xFFFF, 0x0020);
    cr_wr_reg(cr, 0xFE60, 0x03, 0x00);
    cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0x00);
    // kc31a is left out here; its slot power-up reaches cr_init_ocp through kc31_ocp_before_power
    // when ocp_en is set.
    if (!kc31a) {
        cr_init_ocp(cr);
        if (kc31_ic0(cr) && o.ocp_en)
            cr_clear_ocp_stat(cr);
    }
    chip_start_led(cr);
    if (chip_pad_drive(cr) != 0)
        return CR_FAIL_STEP;
    if (cr->asic_code) {
        cr_wr_reg(cr, 0xFC11, 0xFF, 0x50);
        cr_wr_reg(cr, 0xFC12, 0xFF, 0x12);
    }
    cr_wr_reg(cr, 0xFE5B, 0x16, 0x10);
    chip_clkreq_setup(cr);
    if (chip_device_aspm_start(cr) != 0 || chip_dma_setup(cr, USHORT(cr->dev_pcie_cap + 0x11)) != 0)
        return CR_FAIL_STEP;
    if (kc31a)
        cr_wr_reg(cr, 0xFE97, 0x10, 0x10);
    chip_enable_interrupts(cr);
    cr_check_card_in_init(cr);
    cr_wr_reg(cr, 0xFC14, 0x01, 0x00);
    // aux_off does nothing at power-down unless this is set.
    o.aux_pwr_exist = 1;
    TAV_TRACE(TAV_DBG_CHIP, "optioin->aux_pwr_exist = %d\n", o.aux_pwr_exist);
    kc31_wake_setup(cr);
    if (o.ltr_en && kc31_ltr_setup(cr) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, 0xFE4C, 0x03, o.obff_en ? 0x03 : 0x00);
    // Bit 4 is the power-down mark that arm_d3cold may set, so each initialisation clears it. The
    // mask spares bit 0, which kc31_wake_setup has just written to the same register.
    cr_wr_reg(cr, r.wake, 0x10, 0x00);
    if (cr->asic_code) {
        // The two-bit field passes through 0 before it ends at 1.
        cr_wr_reg(cr, 0xFE78, 0x03, 0x00);
        cr_wr_reg(cr, 0xFE78, 0x03, 0x01);
    } else {
        cr_wr_reg(cr, 0xFE78, 0x01, 0x01);
    }
    kc31_pull_ctl_default(cr);
    chip_extra_action_for_aspm(cr);
    return 0;
}
