// The power-ladder steps the kc chip families share (chip_link_power.h).
#include "chip_link_power.h"

#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// Moves the link and the card between full power and ASPM, going through the chip's cr_pm_ops
// table where a slot is filled and the core routine where it is not. The UHS-II steps form a pair
// around the link's sleep: the sleep step records the state the card entered in sd40_dormant_mode,
// and the wake step reads it to leave that same state. A lost wake is only reported, so the caller
// can finish its own wake before having the card identified again. The L1-off value is worked out
// afresh from the options and the seated card at each call.
constexpr USHORT REG_SD_CFG1 = 0xFDA0;
constexpr UCHAR SD_CFG1_FIFO_RST = 0x10;
constexpr UCHAR L1OFF_UHS2_BIT = 0x08;
constexpr ULONG SD40_CTL_HIBERNATE = 1u << 28; // UHS-II cards may hibernate in the dormant state

// Reads the present bits from the host register at each call, so a card counts as seated before it
// has been identified; SD and Memory Stick both count.
bool card_seated(cr* cr) { return (cr_host_read(cr, HOST_BIPR) & (BIPR_SD_PRESENT | BIPR_MS_PRESENT)) != 0; }

bool uhs2_card(cr* cr)
{
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    return sd != nullptr && sd_is_uhs2(static_cast<sd_card*>(sd->extra)->sd_type);
}

} // namespace

void chip_pm_full_on(cr* cr, UCHAR power_mask)
{
    const option& o = cr->option;
    // Both the table and each of its slots may be null, so every step tests the two before
    // choosing the core routine.
    const cr_pm_ops* pm = cr->pm_ops;
    if (pm != nullptr && pm->disable_aspm != nullptr)
        pm->disable_aspm(cr);
    else
        cr_comm_disable_aspm(cr);
    if (power_mask != 0) {
        if (pm != nullptr && pm->force_power_on != nullptr)
            pm->force_power_on(cr, power_mask);
        else
            cr_comm_force_power_on(cr, power_mask);
    }
    if (o.ltr_enabled) {
        TAV_TRACE(TAV_DBG_POWER, "Set active latency%#x\n", o.ltr_active_latency);
        if (pm != nullptr && pm->set_ltr_latency != nullptr)
            pm->set_ltr_latency(cr, o.ltr_active_latency);
        else
            cr_comm_set_ltr_latency(cr, o.ltr_active_latency);
    }
    if (o.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN) {
        if (pm != nullptr && pm->set_l1off_cfg_sub_D0 != nullptr)
            pm->set_l1off_cfg_sub_D0(cr, 1);
        else
            cr_comm_set_l1off_cfg_sub_D0(cr, 1);
    }
}

void chip_set_l1off_cfg_sub_D0(cr* cr, int active, const chip_l1off& l)
{
    const ULONG f = cr->option.dev_flags;
    // Each link state looks at its own substate: an active link with only L1.2 enabled gets 0, as
    // does an idle link with only L1.1.
    const ULONG enable = active ? DEV_FLAG_ASPM_L1_1_EN : DEV_FLAG_ASPM_L1_2_EN;
    UCHAR value = 0;
    if (f & enable) {
        value = active ? cr->option.ltr_l1off_snooze_sspwrgate : cr->option.ltr_l1off_sspwrgate;
        const bool present = card_seated(cr);
        if (l.no_card_bit != 0 && (f & DEV_FLAG_LTR_L1SS_PWR_GATE_CHECK_CARD_EN))
            value = present ? UCHAR(value & ~l.no_card_bit) : UCHAR(value | l.no_card_bit);
        // Runs after the no-card adjustment and touches bit 3 alone: 0xAF becomes 0xA7 for a
        // seated UHS-II card.
        if (l.uhs2_clears_3 && present && uhs2_card(cr))
            value = UCHAR(value & ~L1OFF_UHS2_BIT);
    }
    // Written even when the value is 0, so an earlier L1-off setting does not outlive its
    // substate.
    cr_set_l1off_cfg_sub(cr, value);
    if (active && (f & enable))
        TAV_TRACE(TAV_DBG_POWER, "ltr active and aspm L1.1, L1SUB:%#x\n", value);
    else if (active)
        TAV_TRACE(TAV_DBG_POWER, "ltr active and not aspm L1.1, L1SUB:%#x\n", value);
    else if (f & enable)
        TAV_TRACE(TAV_DBG_POWER, "ltr idle and aspm L1.2, L1SUB:%#x\n", value);
    else
        TAV_TRACE(TAV_DBG_POWER, "ltr idle and not aspm L1.2, L1SUB:%#x\n", value);
}

