// The CMD6 switch function: query and switch with its retries, the legacy sequence that
// raises an SD card to its fastest allowed access mode and current limit, the UHS-II power
// limit, and the step of the identification that runs them.
#include "sd_switch.h"

#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "host/thermal_sdr50.h"
#include "sd_modes.h"
#include "sd_protocol.h"

// Raises the card to a faster access mode with CMD6. sd_do_switch_action turns the fallback flags
// into excluded modes and runs the chip's sequence or the legacy one. The legacy sequence first
// sends a group 0 query, because the later choices need the masks it fills, then switches group 1
// (access mode) and, above high speed, group 4 (current limit). Every switch is a check pass
// followed by a set pass, both judged on the 64-byte status. Modes that failed collect in
// sd_switch_fail, so a later round chooses from fewer.
ULONG sd_switch_argument(UCHAR mode, int group, int function)
{
    ULONG arg = ULONG(mode) << 24 | 0x00FFFFFF;
    if (group >= 1 && group <= 4) {
        // Each group owns one nibble, group 1 the lowest. Mode 0x80, group 4, function 1 gives
        // shift 12 and the argument 0x80FF1FFF; the nibbles left at F ask the card to keep those
        // groups unchanged.
        const int shift = 4 * (group - 1);
        arg = (arg & ~(0xFu << shift)) | (ULONG(function & 0xF) << shift);
    }
    return arg;
}

int sd_switch_status_accepts(int group, int function, const UCHAR* s)
{
    int busy_byte;
    int busy_bit = function;
    switch (group) {
    case 1:
        // The card must both support the function and report it as selected: SDR104 (3) needs bit
        // 0x08 in byte 13 and a low nibble of 3 in byte 16.
        if (function < 1 || function > 4 || !(s[13] & (1 << function)) || (s[16] & 0x0F) != function)
            return 1;
        busy_byte = 29;
        break;
    case 2:
        // Function 14 lies in the upper half of the 16-bit group 2 mask, so its bit is bit 6 of
        // byte 10, and its busy bit is likewise bit 6 of byte 26.
        if (function != 14 || !(s[10] & 0x40) || (s[16] >> 4) != 14)
            return 1;
        busy_byte = 26;
        busy_bit = 6;
        break;
    case 3:
    case 4:
        if (function < 1 || function > 3)
            return 1;
        busy_byte = group == 3 ? 25 : 23;
        break;
    default:
        return 1;
    }
    // The busy bits are defined only for status structure version 1, which byte 17 gives; with
    // another version they are not looked at.
    if (s[17] == 1 && (s[busy_byte] & (1 << busy_bit)))
        return 1;
    return 0;
}

int sd_pick_access_mode(UCHAR mask, ULONG speed_prior, ULONG capability, bool sdr104_barred)
{
    // With speed_prior 0x01020304 the order is DDR50, SDR104, SDR50, HS. A mode the card, the host
    // capability or the thermal bar rules out falls through to the next byte, and unknown byte
    // values are skipped.
    for (int i = 0; i < 4; i++) {
        switch (UCHAR(speed_prior >> (8 * i))) {
        case 1:
            if (mask & 0x02)
                return SD_FUNC_HS;
            break;
        case 2:
            if ((mask & 0x04) && (capability & 0x200))
                return SD_FUNC_SDR50;
            break;
        case 3:
            if ((mask & 0x08) && (capability & 0x800) && !sdr104_barred)
                return SD_FUNC_SDR104;
            break;
        case 4:
            if ((mask & 0x10) && (capability & 0x400))
                return SD_FUNC_DDR50;
            break;
        default:
            break;
        }
    }
    return SD_FUNC_DEFAULT;
}

int sd_pick_current_limit(UCHAR group4_mask, ULONG current_prior)
{
    for (int i = 0; i < 4; i++) {
        // With current_prior 0x00010203 the order is 3, 2, 1, 0; a mask of 0x03 has no bits 3 and
        // 2, so the result is 1. The test against 3 also keeps other byte values from being used
        // as a shift.
        const UCHAR v = UCHAR(current_prior >> (8 * i));
        if (v <= 3 && (group4_mask & (1 << v)))
            return v;
    }
    return -1;
}

