// Run states, the polling pass, the three-level power ladder and the auto-delink stages.
#include "cr_pm.h"

#include "cm.h"
#include "config/device_parameters.h"
#include "config/first_load.h"
#include "frame/device_ext.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_led.h"
#include "cr_regs.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "transport.h"

namespace {

// Indexed by the state value, so the order must match the TAVX_STAT_ values, with DISCONNECT last;
// state_name answers "?" for a value outside them.
const PCSTR state_names[] = {"INIT", "IDLE", "RUN", "SS", "DELINK", "SUSPEND", "ABORT", "DISCONNECT"};

PCSTR state_name(LONG s) { return s >= 0 && s <= TAVX_STAT_DISCONNECT ? state_names[s] : "?"; }

bool pm_slot_set(cr* cr) { return cr->pm_ops != nullptr; }

// The chip's own slot replaces the common default; the two are not run together.
void pm_full_on(cr* cr)
{
    if (pm_slot_set(cr) && cr->pm_ops->pm_full_on != nullptr)
        cr->pm_ops->pm_full_on(cr);
    else
        cr_comm_pm_full_on(cr);
}

void pm_power_saving(cr* cr)
{
    if (pm_slot_set(cr) && cr->pm_ops->power_saving != nullptr)
        cr->pm_ops->power_saving(cr);
    else
        cr_comm_pm_power_saving(cr);
}

// While this event bit is set, the ladder leaves the LED as it is.
bool host_drives_led(cr* cr) { return (cr->pm_event & (1 << PM_EVENT_HOST_LED)) != 0; }

bool any_card_ready_not_ejected(cm* m)
{
    CM_FOR_EACH_CARD(m, c) {
        if ((c->flags & CARD_READY) && !(c->flags & CARD_EJECTED))
            return true;
    }
    return false;
}

// RUN (and INIT): full power; counts passes without work. true: go on as IDLE.
bool step_run(cr* cr)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "enter TAVX_STAT_RUN: ss_counter=%d, idle_counter=%d\n", cr->ss_counter,
              cr->idle_counter);
    // The power-up runs only on a change of level. It also restarts the time that cr_auto_delink
    // measures.
    if (cr->pm_level != PM_LEVEL_FULL_ON) {
        cr_pm_full_on_extra(cr);
        pm_full_on(cr);
        cr->pm_level = PM_LEVEL_FULL_ON;
        cr->last_active_ms = cr_now_ms();
    }
    cr->ss_counter = 0;
    // With idle_max_cnt 3, three passes return false and the fourth goes on. cr_set_stat zeroes
    // the counter for every state but IDLE.
    if (ULONG(cr->idle_counter) < cr->option.idle_max_cnt) {
        cr->idle_counter++;
        return false;
    }
    return true;
}

// IDLE: power saving; counts passes. true: go on as SS.
bool step_idle(cr* cr)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "enter TAVX_STAT_IDLE: ss_counter=%d\n", cr->ss_counter);
    cm_do_remaining_work(cr->cm);
    // Read before cr_set_stat changes it, so a pass arriving from RUN still divides by the
    // interval of RUN. The floor of 1 keeps the division valid. A hold time of 5 and an interval
    // of 100 give 50 passes.
    const LONG interval = cr->polling_interval > 0 ? cr->polling_interval : 1;
    const LONG ss_count = LONG(tav_ss_hold_time * 1000) / interval;
    cr_set_stat(cr, TAVX_STAT_IDLE);
    if (cr->pm_level != PM_LEVEL_SAVING) {
        if (!host_drives_led(cr)) {
            cr_turn_off_led(cr);
            cr_disable_auto_blink(cr);
        }
        pm_power_saving(cr);
        cr->pm_level = PM_LEVEL_SAVING;
    }
    if (cr->ss_counter < ss_count) {
        cr->ss_counter++;
        return false;
    }
    return true;
}

// SS: maximum saving. The work is done once, on entry; later passes find the level already set and
// change nothing.
void step_ss(cr* cr)
{
    TAV_TRACE(TAV_DBG_INTCTRL, "enter TAVX_STAT_SS\n");
    if (cr->tavx_stat != TAVX_STAT_SS)
        cr_set_stat(cr, TAVX_STAT_SS);
    if (cr->pm_level != PM_LEVEL_SAVING_MAX) {
        if (!host_drives_led(cr)) {
            if (cr->option.led_always_on && any_card_ready_not_ejected(cr->cm))
                cr_turn_on_led(cr);
            else
                cr_turn_off_led(cr);
        }
        // This slot has no common default; a chip without it still gets the level recorded and the
        // framework step below.
        if (pm_slot_set(cr) && cr->pm_ops->power_saving_max != nullptr)
            cr->pm_ops->power_saving_max(cr);
        cr->pm_level = PM_LEVEL_SAVING_MAX;
        cr_pm_power_saving_max_extra(cr);
    }
    // Restores SS, and its polling interval, if the calls above left another state.
    if (cr->tavx_stat != TAVX_STAT_SS)
        cr_set_stat(cr, TAVX_STAT_SS);
}

} // namespace

