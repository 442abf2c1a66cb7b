// The card step of the polling pass: deglitch, debounce, over-current, then the release
// of removed cards and the reset of newly inserted ones.
#include "cards/sd.h"
#include "cm.h"
#include "cr_clock.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_led.h"
#include "cr_pm.h"
#include "cr_regs.h"
#include "config/device_parameters.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "tr_pcie.h"

namespace {

// The class is tested first because extra is read as an sd_card for SD cards only; another class
// gives 0, which matches no SD type.
ULONG sd_type_of(card* c) { return c->class_id == CARD_CLASS_SD ? static_cast<sd_card*>(c->extra)->sd_type : 0; }

// Both bits are masked and compared with one, so a card that also carries the MMC bit does not
// count as SD Express.
bool is_sd_express(card* c) { return (sd_type_of(c) & (SD_TYPE_SD_EXPRESS | SD_TYPE_MMC)) == SD_TYPE_SD_EXPRESS; }

// A missing operation gives -1. In process_card_reset that counts as a failed attempt, while the
// cleanup, release and disable calls ignore it.
int class_op(int (*op)(card*), card* c) { return op != nullptr ? op(c) : -1; }

// A card reset counts as activity for the idle decision of runtime D3 (the time the idle
// timer measures from). Only the idle time is restarted, the request paths' wake is not run:
// a reset runs under the I/O token (polling pass or SCSI command), so the reader is in D0,
// and with the power framework that wake activates the component and waits for it, which
// waits for the device-power-required work, whose pending idle D3 request waits for the
// token held here. The LUNs' eject and removal marks that the wake would clear are cleared
// by the card-status update once the card is gone or exchanged.
void cr_inform_reset(cr* cr)
{
    TAV_TRACE(TAV_DBG_INFO, "Update LastResentIoTime \n");
    if (cr->fdx == nullptr)
        return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    cr->fdx->Io.LastResentIoTime = now.QuadPart;
}

} // namespace

// Drops the reset requests that the chip's deglitch hook does not confirm and returns 1 if it
// dropped one. Class n is bit n of need_reset but bit 16 + n of the hook's answer, so a class
// numbered 2 is confirmed by bit 18. Without a hook the requests stand.
int cr_cd_deglitch(cr* cr, const option*)
{
    // Taken before the hook runs, so a request for another class that arrives meanwhile is not
    // dropped by an answer that may not cover it.
    const LONG pending = cr->need_reset;
    if (cr->ops == nullptr || cr->ops->cd_deglitch == nullptr)
        return 0;
    const ULONG confirmed = cr->ops->cd_deglitch(cr);
    int dropped = 0;
    const int order[] = {CARD_CLASS_MS, CARD_CLASS_SD, CARD_CLASS_XD};
    for (int cls : order) {
        if ((pending & (1 << cls)) && !(confirmed & (1u << (16 + cls)))) {
            tav_clear_bit(ULONG(cls), &cr->need_reset);
            dropped = 1;
        }
    }
    return dropped;
}

// Turns the removed and need_reset bits into the release and reset maps that process_card_status
// acts on. A removal passes at once; an insertion must last for cd_debounce_time, measured across
// polling passes. With a time of 100 and passes at 0, 50 and 100 ms, the first starts the clock,
// the second waits and the third sets the reset bit. Even a time of 0 needs a second pass.
int cr_common_cd_debounce(cr* cr)
{
    ULONG reset_map = 0, release_map = 0;
    CM_FOR_EACH_CARD(cr->cm, c) {
        TAV_TRACE(TAV_DBG_INTCTRL, "card:%s\n", c->name);
        const ULONG bit = ULONG(c->class_id);
        // Removal is handled first and stops the debounce, so a card pulled and put back between
        // two passes is released now and waits the full time again before its reset.
        if (tav_test_bit(bit, &cr->removed)) {
            TAV_TRACE(TAV_DBG_INTCTRL, "release: %s\n", c->name);
            card_clear_flag(c, CARD_INSERTED);
            release_map |= 1u << bit;
            cr_flush_rb(cr);
            tav_clear_bit(bit, &cr->removed);
            c->debounce_active = 0;
        }
        if (tav_test_bit(bit, &cr->need_reset)) {
            if (c->debounce_active) {
                const ULONGLONG elapsed = cr_now_ms() - c->debounce_start_ms;
                TAV_TRACE(TAV_DBG_INTCTRL, "CD debounce time:%lld\n", elapsed);
                if (elapsed >= cr->option.cd_debounce_time) {
                    cr_flush_rb(cr);
                    reset_map |= 1u << bit;
                    tav_clear_bit(bit, &cr->need_reset);
                    c->debounce_active = 0;
                    // A new insertion starts with clean fallback and failure records, except that
                    // fallback_flags is kept in fast mode.
                    if (cr->option.ft2_fast_mode == 0)
                        c->fallback_flags = 0;
                    c->fallback_flags2 = 0;
                    c->sd40_hd_failures = 0;
                    c->sd40_fd_failures = 0;
                }
            } else {
                TAV_TRACE(TAV_DBG_INTCTRL, "reset: %s\n", c->name);
                c->debounce_active = 1;
                c->debounce_start_ms = cr_now_ms();
            }
            cr_set_stat(cr, TAVX_STAT_RUN);
        }
    }
    // The maps are replaced, not merged, so a reset bit left behind by a failed reset does not
    // survive into the next pass.
    cr->reset_map = reset_map;
    cr->release_map = release_map;
    TAV_TRACE(TAV_DBG_INTCTRL, "reset_map:0x%lx, release_map=0x%lx\n", reset_map, release_map);
    return 0;
}

