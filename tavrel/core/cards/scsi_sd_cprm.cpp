// The SD command relay: vendor SCSI commands through which a host application sends SD
// commands to the card of a LUN. 0xD0 switches the relay's pass-through mode, 0xD1 relays
// one command without data. A relayed command that fails leaves the card released and
// reset by the core, and the next relay command answers unit attention.
//
// The relay serves only the commands on its list (the erase sequence and the status
// read): a command that would change the bus mode, width, block length or card state
// behind the driver never reaches the card.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/vendor.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr UCHAR SD_PASS_THRU_MODE = 0xD0;
constexpr UCHAR SD_EXECUTE_NO_DATA = 0xD1;

// CDB byte 1 of a relayed command.
constexpr UCHAR RELAY_APP_CMD = 0x01;  // CMD55 goes first
constexpr UCHAR RELAY_DESELECT = 0x02; // deselected around the command, reselected after it

constexpr UCHAR SIGNATURE[7] = {'S', 'D', ' ', 'C', 'a', 'r', 'd'};
constexpr ULONG MODE_REPLY_LEN = 18;

// Application commands of the content protection that a card without it refuses.
bool cprm_only(ULONG index)
{
    return index == 18 || index == 25 || index == 26 || index == 38 || (index >= 43 && index <= 49);
}

// The commands the relay serves: the erase sequence (start, end, erase) and the status.
bool relayed(ULONG index, bool app)
{
    return !app && (index == 13 || index == 32 || index == 33 || index == 38);
}

// CDB byte 10: the response the host expects, as rsp_type and the bytes kept.
struct response_code {
    UCHAR rsp_type;
    UCHAR length;
};
bool decode_response(UCHAR code, response_code* out)
{
    static constexpr response_code codes[] = {
        {SD_RSP_NONE, 0}, {SD_RSP_R1, 6}, {SD_RSP_R1B, 6}, {SD_RSP_R2, 17}, {SD_RSP_R3, 6},
    };
    if (code < 3 || code > 7)
        return false;
    *out = codes[code - 3];
    return true;
}

// The card bus width the relayed command runs on: four lines for an SD card and a 4-bit
// MMC, eight for an 8-bit MMC; a card still on one line (found locked) keeps it.
int set_relay_width(cr* cr, const sd_card* sd)
{
    if (sd->sd_lock_status & SD_LOCK_1BIT)
        return 0;
    if (mmc_in_mode(sd->sd_type, SD_TYPE_MMC_8BIT))
        return sd_wr_reg(cr, SD_REG_CFG1, 0x03, 2);
    if (!sd_is_mmc(sd->sd_type) || mmc_in_mode(sd->sd_type, SD_TYPE_MMC_4BIT))
        return sd_wr_reg(cr, SD_REG_CFG1, 0x03, 1);
    return 0;
}

// A relayed command failed: the card is released and reset through the core, the host
// gets a check condition (medium not present when the card did not come back) and the
// next relay command unit attention.
int relay_recovery(cr* cr, card* card, srb* srb)
{
    set_sense_type(cr, srb->lun, SENSE_NONE);
    sd_release(cr, card);
    card_clear_flag(card, CARD_READY);
    TAV_TRACE(TAV_DBG_ERROR, "Reset SD for CPMR CMD fail!\n");
    process_card_reset(card);
    sd_block(card)->cprm_attention = 1; // after the reset, which rebuilds the SD block
    if (!(card->flags & CARD_READY))
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
    CR_FAIL(cr);
    return SCSI_FAIL_SENSE;
}

// 0xD0: pass-through mode on (1) or off (0); the reply describes the card.
int sd_cprm_pass_thru_mode(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    const UCHAR* c = srb->cmnd;
    if (sd_chip_is(cr, ids::KC51_DEVICE_ID))
        sd_cmd13(card);
    sd->cprm_attention = 0;
    // The first relay command after an insertion reports the new medium, once.
    if ((cr->option.dev_flags & DEV_FLAG_UA_ONCE) && !(card->flags & CARD_UA_REPORTED)) {
        card_set_flag(card, CARD_UA_REPORTED);
        set_sense_type(cr, srb->lun, SENSE_MEDIUM_CHANGED);
        return SCSI_FAIL_SENSE;
    }
    const UCHAR mode = c[1] & 0x0F;
    if (RtlCompareMemory(c + 2, SIGNATURE, sizeof(SIGNATURE)) != sizeof(SIGNATURE) || mode > 1)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    sd->cprm_mode = mode;
    const ULONG rca = sd->rca >> 16;
    UCHAR reply[MODE_REPLY_LEN] = {0, 0, 0, 0x0E, 0};
    reply[5] = UCHAR((sd_is_mmc(sd->sd_type) ? 2 : 1) | ((card->flags & CARD_WP) ? 0x80 : 0));
    reply[6] = UCHAR(rca);
    reply[7] = UCHAR(rca >> 8);
    RtlCopyMemory(reply + 8, SIGNATURE, sizeof(SIGNATURE));
    reply[15] = cr->lun_count;
    scsi_send_reply(reply, sizeof(reply), srb);
    return SCSI_OK;
}