// Setting a state again is not a no-op: any state but IDLE restarts the idle count, and the
// polling interval is taken afresh from the options.
void cr_set_stat(cr* cr, LONG state)
{
    if (state != TAVX_STAT_IDLE)
        cr->idle_counter = 0;
    if (cr->tavx_stat != state) {
        TAV_TRACE(TAV_DBG_CHIP, "set stat from %s to %s\n", state_name(cr->tavx_stat), state_name(state));
        cr->tavx_stat = state;
    }
    switch (state) {
    case TAVX_STAT_IDLE:
        cr->polling_interval = LONG(cr->option.working_interval_idle);
        break;
    case TAVX_STAT_SS:
        cr->polling_interval = LONG(cr->option.working_interval_ss);
        break;
    default:
        cr->polling_interval = LONG(cr->option.working_interval_run);
        break;
    }
}

// Only records the level, without touching the chip. The ladder compares against it, so recording
// anything but PM_LEVEL_FULL_ON makes the next RUN pass power up again.
void cr_pm_set_power_level(cr* cr, USHORT level) { cr->pm_level = level; }

// One pass can descend several steps. step_run zeroes ss_counter, so a pass starting in RUN
// reaches SS only if the hold count is 0 or less. From DELINK on, the ladder leaves the state
// alone.
void cr_pm_update_pm_real(cr* cr)
{
    switch (cr->tavx_stat) {
    case TAVX_STAT_INIT:
    case TAVX_STAT_RUN:
        if (step_run(cr) && step_idle(cr))
            step_ss(cr);
        break;
    case TAVX_STAT_IDLE:
        if (step_idle(cr))
            step_ss(cr);
        break;
    case TAVX_STAT_SS:
        step_ss(cr);
        break;
    case TAVX_STAT_DELINK:
    case TAVX_STAT_SUSPEND:
    case TAVX_STAT_ABORT:
    case TAVX_STAT_DISCONNECT:
        break;
    default:
        TAV_TRACE(TAV_DBG_POWER, "Unknonwn state: %d\n", cr->tavx_stat);
        break;
    }
}

int cr_polling_func(cr* cr)
{
    if (cr->tavx_stat > TAVX_STAT_DISCONNECT)
        TAV_TRACE(TAV_DBG_POWER, "Unknonwn state: %d\n", cr->tavx_stat);
    cr_run_deferred_interrupt_work(cr);
    if (cr->ops != nullptr && cr->ops->polling_func != nullptr)
        cr->ops->polling_func(cr);
    // A delinked reader gets no ladder or card pass, but falls through to cr_auto_delink so that
    // the later stages can still come due.
    if (cr->tavx_stat != TAVX_STAT_DELINK) {
        cr_pm_update_pm_real(cr);
        // The card step works on a copy, so a change to cr->option during the pass does not reach
        // it.
        const option snapshot = cr->option;
        cm_polling_step(cr->cm, &snapshot);
    }
    // Returns without refreshing last_active_ms; the elapsed time has to grow from pass to pass
    // for the stages to come due.
    if (cr->option.auto_delink_en && cr->option.auto_delink_allowed && !cm_any_card_flag(cr->cm, CARD_READY | CARD_EJECTED)) {
        cr_auto_delink(cr);
        return 0;
    }
    // A card is present or delink is not permitted: forget the stages taken, so that the next
    // delink starts at stage 1 with a full wait.
    for (ULONG bit = PM_EVENT_DELINK_1; bit <= PM_EVENT_DELINK_3; bit++)
        InterlockedAnd(&cr->pm_event, ~LONG(1u << bit));
    cr->last_active_ms = cr_now_ms();
    return 0;
}

// A chip without a setup slot counts as success.
int cr_pm_setup(cr* cr)
{
    if (pm_slot_set(cr) && cr->pm_ops->setup != nullptr)
        return cr->pm_ops->setup(cr);
    TAV_TRACE(TAV_DBG_POWER, "cr->pm_ops->setup is not implemented\n");
    return 0;
}

void cr_prepare_run(cr* cr)
{
    if (cr->ops != nullptr && cr->ops->prepare_run != nullptr)
        cr->ops->prepare_run(cr);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s: ops->prepare_run() not implemented\n", cr->chip_name);
}