int sd_switch_step_down(int group, int function, bool uhs2)
{
    // Group 1 stops at high speed and never steps to the default function. Where the function
    // comes back unchanged, the next try simply repeats it.
    if (group == 1)
        return function > 1 ? function - 1 : function;
    if (group == 4) {
        // UHS-II goes from 4 straight to 1 and then to 0, while the other cards go down one at a
        // time.
        if (uhs2)
            return function == 4 ? 1 : function == 1 ? 0 : function;
        return function > 0 ? function - 1 : function;
    }
    return function;
}

// Sends one CMD6 and judges its status. Group 0 only stores what the card supports; for another
// group the result is 0 only if the current is acceptable, the status confirms the function and
// the host's power setting could be applied.
int sd_check_switch_mode(cr* cr, card* card, UCHAR mode, int group, int function, UCHAR width)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "sd_check_switch_mode (mode = %d, func_group = %d,func_to_switch = %d)\n", mode, group,
              function);
    UCHAR s[64] = {};
    if (sd_read_data(card, 6, sd_switch_argument(mode, group, function), 0, 64, width, SD_MODE_READ, s,
                     SD_CMD_TIMEOUT_MS) != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    if (group == 0) {
        sd->func_group1_mask = s[13];
        sd->func_group2_mask = USHORT(ULONG(s[10]) << 8 | s[11]);
        sd->func_group3_mask = s[9];
        sd->func_group4_mask = s[7];
        TAV_TRACE(TAV_DBG_SD, "func_group1_mask = 0x%02x\n", sd->func_group1_mask);
        TAV_TRACE(TAV_DBG_SD, "func_group2_mask = 0x%x\n", sd->func_group2_mask);
        TAV_TRACE(TAV_DBG_SD, "func_group3_mask = 0x%02x\n", sd->func_group3_mask);
        TAV_TRACE(TAV_DBG_SD, "func_group4_mask = 0x%02x\n", sd->func_group4_mask);
        return 0;
    }
    // The first two bytes are the current in mA, high byte first: 0x01 and 0x90 make 400. Zero is
    // how the card reports that the requested combination cannot be switched, so it fails like a
    // value above 800.
    const ULONG current = ULONG(s[0]) << 8 | s[1];
    TAV_TRACE(TAV_DBG_SD, "Maximum current consumption: %dmA\n", current);
    if (current == 0 || current > 800 || sd_switch_status_accepts(group, function, s) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // Up to 400 mA with function 0 or 1 needs no new power setting. Function 2 at 200 mA still
    // gets one. The mode is not tested, so the setting is already in place after the check pass,
    // before the set pass makes the card switch.
    if (current <= 400 && function <= 1)
        return 0;
    const int applied = sd_apply_switch_setting(cr);
    if (applied != 0)
        CR_FAIL(cr);
    return applied;
}

int sd_apply_switch_setting(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->apply_switch_setting != nullptr)
        return cr->sd_ops_prot->apply_switch_setting(cr);
    sd_wr_reg(cr, 0xFD6D, 0x07, cr->option.sd_800mA_ocp_thd);
    return 0;
}

namespace {

// Tells a set pass whose status arrived damaged from one the card refused: sd_comm_check_switch
// gives up on the first and steps down on the second.
int check_crc16_err(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->check_crc16_err != nullptr)
        return cr->sd_ops_prot->check_crc16_err(cr);
    UCHAR stat1 = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    if (!(stat1 & 0x40))
        return 0;
    TAV_TRACE(TAV_DBG_SD, "SD CRC16 errorwhen switching mode\n");
    CR_FAIL(cr);
    return 1;
}

} // namespace

// Thermal throttling holds SD cards below SDR104 through a mark in the chip-private block
// that every chip but kc61b carries.
bool sd_sdr104_barred(cr* cr)
{
    // The null test comes first because the mark is read from that block; without a block nothing
    // is barred.
    if (cr->extra == nullptr || sd_chip_is(cr, ids::KC61B_DEVICE_ID))
        return false;
    return (thermal_block(cr)->sd_speed_marks & SD_SPEED_MARK_NO_SDR104) != 0;
}