void chip_sd_fifo_reset(cr* cr)
{
    if (cm_get_ready_card(cr->cm, CARD_CLASS_SD) == nullptr)
        return;
    TAV_TRACE(TAV_DBG_POWER, "SD_ASYNC_FIFO_RST\n");
    cr_wr_reg(cr, REG_SD_CFG1, SD_CFG1_FIFO_RST, 0x00);
    tav_stall_us(10);
}

// Tests only for null and UHS-II; readiness is the caller's part, since the card passed in must
// already be the ready one.
sd_card* chip_uhs2_ready(card* sd)
{
    if (sd == nullptr)
        return nullptr;
    sd_card* b = sd_block(sd);
    return sd_is_uhs2(b->sd_type) ? b : nullptr;
}

uhs2_aspm_sleep chip_uhs2_sleep_for_aspm(cr* cr, card* sd)
{
    sd_card* b = chip_uhs2_ready(sd);
    if (b == nullptr)
        return uhs2_aspm_sleep::no_uhs2_card;
    sd_card_cleanup(sd); // an open pre-read or pre-write ends before the link sleeps
    const bool hibernate = b->sd40_hibernate && (cr->option.sd40_ctl & SD40_CTL_HIBERNATE);
    const UCHAR payload = hibernate ? SD40_DORMANT_PAYLOAD_HIBERNATE : 0;
    if (sd40_process_domant_state(cr, sd, SD40_DORMANT_ENTER, payload) != 0) {
        // Marked awake after a failed entry, so a later wake sends no leave request for a state
        // the card was not recorded as entering.
        b->sd40_dormant_mode = SD40_AWAKE;
        TAV_TRACE(TAV_DBG_ERROR, "entry dormant fail, return\n");
        return uhs2_aspm_sleep::failed;
    }
    // The wake step picks its payload from this, so it must name the state actually requested.
    b->sd40_dormant_mode = hibernate ? SD40_HIBERNATE : SD40_DORMANT;
    return uhs2_aspm_sleep::asleep;
}

uhs2_aspm_wake chip_uhs2_wake_after_aspm(cr* cr, card* sd)
{
    sd_card* b = chip_uhs2_ready(sd);
    if (b == nullptr)
        return uhs2_aspm_wake::no_uhs2_card;
    bool lost = false;
    // A card already awake gets no leave request and is reported as awake.
    if (b->sd40_dormant_mode != SD40_AWAKE) {
        const UCHAR payload = b->sd40_dormant_mode == SD40_HIBERNATE ? SD40_DORMANT_PAYLOAD_HIBERNATE : 0;
        lost = sd40_process_domant_state(cr, sd, SD40_DORMANT_LEAVE, payload) != 0;
    }
    // Cleared even when the leave failed, so a second wake does not repeat it; the loss survives
    // only in the return value.
    b->sd40_dormant_mode = SD40_AWAKE;
    return lost ? uhs2_aspm_wake::lost : uhs2_aspm_wake::awake;
}

void chip_uhs2_identify_again(cr* cr, card* sd)
{
    // The card may have lost its state with the link: it is released and identified
    // again at once, so the request that woke the reader finds it ready, or finds it gone.
    TAV_TRACE(TAV_DBG_ERROR, "exit dormant fail, identify the card again\n");
    sd_release(cr, sd);
    // The ready flag is dropped before the reset, so the earlier identification's mark does not
    // stand while the card is identified anew.
    card_clear_flag(sd, CARD_READY);
    process_card_reset(sd);
}
