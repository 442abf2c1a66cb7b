// Identification of an SD card on the legacy bus, in up to three rounds: CMD0, CMD8,
// ACMD41 (with the 1.8 V switch), CID, RCA, CSD and selection; then the lock state, the
// bus width, the SCR, the switch to the fastest mode, the tuning and the status checks.
// The marks left in the card's fall-back flags carry what failed into the next round.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_registers.h"

namespace {

// Three rounds are enough for the whole voltage fall-back: a first failed 1.8 V switch sets
// SD_FB_ALT_BANK, a second sets SD_FB_NO_UHS1, and the third round then runs without asking for
// 1.8 V.
constexpr int LEGACY_ROUNDS = 3;
constexpr int ACMD41_POLLS = 255;

bool kc32_or_kc53(cr* cr) { return sd_chip_is(cr, ids::KC53_DEVICE_ID) || sd_chip_is(cr, ids::KC32_DEVICE_ID); }

// Sends an application command that answers with R1. finish_round uses it for ACMD42 with 0, which
// disconnects the card's pull-up on DAT3, and ACMD6 with 2, which selects the 4-bit bus.
int app_r1(card* card, ULONG index, ULONG arg)
{
    sd_command request = {};
    request.cmd_idx = index;
    request.arg = arg;
    request.flags = SD_CMD_APP;
    request.rsp_type = SD_RSP_R1;
    request.retries = SD_RETRIES;
    request.timeout_ms = SD_CMD_TIMEOUT_MS;
    return sd_send_cmd(sd_cr(card), card, &request);
}

} // namespace

// CMD8: a valid echo keeps the card a version 2 card; no answer or a wrong echo makes it a
// version 1 card. Only 11 from the chip's own check ends the identification.
int sd_verify_if_conf(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    UCHAR rsp[5] = {};
    // A chip with its own check replaces the whole step, including the update of capacity_type,
    // and its result is returned unchanged.
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->verify_if_conf != nullptr)
        return cr->sd_ops_prot->verify_if_conf(card, 0x1AA, rsp);
    if (sd_send_if_cond(card, 0x1AA, rsp) != 0) {
        sd->capacity_type = SD_CAP_V1;
        return CR_NOT_IMPLEMENTED;
    }
    // The argument 0x1AA must come back: the pattern 0xAA in the last byte and the voltage code 1
    // in the low four bits of the byte before it.
    if (rsp[4] == 0xAA && (rsp[3] & 0x0F) == 1)
        sd->capacity_type &= ~SD_CAP_V1;
    else
        sd->capacity_type = SD_CAP_V1;
    return 0;
}

// ACMD41 until the card leaves busy; then the card's kind from its OCR.
int sd_verify_op_conf(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const bool v1 = !sd_is_mmc(sd->sd_type) && (sd->capacity_type & SD_CAP_V1);
    // 0x3C0000 sets OCR bits 18 to 21, the 3.0 to 3.4 V window. A version 2 card also gets bit 30
    // (high capacity supported), and 0x11000000 adds bit 24, the 1.8 V request, and bit 28.
    // Without SD_FB_NO_UHS1 the argument is 0x593C0000 on the two chips tested here and 0x513C0000
    // on others.
    ULONG arg = 0x3C0000;
    if (!v1) {
        arg = kc32_or_kc53(cr) ? 0x483C0000 : 0x403C0000;
        if (!(card->fallback_flags & SD_FB_NO_UHS1))
            arg |= 0x11000000;
    }
    sd_command request = {};
    bool ready = false;
    // 255 polls with 20 ms after each busy answer allow the card about 5 seconds. A command that
    // fails ends the loop at once instead of using up the polls.
    for (int poll = 0; poll < ACMD41_POLLS && !ready; poll++) {
        request = sd_command{};
        request.cmd_idx = 41;
        request.arg = arg;
        request.flags = SD_CMD_APP;
        request.rsp_type = SD_RSP_R3;
        request.retries = SD_RETRIES;
        request.timeout_ms = SD_CMD_TIMEOUT_MS;
        const int result = sd_send_cmd(cr, card, &request);
        if (result != 0)
            return result;
        // rsp[1] is the top byte of the OCR, so 0x80 is the card's power-up-done bit; the other
        // OCR bits are used only once it is set.
        ready = (request.rsp[1] & 0x80) != 0;
        if (!ready)
            tav_delay_ms(20);
    }
    if (!ready)
        return -60;
    // A card that completed ACMD41 is an SD card, and the mark stays in the fall-back flags after
    // this function returns.
    card->fallback_flags |= SD_FB_NO_MMC;
    const UCHAR ocr = request.rsp[1];
    if (!v1) {
        // The order of the tests matters: the UHS-II bit wins over the rest, and 0x08 counts only
        // when 0x40 is set. Top bytes 0xE0 and 0xC0 give HCXC, 0xC8 gives SDUC, and 0x80 gives a
        // standard-capacity card.
        if (ocr & 0x20) {
            TAV_TRACE(TAV_DBG_SD, "SD UHS-II Card\n");
            sd->capacity_type = SD_CAP_HCXC;
        } else if (!(ocr & 0x40)) {
            TAV_TRACE(TAV_DBG_SD, "SDSC Card\n");
            sd->capacity_type = SD_CAP_V1;
        } else if (ocr & 0x08) {
            TAV_TRACE(TAV_DBG_SD, "SDUC Card\n");
            sd->capacity_type = SD_CAP_UC;
        } else {
            TAV_TRACE(TAV_DBG_SD, "SD HCXC Card\n");
            sd->capacity_type = SD_CAP_HCXC;
        }
        // The card's acceptance of 1.8 V counts only for a block-addressed kind and while UHS-I is
        // still allowed: 0xC1 gives HCXC with support_1v8 1, but 0 once SD_FB_NO_UHS1 is set.
        sd->support_1v8 = (sd->capacity_type & SD_CAP_BLOCK_ADDRESSED) && !(card->fallback_flags & SD_FB_NO_UHS1)
                              ? (ocr & 0x01)
                              : 0;
    } else {
        sd->capacity_type = SD_CAP_V1;
        sd->support_1v8 = 0;
    }
    return 0;
}