// 0xFDA8 bits 2:1; the DDR timing has set bit 7 of the same register, which the write
// carries.
int sd_set_ddr_cfg(cr* cr, int value)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_ddr_cfg != nullptr)
        return cr->sd_ops_prot->set_ddr_cfg(cr, value);
    return sd_wr_reg_field(cr, 0xFDA8, 0x06, UCHAR(value << 1));
}

// The tries step the function down, so the one the card took may be lower than the one
// asked for: it goes to *switched, and the caller records that one.
int sd_comm_check_switch(cr* cr, card* card, int group, int function, UCHAR width, int* switched)
{
    sd_card* sd = sd_block(card);
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0)
            tav_delay_ms(20);
        if (!sd_card_present(cr)) {
            sd->sd_err_flag |= SD_ERR_NO_CARD;
            CR_FAIL(cr);
            return 1;
        }
        // The check pass changes nothing in the card, so the set pass is sent only for a function
        // the card has just confirmed.
        if (sd_check_switch_mode(cr, card, SD_SWITCH_CHECK, group, function, width) == 0) {
            if (sd_check_switch_mode(cr, card, SD_SWITCH_SET, group, function, width) == 0) {
                *switched = function;
                return 0;
            }
            const int crc = check_crc16_err(cr);
            if (crc != 0) {
                CR_FAIL(cr);
                return crc;
            }
        }
        // Reached after a refused check or a refused set. A request for SDR104 therefore tries 3,
        // 2 and 1, and the caller must take the mode from *switched.
        function = sd_switch_step_down(group, function, sd_is_uhs2(sd->sd_type));
    }
    CR_FAIL(cr);
    return 1;
}

// Adds the mode to sd_type and loads its default phases, which the tuning uses when it keeps a
// stored phase and hands to the final phase choice. High speed has none.
void sd_take_access_mode(cr* cr, card* card, int function)
{
    sd_card* sd = sd_block(card);
    const option& o = cr->option;
    switch (function) {
    case SD_FUNC_SDR104:
        sd->sd_type |= SD_TYPE_SDR104;
        sd->tx_phase = o.sd_sdr104_default_tx_phase;
        sd->rx_phase = o.sd_sdr104_default_rx_phase;
        break;
    case SD_FUNC_DDR50:
        sd->sd_type |= SD_TYPE_DDR50;
        sd->tx_phase = o.sd_ddr50_default_tx_phase;
        sd->rx_phase = o.sd_ddr50_default_rx_phase;
        break;
    case SD_FUNC_SDR50:
        sd->sd_type |= SD_TYPE_SDR50;
        sd->tx_phase = o.sd_sdr50_default_tx_phase;
        sd->rx_phase = o.sd_sdr50_default_rx_phase;
        break;
    default:
        sd->sd_type |= SD_TYPE_HS;
        break;
    }
}