int cr_common_detect_card(cr* cr, int card_class)
{
    // With this option set the presence register is not consulted, and an SD card is reported as
    // present.
    if (card_class == CARD_CLASS_SD && cr->option.sd_d3_cd_en) {
        TAV_TRACE(TAV_DBG_SD, "SDD3CDEnable=1, return STATUS_SUCCESS\n");
        return 0;
    }
    if (card_class != CARD_CLASS_SD && card_class != CARD_CLASS_MS) {
        TAV_TRACE(TAV_DBG_ERROR, "Wrong card type: 0x%x\n", card_class);
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    const ULONG present = card_class == CARD_CLASS_SD ? BIPR_SD_PRESENT : BIPR_MS_PRESENT;
    if (cr_host_read(cr, HOST_BIPR) & present)
        return 0;
    CR_FAIL(cr);
    return CR_FAIL_STEP;
}

// Undoes a card's state around its cleanup and release operations. CARD_READY and CARD_EJECTED are
// cleared after those operations, so they still see both flags as they were. Clearing FAIL_RESET
// here is what allows the next inserted card to be reset.
int process_card_release(card* c)
{
    cr* cr = c->cm->cr;
    cr->adma3_active = 0;
    TAV_TRACE(TAV_DBG_CARD, "%s\n", c->name);
    card_clear_flag(c, CARD_INSERTED | CARD_OVER_CURRENT | FAIL_RESET | CARD_SKIP_RELEASE | FAIL_RW | CARD_MEDIUM_CHANGED);
    class_op(c->cleanup, c);
    class_op(c->release, c);
    card_clear_flag(c, CARD_READY | CARD_EJECTED);
    c->release_count++;
    cr->release_map &= ~(1u << c->class_id);
    c->cm->cur_card = nullptr;
    cr->adma3_active = cr->adma3_allowed;
    return 0;
}

int process_card_reset(card* c)
{
    cr* cr = c->cm->cr;
    cr_inform_reset(cr);
    // Worked out again at each reset, so a changed option takes effect with the next card;
    // process_card_release copies it into adma3_active.
    cr->adma3_allowed = cr_has_adma3(cr) ? cr_adma3_permitted(cr->option) : 0;
    cr->parallel_cmd13 = cr->option.cq_parallel_enable;
    int result = 0;
    // A card that is ready or has already failed is left alone and gives 0.
    if (c->flags & (CARD_READY | FAIL_RESET))
        goto done;

    TAV_TRACE(TAV_DBG_CARD, "reset card:%s\n", c->name);
    card_set_flag(c, CARD_INSERTED);
    if (!(cr->pm_event & (1 << PM_EVENT_HOST_LED)))
        cr_enable_auto_blink(cr);
    {
        // These variables sit in a block of their own because C++ does not let the goto above jump
        // past their initialisation into their scope.
        bool keep_power = false;
        // Stays -1 when reset_attempts is 0, so a card that was never tried takes the failure
        // path.
        result = -1;
        for (LONG i = 0; i < c->reset_attempts; i++) {
            // Cleared for each attempt, so the test after the reset sees an error of this attempt
            // and not of an earlier one.
            cr->tr->hw_err = 0;
            c->reset_attempt = i;
            // Checked from the second attempt on, once a reset has already failed. An over-current
            // ends the retries with result 1.
            if (cr->option.ocp_en && i > 0 && cr_check_ocp(cr) == 1) {
                TAV_TRACE(TAV_DBG_CARD, "OCP been occurred!\n");
                result = 1;
                break;
            }
            result = class_op(c->reset, c);
            if (result == 0) {
                card_set_flag(c, CARD_READY);
                c->cm->cur_card = c;
                cr->reset_map &= ~(1u << c->class_id);
                goto done;
            }
            // Leaves the loop with the slot still powered for the SD Express flow. The card is
            // nevertheless marked FAIL_RESET and disabled below, and the failed result is
            // returned.
            if (is_sd_express(c)) {
                TAV_TRACE(TAV_DBG_CARD, "Go to SD Express flow\n");
                keep_power = true;
                break;
            }
            if (c->class_id == CARD_CLASS_SD) {
                // The switch is made once: with sdio_switched set, a further failure is retried
                // like that of another SD card.
                if ((cr->sdio_flags & 1) && !cr->sdio_switched) {
                    cr_switch_to_sdio(cr);
                    keep_power = true;
                    break;
                }
                if (cr->tr->hw_err) {
                    // Gives the hardware time to settle after an error. The wait also follows the
                    // last attempt, so three attempts that all end this way spend 1800 ms here.
                    tav_delay_ms(600);
                    cr->tr->hw_err = 0;
                }
            }
        }
        TAV_TRACE(TAV_DBG_CARD, "Err reset card:%s\n", c->name);
        c->capacity = 0;
        // Stops process_card_status from resetting the card again until process_card_release
        // clears the flag.
        card_set_flag(c, FAIL_RESET);
        class_op(c->disable, c);
        if (!keep_power)
            cr_poweroff_slot(cr, c->class_id);
    }
done:
    TAV_TRACE(TAV_DBG_SD, "-------------------- card reset done --------------------\n");
    return result;
}

void cr_card_status_changed(cr* cr)
{
    fdx* f = cr->fdx;
    // The update is scheduled from here only when the card-detect thread is disabled in the
    // parameters.
    if (f != nullptr && f->CurrentPara != nullptr && !f->CurrentPara->card_detectthread_en)
        tr_schedule_update_bus_relations(f);
}

// Runs the release before the reset, so an exchanged card with both bits set is taken down and
// brought up in one pass. The result is 1 when neither step ran, otherwise that of the last step
// run; a nonzero hook_status turns it into 0.
int process_card_status(card* c, ULONG hook_status)
{
    cr* cr = c->cm->cr;
    TAV_TRACE(TAV_DBG_INTCTRL, "%s: reset_map: 0x%lx, release_map: 0x%lx,exist_map: 0x%lx, %s: status: 0x%x\n",
              cr->chip_name, cr->reset_map, cr->release_map, cr->exist_map, c->name, c->flags);
    int result;
    if ((c->flags & CARD_SKIP_RELEASE) || !(cr->release_map & (1u << c->class_id))) {
        TAV_TRACE(TAV_DBG_INTCTRL, "%s: skip process_card_release!\n", c->name);
        result = 1;
    } else {
        result = process_card_release(c);
        cr_card_status_changed(cr);
    }
    // The flags are read again after the release, which may just have cleared FAIL_RESET for the
    // new card.
    if ((c->flags & FAIL_RESET) || !(cr->reset_map & (1u << c->class_id))) {
        TAV_TRACE(TAV_DBG_INTCTRL, "%s: skip process_card_reset!\n", c->name);
        return hook_status != 0 ? 0 : result;
    }
    result = process_card_reset(c);
    cr_card_status_changed(cr);
    cr->last_active_ms = cr_now_ms();
    return hook_status != 0 ? 0 : result;
}

// One polling pass, in a fixed order: deglitch first, so that a spurious request does not start a
// debounce, then the debounce that fills the maps, then over-current, and last the cards that
// consume the maps. The return value is that of the last card handled, or 0 when there was none.
int cm_polling_step(cm* m, const option* snapshot)
{
    cr* cr = m->cr;
    if (cr->need_reset != 0)
        cr_cd_deglitch(cr, snapshot);
    if (cr->ops != nullptr && cr->ops->cd_debounce != nullptr)
        cr->ops->cd_debounce(cr);
    else
        cr_common_cd_debounce(cr);
    if (cr->ops != nullptr && cr->ops->process_ocp != nullptr)
        cr->ops->process_ocp(cr);
    else
        cr_comm_process_ocp(cr);
    ULONG status = 0;
    int result = 0;
    CM_FOR_EACH_CARD(m, c) {
        // Cards whose class is outside the group's mask are neither released nor reset here.
        if (!(m->group.card_mask & (1u << c->class_id)))
            continue;
        if ((c->flags & CARD_INSERTED) && c->chip_hook != nullptr)
            status = c->chip_hook(c, 1u << c->class_id);
        result = process_card_status(c, status);
    }
    return result;
}