namespace {

int identification_failed(cr* cr, int result)
{
    CR_FAIL(cr);
    return result;
}

// Returns 0 with the card selected, 1 when only the voltage switch failed and a new round may
// help, or SD_ROAD_GIVE_UP. The caller repeats for 1 and stops for the last.
int sd_do_reset_legacy_card(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    // These tries repeat CMD0 to ACMD41 without a power cycle; they are separate from the
    // LEGACY_ROUNDS of the caller, which do cycle the power.
    const int rounds = cr->option.retry_time_reduce ? 1 : 3;
    for (int round = 0;; round++) {
        if (sd_go_idle(card) != 0)
            return identification_failed(cr, SD_ROAD_GIVE_UP);
        tav_delay_ms(20);
        if (sd_verify_if_conf(cr, card) == int(SD_ROAD_GIVE_UP))
            return identification_failed(cr, SD_ROAD_GIVE_UP);
        // A version 1 card gets a second CMD0, so that ACMD41 starts from the idle state after the
        // CMD8 it did not accept.
        if (!sd_is_mmc(sd->sd_type) && (sd->capacity_type & SD_CAP_V1)) {
            if (sd_go_idle(card) != 0)
                return identification_failed(cr, SD_ROAD_GIVE_UP);
            tav_delay_ms(20);
        }
        if (sd_verify_op_conf(cr, card) == 0)
            break;
        // With the card gone further tries are pointless, so the error flag records the removal
        // and the identification ends.
        if (!sd_card_present(cr)) {
            sd->sd_err_flag |= SD_ERR_NO_CARD;
            return identification_failed(cr, SD_ROAD_GIVE_UP);
        }
        if (round + 1 >= rounds)
            return SD_ROAD_GIVE_UP;
    }
    TAV_TRACE(TAV_DBG_SD, "support_1v8 = %d\n", sd->support_1v8);
    if (sd->support_1v8) {
        const int switched = cr->sd_ops_prot != nullptr && cr->sd_ops_prot->voltage_switch != nullptr
                                 ? cr->sd_ops_prot->voltage_switch(cr, card)
                                 : sd_comm_voltage_switch(cr, card);
        if (switched != 0) {
            // The first failure marks SD_FB_ALT_BANK; a failure with that mark already set trades
            // it for SD_FB_NO_UHS1, which removes the 1.8 V request from the next ACMD41.
            if (card->fallback_flags & SD_FB_ALT_BANK)
                card->fallback_flags = (card->fallback_flags & ~SD_FB_ALT_BANK) | SD_FB_NO_UHS1;
            else
                card->fallback_flags |= SD_FB_ALT_BANK;
            return identification_failed(cr, 1);
        }
    }
    // The order is fixed by the card's states: the CID comes before the address is assigned, and
    // the CSD must be read before selection, since a selected card no longer answers CMD9.
    if (sd_all_send_cid(card, sd->raw_cid) != 0)
        return SD_ROAD_GIVE_UP;
    TAV_TRACE(TAV_DBG_SD, "CID Response:\n");
    if (sd_asign_relative_addr(card) != 0)
        return identification_failed(cr, SD_ROAD_GIVE_UP);
    if (sd_check_csd(cr, card, 1) != 0 || sd_select_card(cr, card, 1) != 0)
        return identification_failed(cr, SD_ROAD_GIVE_UP);
    return 0;
}

// One round after identification; 0 done, 1 the round ended (the next one may do better),
// 11 give up, or -1 a step that fails every round.
constexpr int ROUND_ENDED = 1;
constexpr int ROUND_FATAL = -1;

int finish_round(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    // The lock state comes first because a locked card refuses the data reads that follow, such as
    // the SCR.
    if (sd_update_lock_status(cr, card) != 0)
        return ROUND_FATAL;
    // A locked card ends the identification with 0 but without setting identified here.
    // SD_LOCK_1BIT records that the bus has not been widened.
    if (sd->sd_lock_status & SD_LOCK_LOCKED) {
        sd->sd_lock_status |= SD_LOCK_1BIT | SD_LOCK_PWD_SET;
        return 0;
    }
    // After a relayed unlock the card still has its password, so the mark is kept; otherwise an
    // unlocked card loses it.
    if (!(sd->sd_lock_status & SD_LOCK_REINIT))
        sd->sd_lock_status &= UCHAR(~SD_LOCK_PWD_SET);
    if (app_r1(card, 42, 0) != 0)
        return ROUND_FATAL;
    sd->bus4 = 0;
    // A card at 1.8 V is widened before the SCR is read, and bus4 passes that width to the read.
    // Other cards read the SCR on one line and get their ACMD6 after the mode switch.
    if (sd->support_1v8) {
        if (app_r1(card, 6, 2) != 0)
            return ROUND_FATAL;
        sd->bus4 = 1;
    }
    if (sd_set_blocklen(card, 512, nullptr) != 0 || sd_set_cfg1_mode(cr, 0) != 0 ||
        sd_get_raw_scr(cr, card, UCHAR(sd->bus4)) != 0)
        return ROUND_FATAL;
    // Without the switch command class in its CSD the card cannot take CMD6, so the switch counts
    // as done. A failed switch only ends the round.
    if (!sd_csd_has_switch_class(sd->raw_csd))
        sd->switch_done = 1;
    else if (!sd->switch_done && sd_do_switch_action(card) != 0)
        return ROUND_ENDED;
    if (sd->support_1v8) {
        // This chip in DDR200 mode takes fixed pad values instead of the drive strengths from the
        // options.
        if (sd_chip_is(cr, ids::KC53_DEVICE_ID) && sd_in_mode(sd->sd_type, SD_TYPE_DDR200)) {
            sd_wr_reg(cr, 0xFD5A, 0xFF, 0xE6);
            sd_wr_reg(cr, 0xFD5E, 0xFF, 0xE6);
            sd_wr_reg(cr, 0xFD5F, 0xFF, 0xE6);
        } else if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->select_drive != nullptr) {
            cr->sd_ops_prot->select_drive(cr, 1);
        } else {
            sd_comm_select_drive(cr, 1);
        }
    } else if (app_r1(card, 6, 2) != 0) {
        return ROUND_FATAL;
    }
    sd->sd_lock_status &= UCHAR(~SD_LOCK_1BIT);
    if (!(card->fallback_flags & SD_FB_NO_UHS1) && sd_is_uhs1(sd->sd_type)) {
        const int tuned = sd_do_tuning_action(card);
        if (tuned != 0) {
            if (card->fallback_flags & SD_FB_TX_STORED)
                card->fallback_flags &= ~SD_FB_NO_UHS1; // the next round keeps UHS-I, stored TX phase
            // Only the give-up code keeps its meaning; other tuning failures end the round, so
            // that the next one runs with the current fall-back flags.
            return tuned == int(SD_ROAD_GIVE_UP) ? int(SD_ROAD_GIVE_UP) : ROUND_ENDED;
        }
    }
    const bool queue_options = cr->option.cq_rand_enable || cr->option.cq_seq_enable;
    if (sd_check_wp_state(cr, card) != 0 || sd_check_cprm_state(cr, card) != 0 ||
        (queue_options && sd_init_get_performance_enhance_fun(cr, card) != 0)) {
        // A UHS-I card that fails these checks gets one more chance: with SD_FB_NO_UHS1 set, the
        // next round asks for no 1.8 V and skips tuning. If the flag was already set, the failure
        // is final.
        if (sd_is_uhs1(sd->sd_type) && !(card->fallback_flags & SD_FB_NO_UHS1)) {
            card->fallback_flags = (card->fallback_flags | SD_FB_NO_UHS1) & ~SD_FB_TX_STORED;
            TAV_TRACE(TAV_DBG_SD, "ACMD13 fail, try to reset card in sd 2.0 mode\n");
            return ROUND_ENDED;
        }
        return ROUND_FATAL;
    }
    sd_set_task_status_rca(cr, sd);
    if (!queue_options) {
        sd->cq_support = 0;
        sd->cq_depth = 0;
        sd->cache_support = 0;
    }
    // The extension registers are read through CMD48, so a card without it gets its queue and
    // cache fields zeroed and no earlier values remain in use.
    if (sd_cmd_support(card, 48)) {
        sd_enable_cache(cr, card);
        sd_init_extr_param(cr, card);
    } else {
        sd->cq_support = 0;
        sd->cq_depth = 0;
        sd->cache_support = 0;
        TAV_TRACE(TAV_DBG_SD, "Can't support function extension commands.\n");
    }
    sd->identified = 1;
    if (sd->sd_lock_status & SD_LOCK_REINIT) {
        if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_blk_count != nullptr)
            cr->sd_ops_prot->set_blk_count(cr, 512);
        else
            sd_comm_set_blk_count(cr, 512);
    }
    return 0;
}

