// The sender of the SD command relay: the legacy engine's command without data, with the
// relay's own judgement of the response. The relay hands the card's answer back to the
// caller as it is, so only the commands that move the card between states (select,
// stop, status, application prefix) have their status checked here.
#include "core/cr.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_protocol.h"

namespace {

// R1 status bits, as they stand in the response bytes 1-4.
constexpr UCHAR R1_OUT_OF_RANGE = 0x80;       // rsp[1]
constexpr UCHAR R1_ERRORS_31_24 = 0x7D;       // address, block length, erase sequence and
                                              // parameter, write protect, lock failure
constexpr UCHAR R1_ERRORS_23_19 = 0xF8;       // rsp[2]: CRC, illegal, ECC, controller, error
constexpr UCHAR R1_STATE_MASK = 0x1E;         // rsp[3]: CURRENT_STATE << 1
constexpr UCHAR R1_STATE_STBY = 3 << 1;
constexpr UCHAR RSP_TRANSMISSION_BITS = 0xC0; // rsp[0]: a card's response starts with 00
constexpr UCHAR STAT1_CRC7 = 0x80;

} // namespace

int sd_cprm_check_card_status(cr*, card*, sd_command* request)
{
    const ULONG index = request->cmd_idx & 0x3F;
    if (index != 7 && index != 12 && index != 13 && index != 55)
        return 0;
    const UCHAR* rsp = request->rsp;
    if (index != 12 && (rsp[1] & R1_OUT_OF_RANGE))
        return 1;
    if (rsp[1] & R1_ERRORS_31_24) {
        TAV_TRACE(TAV_DBG_SD, "rsp[1]: 0x%02x\n", rsp[1]);
        return 1;
    }
    if (rsp[2] & R1_ERRORS_23_19) {
        TAV_TRACE(TAV_DBG_SD, "rsp[2]: 0x%02x\n", rsp[2]);
        return 1;
    }
    if (index == 7 && request->rsp_type == SD_RSP_R2 && (rsp[3] & R1_STATE_MASK) != R1_STATE_STBY)
        return 1;
    return 0;
}

int sd_cprm_check_responce(cr* cr, card* card, sd_command* request)
{
    UCHAR stat1 = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    sd_card* sd = sd_block(card);
    if (request->rsp[0] & RSP_TRANSMISSION_BITS) {
        sd->sd_err_flag |= SD_ERR_RSP;
        return 1;
    }
    if ((request->rsp_type & SD_RSP_NONE) || !(stat1 & STAT1_CRC7))
        return sd_cprm_check_card_status(cr, card, request);
    sd->sd_err_flag |= SD_ERR_CRC;
    return 1;
}

int sd_cprm_send_cmd(cr* cr, card* card, sd_command* request)
{
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d, arg = 0x%08x\n", request->cmd_idx & 0x3F, request->arg);
    if (request->flags & SD_CMD_DATA)
        return -1;
    sd_block(card)->sd_err_flag = 0;
    return sd_send_legacy_ccmd_checked(cr, card, request, sd_cprm_check_responce);
}
