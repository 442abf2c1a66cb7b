// kc32 and kc53 power operations: device and bridge ASPM, the power ladder's full-power
// step and L1-off value, the forced power bits, the power-down before S1, S3 and runtime
// D3, and the power-up after D1-D3.
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "chip_link_power.h"
#include "chip_power_down.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

constexpr UCHAR LINK_L0_IDLE = 0x11;
constexpr USHORT KC32_REG_AUX_PWR = 0xFF78;  // bits 5:4 aux power selection
constexpr USHORT KC53_REG_AUX_CLK = 0xFF5F;  // bit 5 aux clock kept in runtime D3
constexpr USHORT KC53_REG_AUX_CTL = 0xFF7F;  // bit 6
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;

// The link state reads "L0, ASPM idle" once the link has left L1 with ASPM off.
bool link_idle(cr* cr)
{
    UCHAR link = 0;
    return cr_rd_reg(cr, KC32_REG_LINK_STATE, &link) == 0 && link == LINK_L0_IDLE;
}

void do_disable_aspm(cr* cr) { chip_disable_aspm_passes(cr, link_idle); }

int force_power(cr* cr, UCHAR mask, bool on)
{
    if (!(mask & 0x01))
        return 0;
    const USHORT reg = kc32_is_kc53(cr) ? KC53_REG_CHIP_PWR : KC32_REG_CHIP_PWR;
    if (cr_wr_reg(cr, reg, 0x01, on ? 0x00 : 0x01) != 0)
        return KC31_FAIL(cr);
    return 0;
}

void arm_d3cold(cr* cr) { cr_wr_reg(cr, KC32_REG_WAKE, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK); }

void aux_off(cr* cr)
{
    if (cr->option.aux_pwr_exist)
        cr_wr_reg(cr, KC32_REG_AUX_PWR, 0x30, 0x20);
}

void power_off(cr* cr, int) { kc32_force_power_down(cr, 0x01); }

void rtd3_tail(cr* cr)
{
    cr_wr_reg(cr, KC32_REG_AUX_PWR, 0x30, 0x00);
    cr_wr_reg(cr, KC32_REG_WAKE, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    if (!kc32_is_kc53(cr))
        return;
    cr_wr_reg(cr, KC53_REG_AUX_CLK, 0x20, 0x20);
    if (!cr->option.rtd3_skip_ff7f_b6)
        cr_wr_reg(cr, KC53_REG_AUX_CTL, 0x40, 0x40);
}

} // namespace

void kc32_enable_aspm(cr* cr)
{
    const option& o = cr->option;
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", o.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", o.dev_aspm_mode);
    if (cr->aspm_state)
        return;
    kc31_flush_card_cache(cr, cm_get_ready_card(cr->cm, CARD_CLASS_SD));
    TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
    if (o.dev_aspm_mode == 2)
        cr_wr_reg(cr, KC32_REG_ASPM_FORCE_CTL, 0x33, UCHAR(0x30 | (o.dev_aspm_val & 0x02)));
    if (o.dev_aspm_mode == 1 || o.dev_aspm_mode == 2)
        kc32_link_control(cr, 0x03, o.dev_aspm_val);
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_set(cr);
    cr->aspm_state = 1;
}

void kc32_disable_aspm(cr* cr)
{
    if (!cr->aspm_state)
        return;
    do_disable_aspm(cr);
    cr->aspm_state = 0;
    chip_sd_fifo_reset(cr);
}

void kc32_pm_full_on(cr* cr) { chip_pm_full_on(cr, 0); }

void kc32_set_l1off_cfg_sub_D0(cr* cr, int active) { chip_set_l1off_cfg_sub_D0(cr, active, chip_l1off{0, false}); }

int kc32_force_power_on(cr* cr, UCHAR mask) { return force_power(cr, mask, true); }

int kc32_force_power_down(cr* cr, UCHAR mask) { return force_power(cr, mask, false); }

// The chip lost its set-up while powered down: the whole initialisation runs again. A
// failure is traced and returned, so the power-up is not reported as done.
int kc32_after_pwron(cr* cr)
{
    cr_wr_reg(cr, 0xFE60, 0x03, 0x00);
    const int result = kc32_init_cr(cr);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "%s: the chip failed its initialisation after power-up\n", __func__);
    return result;
}

// Before S1, S3 or runtime D3: the power-down sequence of the kc chips with kc32's wake
// registers and its card side only; into runtime D3 the aux power selection is dropped and
// the power-down mark kept (kc53 also keeps its aux 16 MHz clock and, unless asked not to,
// 0xFF7F bit 6).
void kc32_before_power_down(cr* cr, int pm_stat)
{
    TAV_TRACE(TAV_DBG_POWER, "%s: pm_stat = %d\n", __func__, pm_stat);
    const kc31_regs& r = kc31_chip_regs(cr);
    const chip_power_down d = {r.wake_cd, r.wake, r.rtd3_marker, false, true, true, kc32_force_power_on,
                               arm_d3cold, aux_off, nullptr, power_off, rtd3_tail};
    chip_before_power_down(cr, pm_stat, d);
}
