// The SD command relay: vendor SCSI commands through which a host application sends SD
// commands to the card of a LUN. 0xD0 switches the relay's pass-through mode, 0xD1 relays
// one command without data, 0xD2/0xD3 one with data (sd_cprm_data.cpp), 0xD4 returns the
// last response and 0xD6 re-initialises the card. A relayed command that fails leaves the
// card released and reset by the core, and the next relay command answers unit attention.
//
// The relay serves only the commands it exists for (the content-protection exchange, the
// erase sequence, the lock command, the register and status reads): a command that would
// change the bus mode, width, block length or card state behind the driver never reaches
// the card. The mode belongs to the caller that turned it on: another caller's relay
// commands are refused as if the mode were off.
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
constexpr UCHAR SD_EXECUTE_READ = 0xD2;
constexpr UCHAR SD_EXECUTE_WRITE = 0xD3;
constexpr UCHAR SD_GET_RSP = 0xD4;
constexpr UCHAR SD_HW_RESET = 0xD6;

constexpr UCHAR SIGNATURE[7] = {'S', 'D', ' ', 'C', 'a', 'r', 'd'};
constexpr ULONG MODE_REPLY_LEN = 18;
constexpr UCHAR SDR50_FOR_LOCK = 0x64; // 0xD6 CDB byte 9 'd'

// Application commands of the content protection that a card without it refuses.
bool cprm_only(ULONG index)
{
    return index == 18 || index == 25 || index == 26 || index == 38 || (index >= 43 && index <= 49);
}

// The commands the relay serves, each by the one opcode that carries its data phase.
struct relayed_command {
    UCHAR index;
    bool app;
    UCHAR opcode;
};
constexpr relayed_command RELAYED[] = {
    {9, false, SD_EXECUTE_NO_DATA},   // SEND_CSD (deselected)
    {10, false, SD_EXECUTE_NO_DATA},  // SEND_CID (deselected)
    {13, false, SD_EXECUTE_NO_DATA},  // SEND_STATUS
    {32, false, SD_EXECUTE_NO_DATA},  // erase start
    {33, false, SD_EXECUTE_NO_DATA},  // erase end
    {38, false, SD_EXECUTE_NO_DATA},  // erase
    {42, false, SD_EXECUTE_WRITE},    // LOCK_UNLOCK
    {13, true, SD_EXECUTE_READ},      // SD_STATUS
    {51, true, SD_EXECUTE_READ},      // SEND_SCR
    {18, true, SD_EXECUTE_READ},      // protected area read
    {25, true, SD_EXECUTE_WRITE},     // protected area write
    {26, true, SD_EXECUTE_WRITE},     // media key block write
    {38, true, SD_EXECUTE_NO_DATA},   // protected area erase
    {43, true, SD_EXECUTE_READ},      // media key block
    {44, true, SD_EXECUTE_READ},      // media id
    {45, true, SD_EXECUTE_WRITE},     // host challenge
    {46, true, SD_EXECUTE_READ},      // card challenge
    {47, true, SD_EXECUTE_WRITE},     // host answer
    {48, true, SD_EXECUTE_READ},      // card answer
    {49, true, SD_EXECUTE_NO_DATA},   // protected area change
};
bool relayed(UCHAR opcode, ULONG index, bool app)
{
    for (const relayed_command& r : RELAYED)
        if (r.index == index && r.app == app && r.opcode == opcode)
            return true;
    return false;
}

