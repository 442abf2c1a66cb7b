// kc51 power: what the chip arms before S1, S3 or runtime D3, the power-up that runs the
// whole initialisation again, the power ladder's full-power step, ASPM (with ADMA3 off
// while it is switched), the L1-off value by LTR state and the 0xF2xx power-saving set.
#include "core/cards/sd.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_link_power.h"
#include "chip_power_down.h"
#include "kc31_chip.h"
#include "kc51_chip.h"

namespace {

constexpr UCHAR HOST_SLEEP_S1 = 0x01;
constexpr UCHAR HOST_SLEEP_S3 = 0x02;
constexpr UCHAR WAKE_EN = 0x01;
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;
constexpr UCHAR SD_TRANSFER_END = 0x40;
constexpr ULONG POWER_DOWN_POLL_US = 50;
constexpr ULONG SD40_IGNORE_ASPM = 1u << 29;
constexpr ULONG BIPR_CARDS_PRESENT = 0x00030000; // bits 16-17: SD, Memory Stick

// The power-saving registers written with one value, in their order.
constexpr USHORT SAVING_ON_1B[] = {0xF20E, 0xF20C, 0xF214, 0xF216, 0xF210};
constexpr USHORT SAVING_OFF_0C[] = {0xF20E, 0xF20C, 0xF212, 0xF214, 0xF216, 0xF210};

bool entering_rtd3(cr* cr) { return tav_test_bit(PM_EVENT_RTD3, &cr->pm_event) != 0; }

// While a UHS-II card is in use and sd40_ctl asks for it, ASPM is left alone.
bool aspm_ignored(cr* cr)
{
    if (!(cr->option.sd40_ctl & SD40_IGNORE_ASPM))
        return false;
    if (chip_uhs2_ready(cm_get_ready_card(cr->cm, CARD_CLASS_SD)) == nullptr)
        return false;
    TAV_TRACE(TAV_DBG_POWER, "SD40_IGNORE_ASPM is enabled\n");
    return true;
}

void relink_time_cleared(cr* cr)
{
    cr_wr_reg(cr, 0xFF01, 0xFF, 0x00);
    cr_wr_reg(cr, 0xFF02, 0xFF, 0x00);
    cr_wr_reg(cr, 0xFF03, 0x01, 0x00);
}

void enter_s1(cr* cr)
{
    TAV_TRACE(TAV_DBG_POWER, "Host enter S1\n");
    cr_wr_reg(cr, KC51_REG_HOST_SLEEP, 0x03, HOST_SLEEP_S1);
    relink_time_cleared(cr);
    cr_wr_reg(cr, KC51_REG_POWER_SAVING, 0xF0, 0x00);
    cr_wr_reg(cr, KC51_REG_WAKE, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
}

void enter_s3(cr* cr)
{
    const option& o = cr->option;
    const bool rtd3 = entering_rtd3(cr);
    const bool d3cold = cr->fdx != nullptr && cr->fdx->D3ColdSupported;
    if (o.s3_pwr_off_delay > 0)
        tav_delay_ms(o.s3_pwr_off_delay);
    TAV_TRACE(TAV_DBG_POWER, "Host enter S3\n");
    cr_wr_reg(cr, KC51_REG_HOST_SLEEP, 0x03, HOST_SLEEP_S3);
    relink_time_cleared(cr);
    TAV_TRACE(TAV_DBG_POWER, "set REG_ASPM_FORCE_CTL to 0x0\n");
    cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, 0x00);
    TAV_TRACE(TAV_DBG_POWER, "cr->d3cold_supported is %i\n", d3cold);
    if (d3cold && o.rtd3_en)
        cr_wr_reg(cr, KC51_REG_WAKE, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    TAV_TRACE(TAV_DBG_POWER, "enter_rtd3:%d\n", rtd3);
    if (!rtd3 && !o.remote_wakeup_en) {
        TAV_TRACE(TAV_DBG_POWER, "Disable WWEnable\n");
        cr_wr_reg(cr, KC51_REG_POWER_SAVING, 0xF0, 0x00);
        cr_wr_reg(cr, KC51_REG_WAKE, WAKE_EN, 0x00);
        cr_wr_reg(cr, KC51_REG_EFUSE_PWR, 0x30, 0x20);
    }
    if (!rtd3)
        cr_wr_reg(cr, KC51_REG_WAKE, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
}

// The SD engine's end of transfer before the cards are released: at most
// KC51_POWER_DOWN_POLLS reads 50 us apart (about 250 ms); a read that fails ends the wait
// too, and a transfer that never ends is reported, not waited for without bound.
void wait_transfer_end(cr* cr)
{
    for (ULONG i = 0; i < KC51_POWER_DOWN_POLLS; i++) {
        UCHAR v = 0;
        if (cr_rd_reg(cr, KC51_REG_SD_TRANSFER, &v) != 0 || (v & SD_TRANSFER_END))
            return;
        tav_stall_us(POWER_DOWN_POLL_US);
    }
    TAV_TRACE(TAV_DBG_ERROR, "%s: the SD transfer did not end before the power-down\n", __func__);
}

void set_ltr(cr* cr, ULONG latency)
{
    if (cr->pm_ops != nullptr && cr->pm_ops->set_ltr_latency != nullptr)
        cr->pm_ops->set_ltr_latency(cr, latency);
    else
        cr_comm_set_ltr_latency(cr, latency);
}

} // namespace

// A power-on the chip does not take leaves it as it is, but its cards are released and
// its interrupts switched off all the same: the system powers the reader down regardless.
void kc51_before_power_down(cr* cr, int pm_stat)
{
    const option& o = cr->option;
    const bool rtd3 = entering_rtd3(cr);
    TAV_TRACE(TAV_DBG_POWER, "%s: pm_stat = %d\n", "kc51_before_power_down", pm_stat);
    if (rtd3 && (o.dev_flags & DEV_FLAG_L1SS_SETBACK_FOR_INTEL_EN))
        kc51_store_l1ss_cfg_to_reg_4_RTD3(cr);
    if ((o.dev_flags & DEV_FLAG_S3_CLEAR_SETBACK_EN) && !rtd3)
        cr_wr_reg(cr, KC51_REG_RTD3_MARKER, 0x01, 0x00);
    if (cr_comm_force_power_on(cr, 0x01) != 0) {
        chip_release_cards(cr);
        return;
    }
    kc51_disable_aspm(cr);
    wait_transfer_end(cr);
    chip_release_cards(cr);
    kc51_enable_aspm(cr);
    if (o.blinkLed)
        cr_turn_off_led(cr);
    if (pm_stat == CR_PM_STAT_S1)
        enter_s1(cr);
    else if (pm_stat == CR_PM_STAT_S3)
        enter_s3(cr);
    if (o.setDelinkBeforePwrDown && o.auto_delink_en)
        cr_wr_reg(cr, 0xFE5B, 0x02, 0x02);
    cr_comm_force_power_down(cr, 0x03);
    cr->pm_level = PM_LEVEL_SAVING_MAX;
}

// kc32's delink step (the power-down mark dropped, CLKREQ freed where asked) on kc51's
// wake register.
void kc51_before_delink(cr* cr) { kc31_delink_at(cr, KC51_REG_WAKE); }

// The chip lost its set-up while powered down: the whole initialisation runs again. Its
// failure is returned, so the power-up is not reported done on a chip that is not usable.
int kc51_after_pwron(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_HOST_SLEEP, 0x03, 0x00);
    const int result = kc51_init_cr(cr);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the chip failed its initialisation after power-up\n", __func__);
    return result;
}

void kc51_pm_full_on(cr* cr)
{
    const option& o = cr->option;
    kc51_disable_aspm(cr);
    cr_comm_force_power_on(cr, 0x03);
    if (o.ltr_enabled) {
        TAV_TRACE(TAV_DBG_POWER, "Set active latency%#x\n", o.ltr_active_latency);
        set_ltr(cr, o.ltr_active_latency);
    }
    if (o.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN)
        kc51_set_l1off_cfg_sub_D0(cr, 1);
}

void kc51_disable_aspm(cr* cr)
{
    const option& o = cr->option;
    if (aspm_ignored(cr))
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to disable ASPM\n");
    if (!cr->aspm_state)
        return;
    cr->aspm_state = 0;
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_disable(cr);
    if (o.dev_aspm_mode != 1 && o.dev_aspm_mode != 2)
        return;
    kc31_link_control(cr, 0x03, 0x00);
    if (o.dev_aspm_mode == 2)
        cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, 0x30);
    tav_stall_us(300);
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    const uhs2_aspm_wake woke = chip_uhs2_wake_after_aspm(cr, sd);
    cr->adma3_active = cr->adma3_allowed;
    if (woke == uhs2_aspm_wake::lost)
        chip_uhs2_identify_again(cr, sd);
}

