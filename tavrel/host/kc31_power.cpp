// kc31 and kc31a power operations: power-up, the forced power bits, device and bridge
// ASPM, delink, and kc31a's full-power and L1-off steps of the power ladder.
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "chip_link_power.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT KC31_REG_HOST_SLEEP = 0xFE60;
constexpr USHORT KC31_REG_L1_EXIT = 0xFD66; // unreadable while the chip is still leaving L1

void ocp_glitch_for_polling(cr* cr, UCHAR glitch)
{
    if (kc31_ic0(cr))
        return;
    if (cm_any_card_flag(cr->cm, CARD_READY) && (cr->option.dev_flags & DEV_FLAG_POLLING_OCP_EN))
        cr_wr_reg(cr, KC31_REG_OCP_GLITCH, 0x0F, glitch);
}

// The port reads 0xFD66 again once the link has left L1.
bool l1_left(cr* cr)
{
    UCHAR probe = 0;
    return cr_rd_reg(cr, KC31_REG_L1_EXIT, &probe) == 0;
}

// Every call takes ASPM off at least once; a pass is repeated while the link is still
// leaving L1.
void kc31_do_disable_aspm(cr* cr)
{
    chip_disable_aspm_passes(cr, l1_left);
    ocp_glitch_for_polling(cr, 5);
}

// kc31a with no card seated keeps its OCP circuit powered down at a power-on.
int force_power(cr* cr, UCHAR mask, bool on)
{
    TAV_TRACE(TAV_DBG_POWER, "<--\n");
    mask &= cr->option.ocp_en ? 0x03 : 0x01;
    UCHAR bits = on ? 0x00 : mask;
    if (on && kc31_is_kc31a(cr) && (mask & 0x02) && !(cr_host_read(cr, HOST_BIPR) & (BIPR_SD_PRESENT | BIPR_MS_PRESENT))) {
        bits |= 0x02;
        TAV_TRACE(TAV_DBG_POWER, "No card power down OCP\n");
    }
    if (cr_write_power_bits(cr, mask, bits) != 0)
        return CR_FAIL_STEP;
    TAV_TRACE(TAV_DBG_POWER, "-->\n");
    return 0;
}

} // namespace

// The parent bridge is reached through the frame's bridge access (its location is found at
// start-up); a bridge that was not found is left as it is. The byte read keeps the bridge's
// Link Control but for bits 5:4 (Retrain Link, Common Clock Configuration).
void kc31_host_aspm_read(cr* cr)
{
    if (!cr->option.host_cfg_disable)
        tav_get_host_aspm(cr->tr, &cr->host_aspm_val);
    cr->host_aspm_val &= UCHAR(~0x30);
}

void kc31_host_aspm_set(cr* cr)
{
    if (!cr->option.host_cfg_disable)
        tav_set_host_aspm(cr->tr, cr->host_aspm_val);
}

void kc31_host_aspm_disable(cr* cr)
{
    if (!cr->option.host_cfg_disable)
        tav_disable_host_aspm(cr->tr);
}

// The chip lost its set-up while powered down: the whole initialisation runs again.
// A failure is traced and returned, so the power-up is not reported as done.
int kc31_after_pwron(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_HOST_SLEEP, 0x03, 0x00);
    const int result = kc31_init_cr(cr);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "kc31_init_cr() Failed\n");
    return result;
}

int kc31_force_power_on(cr* cr, UCHAR mask) { return force_power(cr, mask, true); }

int kc31_force_power_down(cr* cr, UCHAR mask) { return force_power(cr, mask, false); }

void kc31_enable_aspm(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", o.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", o.dev_aspm_mode);
    if (cr->aspm_state)
        return;
    kc31_flush_card_cache(cr, sd);
    TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
    if (o.dev_aspm_mode == 2)
        cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, UCHAR(0x30 | (o.dev_aspm_val & 0x02)));
    if (o.dev_aspm_mode == 1 || o.dev_aspm_mode == 2)
        kc31_link_control(cr, 0x03, o.dev_aspm_val);
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_set(cr);
    ocp_glitch_for_polling(cr, 1);
    cr->aspm_state = 1;
}

void kc31_disable_aspm(cr* cr)
{
    if (!cr->aspm_state)
        return;
    kc31_do_disable_aspm(cr);
    cr->aspm_state = 0;
    chip_sd_fifo_reset(cr);
}

void kc31_delink(cr* cr) { kc31_delink_at(cr, kc31_chip_regs(cr).wake); }

void kc31_delink_at(cr* cr, USHORT wake)
{
    cr_wr_reg(cr, wake, 0x10, 0x00);
    if (cr->option.dev_flags & DEV_FLAG_FREE_CLKREQ_AT_DELINK)
        cr_wr_reg(cr, KC31_REG_CLKREQ, 0x80, 0x00);
}

// kc31a's full-power level: the link leaves L1 before the card side powers up.
void kc31a_pm_full_on(cr* cr) { chip_pm_full_on(cr, 0x03); }

// kc31a's power-saving level (kc41a's too): the L1-off latency and L1 substate value of an
// idle link, then ASPM on, each step through the chip's table. These are the core's own
// steps of that level, so the core's default runs them.
void kc31a_power_saving(cr* cr) { cr_comm_pm_power_saving(cr); }

// With the card check, bit 7 of the value says that no card is seated.
void kc31a_set_l1off_cfg_sub_D0(cr* cr, int active) { chip_set_l1off_cfg_sub_D0(cr, active, chip_l1off{0x80, false}); }