// The stage times add up: 1000, 2000 and 3000 put the stages at 1000, 3000 and 6000 ms. Each call
// takes at most one stage, and the event bits keep it from repeating, so a long gap still runs
// them in order over successive passes. Stage 3 only sets its mark.
void cr_auto_delink(cr* cr)
{
    const ULONGLONG elapsed = cr_now_ms() - cr->last_active_ms;
    TAV_TRACE(TAV_DBG_CHIP, "elapse time before auto delink: %lldms\n", elapsed);
    const ULONG* t = cr->option.delink_stage_time;
    const LONG ev = cr->pm_event;
    if (elapsed >= t[0] && !(ev & (1 << PM_EVENT_DELINK_1))) {
        cr_delink_stage1(cr);
        InterlockedOr(&cr->pm_event, 1 << PM_EVENT_DELINK_1);
    } else if (elapsed >= ULONGLONG(t[0]) + t[1] && !(ev & (1 << PM_EVENT_DELINK_2))) {
        cr_delink_stage2(cr);
        InterlockedOr(&cr->pm_event, 1 << PM_EVENT_DELINK_2);
    } else if (elapsed >= ULONGLONG(t[0]) + t[1] + t[2] && !(ev & (1 << PM_EVENT_DELINK_3))) {
        InterlockedOr(&cr->pm_event, 1 << PM_EVENT_DELINK_3);
    }
}

// The delink stages take the link through L1 when the reader may use it there.
bool delink_l1_step(const option& o) { return o.autoDelinkInL1 && (o.dev_aspm_val || o.ss_en); }

void cr_delink_stage1(cr* cr)
{
    const option& o = cr->option;
    const bool l1_step = delink_l1_step(o);
    if (pm_slot_set(cr) && cr->pm_ops->delink != nullptr)
        cr->pm_ops->delink(cr);
    cr_set_stat(cr, TAVX_STAT_DELINK);
    cr_clear_first_load(cr);
    // The polling pass comes here only with no card ready or ejected, so a card that is merely
    // inserted was never brought up. Bits 1 and 3 are then set at once, where the ordinary delink
    // sets bit 1 alone.
    if (cm_any_card_flag(cr->cm, CARD_INSERTED)) {
        TAV_TRACE(TAV_DBG_CHIP, "False card inserted, do force delink\n");
        if (l1_step)
            cr_wr_reg(cr, 0xFE60, 0x03, 0x01);
        cr_wr_reg(cr, 0xFE5B, 0x0A, 0x0A);
        if (l1_step)
            cr_delink_l1_enter(cr);
        // Moves the last activity back past all the stage times (6001 ms for 1000, 2000 and 3000),
        // so the next two polling passes take stages 2 and 3 without waiting.
        cr->last_active_ms -= ULONGLONG(o.delink_stage_time[0]) + o.delink_stage_time[1] + o.delink_stage_time[2] + 1;
        return;
    }
    TAV_TRACE(TAV_DBG_CHIP, "No card inserted, do delink\n");
    if (l1_step)
        cr_wr_reg(cr, 0xFE60, 0x03, 0x01);
    if (o.bipr_write_back)
        cr_host_write(cr, HOST_BIPR, cr->int_reg);
    TAV_TRACE(TAV_DBG_CHIP, "BIPR: 0x%x\n", cr_host_read(cr, HOST_BIPR));
    cr_host_write(cr, HOST_BIER, 0);
    TAV_TRACE(TAV_DBG_CHIP, "BIER: 0x%x\n", cr_host_read(cr, HOST_BIER));
    cr_wr_reg(cr, 0xFE5B, 0x02, 0x02);
    // L1 is entered last, after the register writes of this stage.
    if (l1_step)
        cr_delink_l1_enter(cr);
}

void cr_delink_stage2(cr* cr)
{
    TAV_TRACE(TAV_DBG_CHIP, "Try to do force delink\n");
    // Lets go of the L1 hold from stage 1 before the register write that forces the delink.
    if (delink_l1_step(cr->option))
        cr_delink_l1_exit(cr);
    cr_wr_reg(cr, 0xFE5B, 0x0A, 0x0A);
}

// The reader's configuration bytes 0x44 and 0x45 hold its link in L1 (2, 0) or let it go
// (0, 0). They go through the operating system's configuration access: PASSIVE_LEVEL.
void cr_delink_l1_enter(cr* cr)
{
    cr_write_config_byte(cr, 0x44, 0x02);
    cr_write_config_byte(cr, 0x45, 0x00);
}

void cr_delink_l1_exit(cr* cr)
{
    cr_write_config_byte(cr, 0x44, 0x00);
    cr_write_config_byte(cr, 0x45, 0x00);
}

// Clears both delink bits and withdraws the permission, so the next polling pass drops the stage
// marks instead of delinking again. The run state is left as it was.
void tavx_undo_delink(cr* cr)
{
    cr->option.auto_delink_allowed = 0;
    cr_wr_reg(cr, 0xFE5B, 0x0A, 0);
}

// The first delink ends the first load: the chip key forgets it, and the parameter is
// cleared so the first-load delink delay is not taken again.
void cr_clear_first_load(cr* cr)
{
    // Stage 1 calls this at every delink; once the parameter is 0, later calls return here and the
    // key is not written again.
    fdx* f = cr->fdx;
    if (f == nullptr || f->CurrentPara == nullptr || !f->CurrentPara->driverFirstLoad)
        return;
    tav_store_first_load_over(f);
    f->CurrentPara->driverFirstLoad = 0;
}
