// kc31 and kc31a power-down: what the chip keeps and arms before S1, S3 (also hibernation
// and shutdown) or runtime D3, and the release of its cards.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_power_cycle.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/device_ext.h"
#include "frame/trace.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT KC31_REG_HOST_SLEEP = 0xFE60;   // bits 1:0: 1 S1, 2 S3, 0 running
constexpr UCHAR HOST_SLEEP_S1 = 0x01;
constexpr UCHAR HOST_SLEEP_S3 = 0x02;
constexpr USHORT KC31_REG_PWR_GATE_1 = 0xFF01;
constexpr USHORT KC31_REG_PWR_GATE_2 = 0xFF02;
constexpr UCHAR CLKREQ_FORCE_LOW = 0x80;         // KC31_REG_CLKREQ bit 7
constexpr UCHAR CLKREQ_KC31_PWR_DOWN = 0x08;     // KC31_REG_CLKREQ bit 3, set by kc31 before every power-down
constexpr USHORT KC31_REG_D3COLD_EN = 0xFF45;    // kc31 IC versions 0-1: bit 7
constexpr USHORT KC31_REG_AUX_PWR_SEL = 0xFE56;  // kc31
constexpr USHORT KC31A_REG_AUX_PWR_SEL = 0xFF78; // kc31a bits 5:4
constexpr USHORT KC31_REG_LINK_DOWN = 0xFE59;
constexpr USHORT KC31_REG_DELINK = 0xFE5B;       // bit 1: delink before the power-down
constexpr USHORT KC31_REG_HOST_MISC_COPY = 0xFF41; // kc31 IC 2 and later: 0xFE1C/0xFE1D kept here
constexpr UCHAR WAKE_EN = 0x01;                  // kc31_regs::wake bit 0
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;       // kc31_regs::wake bit 4
constexpr UCHAR WAKE_CD_RESUME = 0xF0;           // kc31_regs::wake_cd bits 7:4
constexpr USHORT CFG_STRAPS_814 = 0x814;

void enter_sleep_common(cr* cr, UCHAR host_sleep)
{
    cr_wr_reg(cr, KC31_REG_HOST_SLEEP, 0x03, host_sleep);
    cr_wr_reg(cr, KC31_REG_PWR_GATE_1, 0xFF, 0x00);
    cr_wr_reg(cr, KC31_REG_PWR_GATE_2, 0xFF, 0x00);
    cr_wr_reg(cr, KC31_REG_CLKREQ, 0x01, 0x00);
}

void kc31_enter_s1(cr* cr)
{
    const kc31_regs& r = kc31_chip_regs(cr);
    TAV_TRACE(TAV_DBG_POWER, "Host enter S1\n");
    enter_sleep_common(cr, HOST_SLEEP_S1);
    cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    TAV_TRACE(TAV_DBG_POWER, "Disable CD_RESUME_ENABLE\n");
    cr_wr_reg(cr, r.wake_cd, WAKE_CD_RESUME, 0x00);
}