// A card with its cache on is flushed before the link may sleep (IC version 3 on); ADMA3
// carries no transfer while ASPM is switched.
void kc51_enable_aspm(cr* cr)
{
    const option& o = cr->option;
    if (aspm_ignored(cr))
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", o.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", o.dev_aspm_mode);
    if (cr->aspm_state)
        return;
    if (o.dev_aspm_mode == 1 || o.dev_aspm_mode == 2) {
        card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
        if (cr->ic_version >= 3)
            kc31_flush_card_cache(cr, sd);
        cr->adma3_active = 0;
        const uhs2_aspm_sleep slept = chip_uhs2_sleep_for_aspm(cr, sd);
        if (slept == uhs2_aspm_sleep::asleep)
            cr_wr_reg(cr, KC31_REG_OCP_PATCH, 0x08, 0x00);
        // A card that did not go to sleep keeps the link out of ASPM, and ADMA3 off.
        if (slept != uhs2_aspm_sleep::failed) {
            cr->adma3_active = cr->adma3_allowed;
            if (o.dev_aspm_mode == 2)
                cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, UCHAR(0x30 | (o.dev_aspm_val & 0x02)));
            kc31_link_control(cr, 0x03, UCHAR(o.dev_aspm_val & 0x03));
        }
    }
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_set(cr);
    cr->aspm_state = 1;
}

