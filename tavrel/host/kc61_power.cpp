// kc61b power: the power-down before S1, S3, hibernation, shutdown, runtime D3 and
// removal, the power-up after it, the forced power bits, device and bridge ASPM, the LTR
// latency and the polling hook.
#include "chip_power_down.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_power_cycle.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc61_chip.h"

namespace {

constexpr UCHAR HOST_SLEEP_S1 = 0x01;
constexpr USHORT REG_RELINK_1 = 0xFF01, REG_RELINK_2 = 0xFF02; // with 0xFF03 bit 0: autoload relink time
constexpr USHORT CFG_SD_DDR = 0x750;
constexpr ULONG CFG_SD_DDR_SDR104 = 1u << 25;

void clear_relink_time(cr* cr)
{
    cr_wr_reg(cr, REG_RELINK_1, 0xFF, 0x00);
    cr_wr_reg(cr, REG_RELINK_2, 0xFF, 0x00);
    cr_wr_reg(cr, KC31_REG_CLKREQ, 0x01, 0x00);
}

// The port's write check compares the whole register: the bits outside the mask go
// along with their present value.
int force_power(cr* cr, UCHAR mask, bool on)
{
    UCHAR bits = 0;
    if (mask & KC61_PWR_CARD) {
        cr_wr_reg(cr, KC61_REG_GPIO, KC61_GPIO_CARD_PWR, on ? KC61_GPIO_CARD_PWR : 0x00);
        bits |= KC61_PWR_CARD;
    }
    if ((mask & KC61_PWR_OCP) && cr->option.ocp_en)
        bits |= KC61_PWR_OCP;
    if (bits == 0)
        return 0;
    UCHAR now = 0;
    if (cr_rd_reg(cr, KC61_REG_CHIP_PWR, &now) != 0 ||
        cr_wr_reg(cr, KC61_REG_CHIP_PWR, bits, UCHAR((now & ~bits) | (on ? 0 : bits))) != 0)
        return KC61_FAIL(cr);
    return 0;
}

// An SDR104 SD card at full power: configuration dword 0x750 bit 25 set.
bool sd_sdr104_at_full_power(cr* cr)
{
    card* c = cr->cm->cur_card;
    if (cr->pm_level != PM_LEVEL_FULL_ON || c == nullptr || c->class_id != CARD_CLASS_SD)
        return false;
    return sd_in_mode(static_cast<sd_card*>(c->extra)->sd_type, SD_TYPE_SDR104);
}

} // namespace

void kc61_before_power_down(cr* cr, int pm_stat)
{
    const option& o = cr->option;
    TAV_TRACE(TAV_DBG_POWER, "%s, pm_stat = %d\n", __func__, pm_stat);
    if (pm_stat == CR_PM_STAT_S1)
        kc61_do_driver_unload_handshake(cr);
    if (kc61_force_power_on(cr, KC61_PWR_CARD) != 0) {
        // The system powers the reader down all the same: its cards are released and its
        // interrupts off.
        chip_release_cards(cr);
        return;
    }
    chip_release_cards(cr);
    // ASPM off first, then the bridge's first value back: the other way round, switching
    // the bridge's ASPM off would undo the restore and the next start would save "off".
    kc61_disable_aspm(cr);
    if ((o.dev_flags & KC61_FLAG_HANDSHAKE_EN) && kc61_block(cr)->halt)
        kc61_restore_host_aspm_halt(cr);
    else if (o.dev_flags & KC61_FLAG_HANDSHAKE_EN)
        kc61_restore_host_aspm_sleep(cr);
    cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x08, 0x08);
    if (pm_stat == CR_PM_STAT_S1) {
        TAV_TRACE(TAV_DBG_POWER, "Host enter S1\n");
        cr_wr_reg(cr, KC61_REG_HOST_SLEEP, 0x03, HOST_SLEEP_S1);
        clear_relink_time(cr);
    } else if (pm_stat == CR_PM_STAT_S3) {
        if (o.s3_pwr_off_delay > 0)
            tav_delay_ms(o.s3_pwr_off_delay);
        TAV_TRACE(TAV_DBG_POWER, "Host enter S3\n");
        clear_relink_time(cr);
    }
    if (o.setDelinkBeforePwrDown && o.auto_delink_en)
        cr_wr_reg(cr, 0xFE5B, 0x02, 0x02);
    kc61_card_bits_off(cr, KC61_CARD_SD);
    cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, 0x00);
    cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x06, 0x02);
    kc61_force_power_down(cr, KC61_PWR_CARD | KC61_PWR_OCP);
    cr->pm_level = PM_LEVEL_SAVING_MAX;
    if (cr_pm_rtd3_marked(cr))
        cr_pm_before_power_down(cr);
}

