// The power-down sequence the kc31, kc32 and kc41 families share (chip_power_down.h).
#include "chip_power_down.h"

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_power_cycle.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT REG_HOST_SLEEP = 0xFE60; // bits 1:0: 1 S1, 2 S3, 0 running
constexpr UCHAR HOST_SLEEP_S1 = 0x01;
constexpr UCHAR HOST_SLEEP_S3 = 0x02;
constexpr USHORT REG_PWR_GATE_1 = 0xFF01;
constexpr USHORT REG_PWR_GATE_2 = 0xFF02;
constexpr USHORT REG_LINK_DOWN = 0xFE59;      // bit 1
constexpr USHORT REG_DELINK = 0xFE5B;         // bit 1: delink before the power-down
constexpr UCHAR CLKREQ_FORCE_LOW = 0x80;      // KC31_REG_CLKREQ bit 7
constexpr UCHAR CLKREQ_PWR_DOWN = 0x08;       // KC31_REG_CLKREQ bit 3
constexpr UCHAR WAKE_EN = 0x01;
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;
constexpr UCHAR WAKE_CD_RESUME = 0xF0;
constexpr UCHAR FPGA_FORCE_CTL = 0x80;

void enter_sleep_common(cr* cr, UCHAR host_sleep)
{
    cr_wr_reg(cr, REG_HOST_SLEEP, 0x03, host_sleep);
    cr_wr_reg(cr, REG_PWR_GATE_1, 0xFF, 0x00);
    cr_wr_reg(cr, REG_PWR_GATE_2, 0xFF, 0x00);
    cr_wr_reg(cr, KC31_REG_CLKREQ, 0x01, 0x00);
}

void enter_s1(cr* cr, const chip_power_down& d)
{
    TAV_TRACE(TAV_DBG_POWER, "Host enter S1\n");
    enter_sleep_common(cr, HOST_SLEEP_S1);
    cr_wr_reg(cr, d.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    TAV_TRACE(TAV_DBG_POWER, "Disable CD_RESUME_ENABLE\n");
    cr_wr_reg(cr, d.wake_cd, WAKE_CD_RESUME, 0x00);
}

void enter_s3(cr* cr, const chip_power_down& d, bool rtd3)
{
    const option& o = cr->option;
    const bool d3cold_supported = cr->fdx != nullptr && cr->fdx->D3ColdSupported;
    if (o.s3_pwr_off_delay > 0)
        tav_delay_ms(o.s3_pwr_off_delay);
    TAV_TRACE(TAV_DBG_POWER, "Host enter S3\n");
    enter_sleep_common(cr, HOST_SLEEP_S3);
    const UCHAR force_ctl = d.fpga_force_ctl && !cr->asic_code ? FPGA_FORCE_CTL : 0x00;
    TAV_TRACE(TAV_DBG_POWER, "set REG_ASPM_FORCE_CTL to %#x\n", force_ctl);
    cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, force_ctl);
    TAV_TRACE(TAV_DBG_POWER, "cr->d3cold_supported is %i\n", d3cold_supported);
    cr_wr_reg(cr, REG_LINK_DOWN, 0x02, 0x02);
    if (d3cold_supported && o.rtd3_en)
        d.arm_d3cold(cr);
    TAV_TRACE(TAV_DBG_POWER, "enter_rtd3:%d\n", rtd3);
    if (!rtd3 && !o.remote_wakeup_en) {
        TAV_TRACE(TAV_DBG_POWER, "Disable WWEnable\n");
        cr_wr_reg(cr, d.wake_cd, WAKE_CD_RESUME, 0x00);
        cr_wr_reg(cr, d.wake, WAKE_EN, 0x00);
        d.aux_off(cr);
    }
    if (!rtd3)
        cr_wr_reg(cr, d.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
}

} // namespace

// The cards lose power with the chip: they are released (a card found after the power-up
// is identified afresh) and the chip raises no interrupt meanwhile.
void chip_release_cards(cr* cr)
{
    cm_release_ready_cards(cr->cm);
    cr->cur_class = -1;
    cr->cm->cur_card = nullptr;
    cr->release_map = 0;
    cr_host_write(cr, HOST_BIER, 0);
    KeMemoryBarrier();
}

void chip_before_power_down(cr* cr, int pm_stat, const chip_power_down& d)
{
    const option& o = cr->option;
    const bool rtd3 = cr_pm_rtd3_marked(cr);
    if (rtd3 && (o.dev_flags & DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN))
        kc31_save_l1ss_cfg(cr);
    if ((o.dev_flags & DEV_FLAG_S3_CLEAR_SETBACK_EN) && !rtd3)
        cr_wr_reg(cr, d.rtd3_marker, 0x01, 0x00);
    if (o.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN)
        cr_set_l1off_cfg_sub_pm(cr);
    if (d.force_power_on(cr, 0x01) != 0) {
        // The chip did not take the power-on: it is left as it is, but its cards are
        // released and its interrupts turned off all the same, since the system powers the
        // reader down regardless.
        chip_release_cards(cr);
        return;
    }
    chip_release_cards(cr);
    if (o.blinkLed)
        cr_turn_off_led(cr);
    if (d.clkreq_mark)
        cr_wr_reg(cr, KC31_REG_CLKREQ, CLKREQ_PWR_DOWN, CLKREQ_PWR_DOWN);
    if (d.clkreq_force_low && !rtd3) {
        TAV_TRACE(TAV_DBG_POWER, "CLKREQ forced to drive 0\n");
        cr_wr_reg(cr, KC31_REG_CLKREQ, CLKREQ_FORCE_LOW, CLKREQ_FORCE_LOW);
    }
    if (pm_stat == CR_PM_STAT_S1)
        enter_s1(cr, d);
    else if (pm_stat == CR_PM_STAT_S3)
        enter_s3(cr, d, rtd3);
    if (d.before_delink != nullptr)
        d.before_delink(cr, pm_stat, rtd3);
    if (o.setDelinkBeforePwrDown && o.auto_delink_en)
        cr_wr_reg(cr, REG_DELINK, 0x02, 0x02);
    d.power_off(cr, pm_stat);
    cr->pm_level = PM_LEVEL_SAVING_MAX;
    if (rtd3)
        d.rtd3_tail(cr);
}