void kc51_set_l1off_cfg_sub_D0(cr* cr, int ltr_active)
{
    const option& o = cr->option;
    const bool present = (cr_host_read(cr, HOST_BIPR) & BIPR_CARDS_PRESENT) != 0;
    const ULONG enable = ltr_active ? DEV_FLAG_ASPM_L1_1_EN : DEV_FLAG_ASPM_L1_2_EN;
    const bool from_option = (o.dev_flags & enable) != 0;
    UCHAR value = 0;
    if (from_option) {
        value = ltr_active ? o.ltr_l1off_snooze_sspwrgate : o.ltr_l1off_sspwrgate;
        if (o.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_CHECK_CARD_EN)
            value = present ? UCHAR(value & ~0x80) : UCHAR(value | 0x80);
    }
    cr_set_l1off_cfg_sub(cr, value);
    if (ltr_active && from_option)
        TAV_TRACE(TAV_DBG_POWER, "ltr active and aspm L1.1,L1SUB:%#x\n", value);
    else if (ltr_active)
        TAV_TRACE(TAV_DBG_POWER, "ltr active and not aspm L1.1,L1SUB:%#x\n", value);
    else if (from_option)
        TAV_TRACE(TAV_DBG_POWER, "ltr idle and aspm L1.2,L1SUB:%#x\n", value);
    else
        TAV_TRACE(TAV_DBG_POWER, "ltr idle and not aspm L1.2,L1SUB:%#x\n", value);
}

int kc51_pwr_saving_setting(cr* cr)
{
    const option& o = cr->option;
    auto w = [cr](USHORT reg, UCHAR v) { cr_wr_reg(cr, reg, 0xFF, v); };
    if (o.pwr_save_en) {
        const ULONG f = o.dev_flags;
        UCHAR level = 9;
        if (f & (DEV_FLAG_ASPM_L1_2_EN | DEV_FLAG_PM_L1_2_EN)) {
            level = 12;
            TAV_TRACE(TAV_DBG_POWER, "Set parameters for L1.2\n");
        } else if (f & (DEV_FLAG_ASPM_L1_1_EN | DEV_FLAG_PM_L1_1_EN)) {
            level = 10;
            TAV_TRACE(TAV_DBG_POWER, "Set parameters for L1.1\n");
        } else {
            TAV_TRACE(TAV_DBG_POWER, "Set parameters for L1\n");
        }
        w(0xF200, level);
        w(0xF201, level);
        for (USHORT reg : SAVING_ON_1B)
            w(reg, 0x1B);
        w(0xF204, 0xBF);
        w(0xF205, 0xFF);
        w(0xF206, 0x01);
        w(0xF207, 0x00);
        w(0xF253, 0x03);
        w(0xF219, 0x18);
        w(0xF212, 0x0C);
    } else {
        TAV_TRACE(TAV_DBG_POWER, "Disable all power saving!\n");
        w(0xF204, 0x00);
        w(0xF205, 0x00);
        w(0xF206, 0x06);
        w(0xF207, 0x00);
        for (USHORT reg : SAVING_OFF_0C)
            w(reg, 0x0C);
        w(0xF253, 0x00);
    }
    return 0;
}