// Commands that rewrite what the card guards (its password and lock) are served only to
// a privileged caller.
bool needs_privilege(ULONG index, bool app) { return !app && index == 42; }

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
    sd->cprm_owner = mode ? srb->caller : nullptr;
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
    const int session = sd_cprm_session(cr, card, srb, true);
    if (session != SCSI_OK)
        return session;
    const bool app = (c[1] & RELAY_APP_CMD) != 0;
    const bool deselect = (c[1] & RELAY_DESELECT) != 0;
    const ULONG index = c[2] & 0x3F;
    const ULONG arg = scsi_be32(c + 3);
    relay_response response = {};
    if (!sd_cprm_decode_response(c[10], &response))
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    sd->cprm_resp_type = response.rsp_type;
    if (sd_cprm_set_width(cr, sd) != 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (deselect && sd_select_card(cr, card, 0) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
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
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    RtlCopyMemory(sd->cprm_resp, request.rsp, sizeof(sd->cprm_resp));
    if (deselect && sd_select_card(cr, card, 1) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    if (sd_update_lock_status(cr, card) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    srb->resid = 0;
    return SCSI_OK;
}

// 0xD4: the response of the last relayed command, at most the allocation length.
int sd_cprm_get_cmd_rsp(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    const int session = sd_cprm_session(cr, card, srb, false);
    if (session != SCSI_OK)
        return session;
    if (sd->cprm_resp_type == SD_RSP_NONE || sd->cprm_resp_type == 0)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    const ULONG kept = sd->cprm_resp_type == SD_RSP_R2 ? 17 : 6;
    const ULONG asked = scsi_be16(srb->cmnd + 7);
    const ULONG n = asked < kept ? asked : kept;
    TAV_TRACE(TAV_DBG_SD, "Response length: %d\n", n);
    scsi_send_reply(sd->cprm_resp, n, srb);
    srb->resid = 0;
    return SCSI_OK;
}

// 0xD6: re-initialisation: mode 0 the full card reset (CDB byte 9 'd' asks SDR50 instead
// of DDR50 for it), mode 1 the SD identification.
int sd_cprm_hw_rst(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    const UCHAR* c = srb->cmnd;
    const int session = sd_cprm_session(cr, card, srb, false);
    if (session != SCSI_OK)
        return session;
    if (RtlCompareMemory(c + 2, SIGNATURE, sizeof(SIGNATURE)) != sizeof(SIGNATURE))
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    int result;
    switch (c[1] & 0x0F) {
    case 0:
        if (c[9] == SDR50_FOR_LOCK)
            sd->sd_lock_status |= SD_LOCK_NO_DDR50;
        result = sd_reset_card(cr, card);
        sd_block(card)->sd_lock_status &= UCHAR(~SD_LOCK_NO_DDR50);
        break;
    case 1:
        result = sd_reset_sd(cr, card);
        break;
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    if (result != 0) {
        sd_block(card)->cprm_attention = 1;
        return VENDOR_FAIL(cr, srb, SENSE_NO_MEDIUM);
    }
    srb->resid = 0;
    return SCSI_OK;
}

} // namespace

bool sd_cprm_decode_response(UCHAR code, relay_response* out)
{
    static constexpr relay_response codes[] = {
        {SD_RSP_NONE, 0}, {SD_RSP_R1, 6}, {SD_RSP_R1B, 6}, {SD_RSP_R2, 17}, {SD_RSP_R3, 6},
    };
    if (code < 3 || code > 7)
        return false;
    *out = codes[code - 3];
    return true;
}

// Four lines for an SD card and a 4-bit MMC, eight for an 8-bit MMC; a card still on one
// line (found locked) keeps it.
int sd_cprm_set_width(cr* cr, const sd_card* sd)
{
    if (sd->sd_lock_status & SD_LOCK_1BIT)
        return 0;
    if (mmc_in_mode(sd->sd_type, SD_TYPE_MMC_8BIT))
        return sd_wr_reg(cr, SD_REG_CFG1, 0x03, 2);
    if (!sd_is_mmc(sd->sd_type) || mmc_in_mode(sd->sd_type, SD_TYPE_MMC_4BIT))
        return sd_wr_reg(cr, SD_REG_CFG1, 0x03, 1);
    return 0;
}

int sd_relay_reset_card(cr* cr, card* card, srb* srb, int sense)
{
    CR_FAIL(cr);
    set_sense_type(cr, srb->lun, sense);
    sd_release(cr, card);
    card_clear_flag(card, CARD_READY);
    process_card_reset(card);
    if (!(card->flags & CARD_READY))
        set_sense_type(cr, srb->lun, SENSE_NO_MEDIUM);
    return SCSI_FAIL_SENSE;
}

int sd_cprm_recovery(cr* cr, card* card, srb* srb, int sense)
{
    TAV_TRACE(TAV_DBG_ERROR, "Reset SD for CPRM CMD fail!\n");
    // The reset rebuilds the SD block; the caller's mode outlives it, so that its next
    // relay command learns of the reset (unit attention) rather than of a mode it never
    // turned off.
    const ULONG mode = sd_block(card)->cprm_mode;
    const PVOID owner = sd_block(card)->cprm_owner;
    const int result = sd_relay_reset_card(cr, card, srb, sense);
    sd_card* sd = sd_block(card);
    sd->cprm_mode = mode;
    sd->cprm_owner = owner;
    sd->cprm_attention = 1;
    return result;
}

bool sd_cprm_owner_gone(cr* cr, PVOID owner)
{
    card* card = cr->cm != nullptr ? cm_get_card(cr->cm, CARD_CLASS_SD) : nullptr;
    if (owner == nullptr || card == nullptr || card->extra == nullptr)
        return false;
    sd_card* sd = sd_block(card);
    if (sd->cprm_owner != owner)
        return false;
    TAV_TRACE(TAV_DBG_SD, "the pass-through mode ends with its caller's handle\n");
    sd->cprm_mode = 0;
    sd->cprm_owner = nullptr;
    sd->cprm_attention = 0;
    return true;
}

int sd_cprm_session(cr* cr, card* card, srb* srb, bool clock)
{
    sd_card* sd = sd_block(card);
    if (!sd->cprm_mode || sd->cprm_owner != srb->caller) {
        TAV_TRACE(TAV_DBG_ERROR, "relay command without pass-through mode for this caller\n");
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    if (clock && sd_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (sd->cprm_attention) {
        sd->cprm_attention = 0;
        return VENDOR_FAIL(cr, srb, SENSE_MEDIUM_CHANGED);
    }
    return SCSI_OK;
}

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
    const bool app = (c[1] & RELAY_APP_CMD) != 0;
    const ULONG index = c[2] & 0x3F;
    if (app && cprm_only(index) && !sd_block(card)->sd_cprm_sp)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    if ((c[0] == SD_EXECUTE_NO_DATA || c[0] == SD_EXECUTE_READ || c[0] == SD_EXECUTE_WRITE) &&
        (!relayed(c[0], index, app) || (needs_privilege(index, app) && !srb->privileged))) {
        TAV_TRACE(TAV_DBG_ERROR, "relay of %sCMD%u by %02x refused\n", app ? "A" : "", index, c[0]);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    TAV_TRACE(TAV_DBG_SD, "CPRM CMD: %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x\n", c[0], c[1], c[2], c[3],
              c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
    switch (c[0]) {
    case SD_PASS_THRU_MODE:
        return sd_cprm_pass_thru_mode(cr, card, srb);
    case SD_EXECUTE_NO_DATA:
        return sd_cprm_no_data(cr, card, srb);
    case SD_EXECUTE_READ:
        return sd_cprm_read_data(cr, card, srb);
    case SD_EXECUTE_WRITE:
        return sd_cprm_write_data(cr, card, srb);
    case SD_GET_RSP:
        return sd_cprm_get_cmd_rsp(cr, card, srb);
    case SD_HW_RESET:
        return sd_cprm_hw_rst(cr, card, srb);
    default:
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
}
