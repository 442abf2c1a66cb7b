// kc32 and kc53 CMD6 switch function of a UHS-I card: the core's legacy sequence with the
// DDR200 mode (group 2 function 14) for cards whose SCR and CID mark them as DDR200 cards,
// the current limit switched before the access mode, and the DDR configuration written
// once.
#include "core/cards/sd.h"
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cards/sd_switch.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

// Picks the fastest usable mode, switches the card to it and records the outcome in the card's
// state block. A query comes first, then modes barred by earlier failures are masked out, and the
// choice falls on DDR200 in group 2 or an access mode in group 1. The current limit, the mode
// switch and the DDR timing follow in that order, the timing depending on the type bits set after
// the switch. A failed switch leaves a mark in sd_switch_fail, so a later call that finds it there
// chooses a lower mode.
constexpr int FUNC_DDR200 = 14;               // group 2 (command system)
constexpr USHORT GROUP2_DDR200 = 1u << FUNC_DDR200;
constexpr UCHAR SWITCH_FAIL_DDR200 = 0x40;    // sd_switch_fail: DDR200 barred
constexpr ULONG CAP_DDR200 = 0x1000;

// sd_switch_fail after a failed switch: the mode and the ones above it are barred.
UCHAR failed_switch_mark(int group, int function)
{
    // Bit 6 stands for DDR200 and the lower bits match group 1 function numbers. The marks
    // accumulate: 0x48 adds SDR104 (bit 3), 0x58 adds DDR50 (bit 4) and 0x5C adds SDR50 (bit 2),
    // so the caller can assign a mark without losing the bars above it.
    if (group == 2)
        return SWITCH_FAIL_DDR200;
    switch (function) {
    case SD_FUNC_SDR104: return 0x48;
    case SD_FUNC_DDR50: return 0x58;
    case SD_FUNC_SDR50: return 0x5C;
    default: return 0;
    }
}

int switch_current_limit(cr* cr, card* card, UCHAR width)
{
    sd_card* sd = sd_block(card);
    const int limit = sd_pick_current_limit(sd->func_group4_mask, cr->option.SdCurrentPrior);
    TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_4: func_to_switch = 0x%02x\n", limit);
    // A negative pick means there is no limit to switch, which is not an error.
    if (limit < 0)
        return 0;
    // Stays 0 if the switch below fails. Such a failure is tolerated and the mode switch still
    // goes ahead, unless the card has gone.
    sd->sd_current_limit = 0;
    int taken = limit;
    const int result = sd_comm_check_switch(cr, card, 4, limit, width, &taken);
    if (result == 0)
        sd->sd_current_limit = UCHAR(taken);
    else if (sd->sd_err_flag & SD_ERR_NO_CARD)
        return KC31_FAIL(cr);
    TAV_TRACE(TAV_DBG_SD, "Switch current limit finished! (%d)\n", result);
    return 0;
}

void take_ddr200(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const option& o = cr->option;
    sd->sd_type |= SD_TYPE_DDR200;
    sd->tx_phase = o.sd_ddr200_default_tx_phase;
    sd->rx_phase = o.sd_ddr200_default_rx_phase;
    // The same three-bit setting goes into two fields: a value of 5 is written as 0x0A under mask
    // 0x0E and as 0x50 under mask 0x70.
    cr_wr_reg(cr, KC32_REG_DDR200_AV12_A, 0x0E, UCHAR(o.ddr200_av12_ctl << 1));
    cr_wr_reg(cr, KC32_REG_DDR200_AV12_B, 0x70, UCHAR(o.ddr200_av12_ctl << 4));
}

} // namespace

// Any one signature is enough. The caller must supply at least 8 SCR bytes and 14 CID bytes, as
// scr[7] and cid[13] are read.
bool kc32_card_takes_ddr200(const UCHAR* scr, const UCHAR* cid)
{
    const bool scr_bit = (scr[3] & 0x80) != 0;
    const UCHAR cid_nibble = cid[13] >> 4;
    if (scr[4] == '3' && scr[5] == '3' && scr[6] == '0' && scr[7] == '9' && cid_nibble == 7)
        return true;
    // The last byte is compared with binary zero, not with the character '0'.
    if (scr[4] == 'A' && scr[5] == 'S' && scr[6] == 'o' && scr[7] == 0)
        return true;
    if (scr[6] == 'd' && scr[7] == '2' && scr_bit)
        return true;
    if (cid_nibble == 0xA && scr_bit)
        return true;
    return cid[1] == 'S' && cid[2] == 'D' && cid[3] == 'S' && (cid[4] == 'F' || cid[4] == 'N' || cid[4] == 'R');
}