// The chip lost its set-up: the whole initialisation runs again, and its failure is
// returned so the power-up is not reported done on a chip that is not usable.
int kc61_after_pwron(cr* cr)
{
    cr_wr_reg(cr, KC61_REG_HOST_SLEEP, 0x03, 0x00);
    const int result = kc61_init_cr(cr);
    if (result != 0)
        TAV_TRACE(TAV_DBG_ERROR, "kc61_init_cr() Failed\n");
    return result;
}

void kc61_power_saving_max(cr* cr)
{
    const bool present = (cr_host_read(cr, HOST_BIPR) & (BIPR_SD_PRESENT | BIPR_MS_PRESENT)) != 0;
    cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x06, present ? 0x00 : 0x04);
}

int kc61_force_power_on(cr* cr, UCHAR mask) { return force_power(cr, mask, true); }

int kc61_force_power_down(cr* cr, UCHAR mask)
{
    TAV_TRACE(TAV_DBG_POWER, "<--\n");
    return force_power(cr, mask, false);
}

void kc61_enable_aspm(cr* cr)
{
    const option& o = cr->option;
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", o.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", o.dev_aspm_mode);
    if (cr->aspm_state)
        return;
    if (o.dev_aspm_mode != 0) {
        TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
        kc31_link_control(cr, 0x03, o.dev_aspm_val);
    }
    kc61_activate_host_aspm(cr);
    cr->aspm_state = 1;
}

void kc61_disable_aspm(cr* cr)
{
    const option& o = cr->option;
    cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x06, 0x00);
    if (!cr->aspm_state)
        return;
    kc61_invalidate_host_aspm(cr);
    if (o.dev_aspm_mode != 0) {
        TAV_TRACE(TAV_DBG_POWER, "Try to disable ASPM\n");
        if (cr_host_aspm_configured(cr))
            kc31_host_aspm_disable(cr);
        kc31_link_control(cr, 0x03, 0);
        tav_delay_ms(10);
    }
    cr->aspm_state = 0;
}

int kc61_set_ltr_latency(cr* cr, ULONG latency)
{
    for (int i = 0; i < 4; i++)
        cr_wr_reg(cr, USHORT(0xFE44 + i), 0xFF, UCHAR(latency >> (8 * i)));
    cr_wr_reg(cr, KC61_REG_LTR_ENABLE, 0xC0, 0xC0);
    return 0;
}

// Configuration dword 0x750 bit 25 follows an SDR104 SD card at full power; it is written
// only when that changes.
void kc61_polling_func(cr* cr)
{
    kc61_extra* x = kc61_block(cr);
    const ULONG mode = sd_sdr104_at_full_power(cr) ? 1 : 0;
    if (mode == x->sd_uhs_mode)
        return;
    if (mode) {
        set_sd_ddr_cfg_bit(cr);
    } else {
        ULONG v = 0;
        if (cr_rd_cfg32(cr, CFG_SD_DDR, &v) == 0)
            cr_wr_cfg32(cr, CFG_SD_DDR, 0xFF000000, v & ~CFG_SD_DDR_SDR104);
    }
    x->sd_uhs_mode = mode;
}
