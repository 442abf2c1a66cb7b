// One-step thermal throttling (SDR104 <-> SDR50) driven from the polling thread.
#include "thermal_sdr50.h"

#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr USHORT REG_GPIO_CTL = 0xFF79; // bit 3 enables the thermal input
constexpr ULONG FLAG_HOST_LED = 2;      // bit of the atomic flag word: the host drives the LED
constexpr USHORT THERMAL_GPIO = 0xFC1F;
constexpr UCHAR THERMAL_GPIO_BIT = 0x04; // low = hot

// The MMC bit is part of the mask, so a type with both bits set does not count as SDR104.
bool runs_sdr104(card* card) { return (sd_block(card)->sd_type & (SD_TYPE_SDR104 | SD_TYPE_MMC)) == SD_TYPE_SDR104; }

void to_sdr50(cr* cr, card* card)
{
    thermal_extra* t = thermal_block(cr);
    if (t->thermal_state >= THERMAL_STATE_SDR50 || !runs_sdr104(card))
        return;
    // Tested after the state and the card's mode, so a sleeping reader is not woken when there is
    // nothing to change.
    if (thermal_woken_to_run(cr))
        return;
    sd_card_cleanup(card);
    // Must precede sd_reset_card, because the mark bars SDR104 for the identification that the
    // reset runs.
    t->sd_speed_marks |= SD_SPEED_MARK_NO_SDR104;
    TAV_TRACE(TAV_DBG_SD, "go to SDR50\n");
    if (sd_reset_card(cr, card) == 0)
        t->thermal_state = THERMAL_STATE_SDR50;
}

// Undoes to_sdr50: both bars on the faster modes are lifted before the reset, so that
// identification can choose SDR104 again. The state returns to NORMAL only if the reset succeeds;
// otherwise a later pass still sees the slower state and tries again.
void to_normal(cr* cr, card* card)
{
    thermal_extra* t = thermal_block(cr);
    if (t->thermal_state == THERMAL_STATE_NORMAL)
        return;
    if (thermal_woken_to_run(cr))
        return;
    sd_card_cleanup(card);
    TAV_TRACE(TAV_DBG_SD, "go back to normal(sdr104) mode\n");
    card->fallback_flags &= ~SD_FB_NO_UHS1;
    t->sd_speed_marks &= USHORT(~SD_SPEED_MARK_NO_SDR104);
    if (sd_reset_card(cr, card) == 0)
        t->thermal_state = THERMAL_STATE_NORMAL;
}

} // namespace

thermal_extra* thermal_block(cr* cr) { return static_cast<thermal_extra*>(cr->extra); }

bool thermal_woken_to_run(cr* cr)
{
    if (cr->tavx_stat == TAVX_STAT_RUN)
        return false;
    cr_set_stat(cr, TAVX_STAT_RUN);
    return true;
}

void thermal_sdr50_init(cr* cr, USHORT gpio, UCHAR gpio_bit)
{
    cr_wr_reg(cr, REG_GPIO_CTL, 0x08, 0x08);
    thermal_seed(cr, gpio, gpio_bit);
}

void thermal_seed(cr* cr, USHORT gpio, UCHAR gpio_bit)
{
    TAV_TRACE(TAV_DBG_CHIP, "enable thermal sensor\n");
    thermal_extra* t = thermal_block(cr);
    t->thermal_state = THERMAL_STATE_NORMAL;
    t->level_change_time = 0;
    tav_set_bit(FLAG_HOST_LED, &cr->pm_event);
    cr_disable_auto_blink(cr);
    cr_turn_off_led(cr);
    UCHAR level = 0;
    cr_rd_reg(cr, gpio, &level);
    // Only the masked bit is kept, since thermal_sample compares its own masked level with this
    // one.
    t->last_level = UCHAR(level & gpio_bit);
}

// last_level is left alone: the zero time stamp alone makes the next sample start a new count.
void thermal_sdr50_release(cr* cr)
{
    thermal_extra* t = thermal_block(cr);
    t->thermal_state = THERMAL_STATE_NORMAL;
    t->level_change_time = 0;
    t->sd_speed_marks = 0;
}

// A failed read leaves the level 0, which counts as hot: a reader whose port fails keeps
// the slower mode rather than risk the fast one on a hot board.
UCHAR thermal_sample(cr* cr, USHORT gpio, UCHAR gpio_bit, ULONGLONG* elapsed)
{
    thermal_extra* t = thermal_block(cr);
    UCHAR value = 0;
    cr_rd_reg(cr, gpio, &value);
    const UCHAR level = UCHAR(value & gpio_bit);
    const ULONGLONG now = ULONGLONG(tav_get_time_ms());
    // Time counts from the pass that first saw the level, not from the change itself. If a low is
    // first seen at 5000 ms, elapsed is 0 then and 3000 at 8000 ms; a high seen at 8000 ms
    // restarts it at 0.
    if (level != t->last_level || t->level_change_time == 0)
        t->level_change_time = now;
    // Stored after the comparison above, which needs the previous pass's level.
    t->last_level = level;
    *elapsed = now - t->level_change_time;
    return level;
}

void thermal_sdr50_action(cr* cr, card* card, USHORT gpio, UCHAR gpio_bit)
{
    if (card == nullptr || !cr->option.thermal_sensor_en)
        return;
    thermal_extra* t = thermal_block(cr);
    ULONGLONG elapsed = 0;
    if (thermal_sample(cr, gpio, gpio_bit, &elapsed) == 0) {
        if (t->thermal_state >= THERMAL_STATE_SDR50)
            return;
        TAV_TRACE(TAV_DBG_CHIP, "Gpio trig low: %lldms\n", elapsed);
        // The comparison is strict: with a limit of 3000, an elapsed time of 3000 does nothing and
        // 3001 acts.
        if (elapsed > cr->option.thermal_sensor_step3_time)
            to_sdr50(cr, card);
    } else {
        if (t->thermal_state <= THERMAL_STATE_NORMAL)
            return;
        TAV_TRACE(TAV_DBG_CHIP, "Gpio trig high: %lldms\n", elapsed);
        if (elapsed > cr->option.thermal_sensor_recovery_time)
            to_normal(cr, card);
    }
}

// Without a ready SD card no sample is taken, so the last level and time stamp stay as they were
// until a card is ready or thermal_sdr50_release clears the stamp.
void thermal_sdr50_polling_func(cr* cr)
{
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr && cr->option.thermal_sensor_en)
        thermal_sdr50_action(cr, sd, THERMAL_GPIO, THERMAL_GPIO_BIT);
    cr_polling_ocp(cr);
}