int kc32_sd_switch_function_legacy(cr* cr, card* card, UCHAR width)
{
    sd_card* sd = sd_block(card);
    if (sd_check_switch_mode(cr, card, SD_SWITCH_CHECK, 0, 0, width) != 0)
        return KC31_FAIL(cr);
    // For example, a mask of 0x1F after a failed SDR104 switch (mark 0x48) becomes 0x17, leaving
    // DDR50 and SDR50 to choose from.
    sd->func_group1_mask &= UCHAR(~sd->sd_switch_fail);
    TAV_TRACE(TAV_DBG_SD, "After masked with sd_switch_fail,func_group1_mask = 0x%x\n", sd->func_group1_mask);
    int group = 1, function = SD_FUNC_DEFAULT;
    if (kc32_card_takes_ddr200(sd->raw_scr, sd->raw_cid)) {
        // The DDR200 bar is bit 6 of the mark but function 14 is bit 14 of the group 2 mask, so it
        // needs its own translation.
        if (sd->sd_switch_fail & SWITCH_FAIL_DDR200)
            sd->func_group2_mask &= USHORT(~GROUP2_DDR200);
        TAV_TRACE(TAV_DBG_SD, "After masked with sd_switch_fail,func_group2_mask = 0x%x\n", sd->func_group2_mask);
        // If either the card or the host side lacks DDR200, group stays 1 and the ordinary access
        // mode choice below applies.
        if ((sd->func_group2_mask & GROUP2_DDR200) && (sd_capability(cr) & CAP_DDR200)) {
            group = 2;
            function = FUNC_DDR200;
        }
    } else {
        TAV_TRACE(TAV_DBG_SD, "The card doesn't support DDR200.\n");
    }
    if (group == 1) {
        function = sd_pick_access_mode(sd->func_group1_mask, cr->option.SdSpeedPrior, sd_capability(cr),
                                       sd_sdr104_barred(cr));
        // The replacement needs SDR50 to be still offered (bit 2 of the mask); otherwise DDR50 is
        // kept.
        if ((sd->sd_lock_status & SD_LOCK_NO_DDR50) && function == SD_FUNC_DDR50 && (sd->func_group1_mask & 0x04)) {
            TAV_TRACE(TAV_DBG_SD, "Using SDR50 instead of DDR50 for SD Lock\n");
            function = SD_FUNC_SDR50;
        }
    }
    // The comparison also takes in DDR200, whose function number is 14, although it belongs to
    // another group.
    if (function >= SD_FUNC_SDR50) {
        if (switch_current_limit(cr, card, width) != 0)
            return CR_FAIL_STEP;
    } else {
        TAV_TRACE(TAV_DBG_SD, "Doesn't need switch current limit!\n");
    }
    if (function != SD_FUNC_DEFAULT) {
        if (group == 2)
            TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_2: func_to_switch = 0x%02x\n", function);
        else
            TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_1: func_to_switch = 0x%02x\n", function);
        int switched = function;
        if (sd_comm_check_switch(cr, card, group, function, width, &switched) != 0) {
            // A zero mark, as for high speed, leaves the earlier bars in place.
            if (const UCHAR mark = failed_switch_mark(group, function))
                sd->sd_switch_fail = mark;
            return KC31_FAIL(cr);
        }
        if (group == 2)
            take_ddr200(cr, card);
        else
            sd_take_access_mode(cr, card, switched);
    }
    // Read again only now, because the calls above may have added the mode bits tested next.
    const ULONG t = sd->sd_type;
    if (sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200)) {
        if (sd_set_ddr_cfg(cr, 0) != 0 || sd_set_sample_push_timing(cr, card) != 0)
            return KC31_FAIL(cr);
    }
    return 0;
}