// 0xD1: one SD command without data. An erase (CMD38) waits as long as the card's erase
// time-out; every other command the relay's command time-out.
int sd_cprm_no_data(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    const UCHAR* c = srb->cmnd;
    if (!sd->cprm_mode)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    if (sd_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (sd->cprm_attention) {
        sd->cprm_attention = 0;
        return VENDOR_FAIL(cr, srb, SENSE_MEDIUM_CHANGED);
    }
    const bool app = (c[1] & RELAY_APP_CMD) != 0;
    const bool deselect = (c[1] & RELAY_DESELECT) != 0;
    const ULONG index = c[2] & 0x3F;
    const ULONG arg = ULONG(c[3]) << 24 | ULONG(c[4]) << 16 | ULONG(c[5]) << 8 | c[6];
    response_code response = {};
    if (!decode_response(c[10], &response) || !relayed(index, app)) {
        TAV_TRACE(TAV_DBG_ERROR, "relay of %sCMD%u with response code %u refused\n", app ? "A" : "", index, c[10]);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    sd->cprm_resp_type = response.rsp_type;
    if (set_relay_width(cr, sd) != 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (deselect && sd_select_card(cr, card, 0) != 0)
        return relay_recovery(cr, card, srb);
    if (index == 32)
        sd->erase_start = arg;
    else if (index == 33)
        sd->erase_end = arg;
    sd_command request = {};
    request.cmd_idx = index;
    request.arg = arg;
    request.flags = app ? SD_CMD_APP : 0;
    request.rsp_type = response.rsp_type;
    request.rsp_len = response.length;
    request.retries = SD_RETRIES;
    request.timeout_ms = index == 38 && !app ? get_erase_timeot_value(card) : cr->option.cprm_cmd_timeout;
    if (sd_cprm_send_cmd(cr, card, &request) != 0)
        return relay_recovery(cr, card, srb);
    RtlCopyMemory(sd->cprm_resp, request.rsp, sizeof(sd->cprm_resp));
    if (deselect && sd_select_card(cr, card, 1) != 0)
        return relay_recovery(cr, card, srb);
    if (sd_update_lock_status(cr, card) != 0)
        return relay_recovery(cr, card, srb);
    srb->resid = 0;
    return SCSI_OK;
}

} // namespace

int sd_relay_ready_card(cr* cr, srb* srb, card** found)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr)
        return VENDOR_FAIL(cr, srb, SENSE_NO_MEDIUM);
    cr_prepare_run(cr);
    if (card->class_id == CARD_CLASS_SD)
        sd_card_cleanup(card);
    if (!(card->flags & CARD_READY))
        return VENDOR_FAIL(cr, srb, SENSE_NO_MEDIUM);
    if (card->class_id != CARD_CLASS_SD)
        return VENDOR_FAIL(cr, srb, SENSE_LUN_NOT_SUPPORTED);
    *found = card;
    return SCSI_OK;
}

int sd_cprm_cmnd(cr* cr, srb* srb)
{
    card* card = nullptr;
    const int located = sd_relay_ready_card(cr, srb, &card);
    if (located != SCSI_OK)
        return located;
    const UCHAR* c = srb->cmnd;
    if ((c[1] & RELAY_APP_CMD) && cprm_only(c[2] & 0x3F) && !sd_block(card)->sd_cprm_sp)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    TAV_TRACE(TAV_DBG_SD, "CPRM CMD: %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x\n", c[0], c[1], c[2], c[3],
              c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
    switch (c[0]) {
    case SD_PASS_THRU_MODE:
        return sd_cprm_pass_thru_mode(cr, card, srb);
    case SD_EXECUTE_NO_DATA:
        return sd_cprm_no_data(cr, card, srb);
    default:
        // The data relays, the response query and the re-initialisation are not served.
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}