// The reader's read requests grow to 1 KiB before the card is identified, when the
// parameters allow it and the processor is Intel's.
void raise_max_read_req_size(cr* cr)
{
    const int enabled = (cr->option.dev_flags & DEV_FLAG_MAX_READ_REQ_SIZE_EN) != 0 ? 1 : 0;
    TAV_TRACE(TAV_DBG_SD, "Enable adjust Max_read_req_size return %d\n", enabled);
    if (enabled && cr_check_set_max_read_req_size() == 1) {
        TAV_TRACE(TAV_DBG_SD, "set maxreadreqsize 1K\n");
        cr_set_max_read_req_size(cr, TAV_PCIE_MAX_READ_REQ_1024);
    }
}

} // namespace

// The eight bytes land in a local buffer first, so a failed ACMD51 leaves the stored raw_scr as it
// was; the controller's error state is cleared before returning.
int sd_get_raw_scr(cr* cr, card* card, UCHAR width)
{
    UCHAR scr[8] = {};
    if (sd_read_data(card, 51, 0, SD_CMD_APP, 8, width, SD_MODE_READ, scr, SD_CMD_TIMEOUT_MS) != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    RtlCopyMemory(sd_block(card)->raw_scr, scr, sizeof(scr));
    TAV_TRACE(TAV_DBG_SD, "SCR Response:\n");
    return 0;
}

// Each round powers the card up, identifies it and runs finish_round. With SD_LOCK_REINIT set only
// finish_round runs, and it repeats alone for as long as the flag stays set. Returns 0,
// SD_ROAD_GIVE_UP, or 1 for other failures.
int sd_reset_legacy_card(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    sd->sd_type = 0;
    card->fallback_flags &= ~SD_FB_UHS2_ROAD;
    if (sd_chip_is(cr, ids::KC51_DEVICE_ID) && cr->asic_code == 0)
        sd_wr_reg(cr, 0xFC20, 0xFF, 0x01);
    for (int round = 0; round < LEGACY_ROUNDS; round++) {
        TAV_TRACE(TAV_DBG_SD, "reset flags %#x\n", card->fallback_flags);
        // After a relayed unlock the identification goes on from where the lock stopped
        // it: a power cycle would lock the card again.
        const int powered = (sd->sd_lock_status & SD_LOCK_REINIT) ? 0 : sd_init_power(cr);
        if (powered != 0)
            return identification_failed(cr, powered == int(SD_ROAD_GIVE_UP) ? int(SD_ROAD_GIVE_UP) : 1);
        if (!(sd->sd_lock_status & SD_LOCK_REINIT)) {
            const int prepared = cr->sd_ops_prot != nullptr && cr->sd_ops_prot->prepare_reset != nullptr
                                     ? cr->sd_ops_prot->prepare_reset(cr, card)
                                     : sd_comm_prepare_reset(cr, card);
            if (prepared != 0 || sd_toggle_clock(cr) != 0)
                return identification_failed(cr, 1);
            raise_max_read_req_size(cr);
            const int identified = sd_do_reset_legacy_card(cr, card);
            if (identified == int(SD_ROAD_GIVE_UP))
                return identification_failed(cr, SD_ROAD_GIVE_UP);
            // The failed voltage switch arrives here as 1; the next round cycles the power and
            // uses the flags it left.
            if (identified != 0)
                continue;
        }
        const int result = finish_round(cr, card);
        if (result == 0)
            return 0;
        if (result == ROUND_FATAL)
            return identification_failed(cr, 1);
        if (result == int(SD_ROAD_GIVE_UP))
            return identification_failed(cr, SD_ROAD_GIVE_UP);
    }
    return identification_failed(cr, 1);
}