// Each identification round powers the card up afresh, so it starts at the default
// current limit whatever an earlier round of the same reset switched.
int sd_comm_switch_function_legacy(cr* cr, card* card, UCHAR width)
{
    sd_card* sd = sd_block(card);
    sd->sd_current_limit = 0;
    if (sd_check_switch_mode(cr, card, SD_SWITCH_CHECK, 0, 0, width) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // Bit n of sd_switch_fail removes function n: 0x08 takes SDR104 out of the choice.
    sd->func_group1_mask &= UCHAR(~sd->sd_switch_fail);
    TAV_TRACE(TAV_DBG_SD, "After masked with sd_switch_fail,func_group1_mask = 0x%x\n", sd->func_group1_mask);
    int function =
        sd_pick_access_mode(sd->func_group1_mask, cr->option.SdSpeedPrior, sd_capability(cr), sd_sdr104_barred(cr));
    TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_1: func_to_switch = 0x%02x\n", function);
    // The replacement is made only if the card's mask still offers SDR50; otherwise DDR50 stays.
    if ((sd->sd_lock_status & SD_LOCK_NO_DDR50) && function == SD_FUNC_DDR50 && (sd->func_group1_mask & 0x04)) {
        TAV_TRACE(TAV_DBG_SD, "Using SDR50 instead of DDR50 for SD Lock\n");
        function = SD_FUNC_SDR50;
    }
    // Staying at default speed counts as success and leaves the current limit at 0.
    if (function == SD_FUNC_DEFAULT)
        return 0;
    int switched = function;
    if (sd_comm_check_switch(cr, card, 1, function, width, &switched) != 0) {
        // Indexed by the function asked for, not the last one tried. A failed SDR50 excludes
        // functions 2 to 4, a failed SDR104 only itself, a failed DDR50 functions 3 and 4, and a
        // failed HS nothing.
        static constexpr UCHAR excluded[] = {0, 0, 0x1C, 0x08, 0x18};
        sd->sd_switch_fail |= excluded[function];
        CR_FAIL(cr);
        return 1;
    }
    if (switched != function) {
        TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_1: switched to 0x%02x instead\n", switched);
        function = switched;
    }
    sd_take_access_mode(cr, card, function);
    // The card already runs DDR50 here, so the host has to follow before the next CMD6 reads its
    // status.
    if (function == SD_FUNC_DDR50 && (sd_set_ddr_cfg(cr, 2) != 0 || sd_set_sample_push_timing(cr, card) != 0)) {
        CR_FAIL(cr);
        return 1;
    }
    if (function == SD_FUNC_HS)
        return 0;
    const int limit = sd_pick_current_limit(sd->func_group4_mask, cr->option.SdCurrentPrior);
    TAV_TRACE(TAV_DBG_SD, "SD_FUNC_GROUP_4: func_to_switch = 0x%02x\n", limit);
    if (limit >= 0) {
        sd->sd_current_limit = 0;
        int taken = limit;
        const int result = sd_comm_check_switch(cr, card, 4, limit, width, &taken);
        // A refused current limit is tolerated and leaves the limit at 0; only a missing card
        // fails the step.
        if (result == 0)
            sd->sd_current_limit = UCHAR(taken);
        else if (sd->sd_err_flag & SD_ERR_NO_CARD) {
            CR_FAIL(cr);
            return 1;
        }
        TAV_TRACE(TAV_DBG_SD, "Switch current limit finished! (%d)\n", result);
    }
    // The value 2 served the group 4 switch only, so it goes back to 0 even if that switch was
    // refused.
    if (function == SD_FUNC_DDR50 && sd_set_ddr_cfg(cr, 0) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int sd_comm_check_spec(cr* cr, card* card)
{
    // The low nibble of the first SCR byte is the card's specification version. Zero means a card
    // older than version 1.10, which has no CMD6.
    if (sd_block(card)->raw_scr[0] & 0x0F)
        return 0;
    CR_FAIL(cr);
    return 1;
}

// Raises the card after identification: the chip's switch slot or the legacy default.
// The UHS-II switch joins with the UHS-II road.
int sd_do_switch_action(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (card->fallback_flags & SD_FB_NO_FUNC6)
        sd->sd_switch_fail |= 0x40;
    // Mask 0x1C removes SDR50, SDR104 and DDR50, so the legacy sequence can pick high speed at
    // most.
    if (card->fallback_flags & SD_FB_NO_UHS1)
        sd->sd_switch_fail = sd_chip_is(cr, ids::KC53_DEVICE_ID) || sd_chip_is(cr, ids::KC32_DEVICE_ID) ? 0x5C : 0x1C;
    if (sd_comm_check_spec(cr, card) != 0) {
        // A card without CMD6 just stays at default speed. If it is marked for 1.8 V, the step
        // fails instead and the pads go back to bank voltage type 0.
        if (!sd->support_1v8)
            return 0;
        sd_change_bank_voltage(cr, 0);
        sd->switch_done = 1;
        CR_FAIL(cr);
        return 1;
    }
    const int result = cr->sd_ops_prot != nullptr && cr->sd_ops_prot->switch_function_legacy != nullptr
                           ? cr->sd_ops_prot->switch_function_legacy(cr, card, UCHAR(sd->bus4))
                           : sd_comm_switch_function_legacy(cr, card, UCHAR(sd->bus4));
    if (result == 0)
        return 0;
    sd_change_bank_voltage(cr, 0);
    sd->switch_done = 1;
    CR_FAIL(cr);
    return 1;
}
