// Three-step thermal throttling driven from the polling thread.
#include "thermal_steps.h"

#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/trace.h"
#include "thermal_sdr50.h"

namespace {

bool is_uhs2(card* card) { return (sd_block(card)->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40; }

void uninit_uhs2(cr* cr, card* card)
{
    if (cr->sd_ops_prot->uninit_sd40_hw != nullptr)
        cr->sd_ops_prot->uninit_sd40_hw(cr, card);
}

// The guards every step shares: nothing when the state already is at or beyond the target
// (for the return: already normal), only the wake-up outside RUN; else the card's class
// cleanup, and true.
bool may_enter(cr* cr, card* card, LONG target)
{
    const LONG state = thermal_block(cr)->thermal_state;
    if (target == THERMAL_STATE_NORMAL ? state == THERMAL_STATE_NORMAL : state >= target)
        return false;
    if (thermal_woken_to_run(cr))
        return false;
    sd_card_cleanup(card);
    return true;
}

// The state is entered only when the card came up again; else the next pass retries.
void reset_into(cr* cr, card* card, LONG target)
{
    if (sd_reset_card(cr, card) == 0)
        thermal_block(cr)->thermal_state = target;
}

// Steps 1 and 2 touch only the UHS-II settings: the card's mark, then the UHS-II block
// stopped before the reset.
void kc42_thermal_state_to_uhs2_limit(cr* cr, card* card, LONG target, ULONG mark, const char* what)
{
    if (!may_enter(cr, card, target))
        return;
    TAV_TRACE(TAV_DBG_SD, "%s\n", what);
    card->fallback_flags |= mark;
    uninit_uhs2(cr, card);
    reset_into(cr, card, target);
}

void kc42_thermal_state_to_uhsi(cr* cr, card* card)
{
    if (!may_enter(cr, card, THERMAL_STATE_UHSI))
        return;
    thermal_block(cr)->sd_speed_marks |= SD_SPEED_MARK_NO_SDR104;
    TAV_TRACE(TAV_DBG_SD, "go direct to SDR50\n");
    card->fallback_flags = (card->fallback_flags & ~(SD_FB_UHS2_KEEP_CURRENT | SD_FB_UHS2_RANGE_A)) | SD_FB_NO_UHS2;
    if (is_uhs2(card))
        uninit_uhs2(cr, card);
    reset_into(cr, card, THERMAL_STATE_UHSI);
}

// Back to the card's normal mode: UHS-II may be tried again only where the card had run it.
void kc42_thermal_state_to_normal(cr* cr, card* card)
{
    if (!may_enter(cr, card, THERMAL_STATE_NORMAL))
        return;
    thermal_extra* t = thermal_block(cr);
    TAV_TRACE(TAV_DBG_SD, "go back to normal(sd40) mode\n");
    card->fallback_flags &= ~(SD_FB_UHS2_KEEP_CURRENT | SD_FB_UHS2_RANGE_A | SD_FB_NO_UHS1);
    if (t->sd_speed_marks & SD_SPEED_MARK_UHS2_DONE)
        card->fallback_flags &= ~SD_FB_NO_UHS2;
    else
        card->fallback_flags |= SD_FB_NO_UHS2;
    t->sd_speed_marks &= USHORT(~SD_SPEED_MARK_NO_SDR104);
    if (!cr->option.thermal_direct_to_step3)
        uninit_uhs2(cr, card);
    reset_into(cr, card, THERMAL_STATE_NORMAL);
}

} // namespace

// Step 3 is tested first, so a low input held past it at the first qualifying pass goes
// straight there. Comparisons are strict.
void thermal_steps_action(cr* cr, card* card, USHORT gpio, UCHAR gpio_bit)
{
    if (card == nullptr || !cr->option.thermal_sensor_en)
        return;
    const option& o = cr->option;
    const LONG state = thermal_block(cr)->thermal_state;
    ULONGLONG elapsed = 0;
    if (thermal_sample(cr, gpio, gpio_bit, &elapsed) == 0) {
        if (state >= THERMAL_STATE_UHSI)
            return;
        TAV_TRACE(TAV_DBG_CHIP, "Gpio trig low: %lldms\n", elapsed);
        if (elapsed > o.thermal_sensor_step3_time)
            kc42_thermal_state_to_uhsi(cr, card);
        else if (elapsed > o.thermal_sensor_step2_time && !o.thermal_direct_to_step3)
            kc42_thermal_state_to_uhs2_limit(cr, card, THERMAL_STATE_RANGE_A, SD_FB_UHS2_RANGE_A, "go to range A");
        else if (elapsed > o.thermal_sensor_step1_time && !o.thermal_direct_to_step3)
            kc42_thermal_state_to_uhs2_limit(cr, card, THERMAL_STATE_BYPASS_CURRENT, SD_FB_UHS2_KEEP_CURRENT,
                                             "switch bypass current");
    } else {
        if (state <= THERMAL_STATE_NORMAL)
            return;
        TAV_TRACE(TAV_DBG_CHIP, "Gpio trig high: %lldms\n", elapsed);
        if (elapsed > o.thermal_sensor_recovery_time)
            kc42_thermal_state_to_normal(cr, card);
    }
}