// Whether the chip may be powered off entirely (D3cold) while the system runs.
void arm_d3cold(cr* cr)
{
    const kc31_regs& r = kc31_chip_regs(cr);
    if (kc31_is_kc31a(cr)) {
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else if (cr->ic_version >= 2) {
        UCHAR v = 0;
        cr_rd_reg(cr, 0xFE1C, &v);
        cr_wr_reg(cr, KC31_REG_HOST_MISC_COPY, 0xFF, v);
        cr_rd_reg(cr, 0xFE1D, &v);
        cr_wr_reg(cr, KC31_REG_HOST_MISC_COPY + 1, 0xFF, v);
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else if (cr->option.dev_flags & DEV_FLAG_RTD3_TEST_EN) {
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else {
        cr_wr_reg(cr, KC31_REG_D3COLD_EN, 0x80, 0x80);
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, 0x00);
    }
}

// Strap dword 0x814 byte 2 tells the chip which kind of power-down follows: bit 16 runtime
// D3, bit 17 system sleep; bits 23:18 are kept. Byte 3 = 0x80 opens the strap writes.
void mark_power_down_kind(cr* cr, bool rtd3)
{
    ULONG straps = 0;
    cr_rd_cfg32(cr, CFG_STRAPS_814, &straps);
    cr_wr_cfg32(cr, CFG_STRAPS_814, 0x8, 0x80000000);
    const ULONG kind = rtd3 ? (1u << 16) : (1u << 17);
    cr_wr_cfg32(cr, CFG_STRAPS_814, 0x4, (straps & 0x00FC0000) | kind);
}

void kc31_enter_s3(cr* cr)
{
    const option& o = cr->option;
    const kc31_regs& r = kc31_chip_regs(cr);
    const bool rtd3 = cr_pm_rtd3_marked(cr);
    const bool d3cold_supported = cr->fdx != nullptr && cr->fdx->D3ColdSupported;
    if (o.s3_pwr_off_delay > 0)
        tav_delay_ms(o.s3_pwr_off_delay);
    TAV_TRACE(TAV_DBG_POWER, "Host enter S3\n");
    enter_sleep_common(cr, HOST_SLEEP_S3);
    TAV_TRACE(TAV_DBG_POWER, "set REG_ASPM_FORCE_CTL to 0x0\n");
    cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, 0x00);
    TAV_TRACE(TAV_DBG_POWER, "cr->d3cold_supported is %i\n", d3cold_supported);
    cr_wr_reg(cr, KC31_REG_LINK_DOWN, 0x02, 0x02);
    if (d3cold_supported && o.rtd3_en)
        arm_d3cold(cr);
    TAV_TRACE(TAV_DBG_POWER, "enter_rtd3:%d\n", rtd3);
    if (!rtd3 && !o.remote_wakeup_en) {
        TAV_TRACE(TAV_DBG_POWER, "Disable WWEnable\n");
        cr_wr_reg(cr, r.wake_cd, WAKE_CD_RESUME, 0x00);
        cr_wr_reg(cr, r.wake, WAKE_EN, 0x00);
        if (o.aux_pwr_exist) {
            if (kc31_is_kc31a(cr))
                cr_wr_reg(cr, KC31A_REG_AUX_PWR_SEL, 0x30, 0x20);
            else
                cr_wr_reg(cr, KC31_REG_AUX_PWR_SEL, 0xFF, 0x30);
        }
    }
    if (!rtd3)
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    if (o.dev_flags & DEV_FLAG_WRITE_CFG_DIFF_RTD3_S3)
        mark_power_down_kind(cr, rtd3);
}

} // namespace

// The cards lose power with the chip: they are released (a card found after the power-up
// is identified afresh) and the chip raises no interrupt meanwhile.
void kc31_release_cards(cr* cr)
{
    cm_release_ready_cards(cr->cm);
    cr->cur_class = -1;
    cr->cm->cur_card = nullptr;
    cr->release_map = 0;
    cr_host_write(cr, HOST_BIER, 0);
    KeMemoryBarrier();
}

void kc31_before_power_down(cr* cr, int pm_stat)
{
    const option& o = cr->option;
    const bool rtd3 = cr_pm_rtd3_marked(cr);
    TAV_TRACE(TAV_DBG_POWER, "%s: pm_stat = %d\n", "kc31_before_power_down", pm_stat);
    if (rtd3 && (o.dev_flags & DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN))
        kc31_save_l1ss_cfg(cr);
    if ((o.dev_flags & DEV_FLAG_S3_CLEAR_SETBACK_EN) && !rtd3)
        cr_wr_reg(cr, kc31_chip_regs(cr).rtd3_marker, 0x01, 0x00);
    if (o.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN)
        cr_set_l1off_cfg_sub_pm(cr);
    if (kc31_force_power_on(cr, 0x01) != 0) {
        // The chip did not take the power-on: it is left as it is, but its cards are
        // released all the same, since the system powers the reader down regardless.
        kc31_release_cards(cr);
        return;
    }
    kc31_release_cards(cr);
    if (o.blinkLed)
        cr_turn_off_led(cr);
    if (!kc31_is_kc31a(cr))
        cr_wr_reg(cr, KC31_REG_CLKREQ, CLKREQ_KC31_PWR_DOWN, CLKREQ_KC31_PWR_DOWN);
    if (!rtd3) {
        TAV_TRACE(TAV_DBG_POWER, "CLRREQ forced to drive 0\n");
        cr_wr_reg(cr, KC31_REG_CLKREQ, CLKREQ_FORCE_LOW, CLKREQ_FORCE_LOW);
    }
    if (pm_stat == CR_PM_STAT_S1)
        kc31_enter_s1(cr);
    else if (pm_stat == CR_PM_STAT_S3)
        kc31_enter_s3(cr);
    if (o.setDelinkBeforePwrDown && o.auto_delink_en)
        cr_wr_reg(cr, KC31_REG_DELINK, 0x02, 0x02);
    kc31_force_power_down(cr, 0x03);
    cr->pm_level = PM_LEVEL_SAVING_MAX;
    if (rtd3)
        cr_pm_before_power_down(cr);
}
