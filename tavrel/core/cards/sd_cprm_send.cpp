// The sender of the SD command relay: the legacy engine's command without data (an
// SD-TRAN packet on the UHS-II lanes), with the relay's own judgement of the response.
// The relay hands the card's answer back to the caller as it is, so only the commands
// that move the card between states (select, stop, status, application prefix) have
// their status checked here.
#include "core/cr.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

// R1 status bits, as they stand in the response bytes 1-4.
constexpr UCHAR R1_OUT_OF_RANGE = 0x80;       // rsp[1]
constexpr UCHAR R1_ERRORS_31_24 = 0x7D;       // address, block length, erase sequence and
                                              // parameter, write protect, lock failure
constexpr UCHAR R1_ERRORS_23_19 = 0xF8;       // rsp[2]: CRC, illegal, ECC, controller, error
constexpr UCHAR R1_STATE_MASK = 0x1E;         // rsp[3]: CURRENT_STATE << 1
constexpr UCHAR R1_STATE_STBY = 3 << 1;
constexpr UCHAR R1_STATE_TRAN = 4 << 1;
constexpr UCHAR R1_LOCK_UNLOCK_FAILED = 0x01; // rsp[1]
constexpr ULONG BUSY_POLL_MS = 10;
constexpr UCHAR RSP_TRANSMISSION_BITS = 0xC0; // rsp[0]: a card's response starts with 00
constexpr UCHAR STAT1_CRC7 = 0x80;
constexpr ULONG RSP_READ_TIMEOUT_MS = 100;
// Byte 0 of a reply on the UHS-II lanes echoes the packet's command field with its
// application flag (bit 6); the relay hands back the legacy start byte, the index alone.
constexpr UCHAR RSP_INDEX = 0x3F;

} // namespace

int sd_cprm_check_card_status(cr*, card*, sd_command* request)
{
    const ULONG index = request->cmd_idx & 0x3F;
    if (index != 7 && index != 12 && index != 13 && index != 55)
        return 0;
    const UCHAR* rsp = request->rsp;
    if (index != 12 && !(request->flags & SD_CMD_OOR_OK) && (rsp[1] & R1_OUT_OF_RANGE))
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
    // On the UHS-II lanes the command travels in an SD-TRAN packet (an application command
    // with its flag instead of CMD55 first); the packet layer judged the frame already.
    if (sd_is_uhs2(sd_block(card)->sd_type)) {
        const int sent = sd40_send_sdtran_ccmd(cr, card, request);
        if (sent != 0)
            return sent;
        request->rsp[0] &= RSP_INDEX;
        return sd_cprm_check_card_status(cr, card, request);
    }
    return sd_send_legacy_ccmd_checked(cr, card, request, sd_cprm_check_responce);
}

int sd_cprm_get_legacy_rsp(cr* cr, ULONG length, PUCHAR out, UCHAR rsp_type)
{
    if (rsp_type == SD_RSP_NONE)
        return 0;
    transport* tr = cr->tr;
    const bool r2 = rsp_type == SD_RSP_R2;
    tr_pcie_init_cmd(tr);
    if (r2) {
        for (USHORT i = 0; i < 16; i++)
            tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(SD_REG_PP_BUF + i), 0, 0);
    } else {
        for (USHORT i = 0; i < 5; i++)
            tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(SD_REG_CMD0 + i), 0, 0);
    }
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD_REG_CMD5, 0, 0);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, RSP_READ_TIMEOUT_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const ULONG kept = r2 ? 17 : 6;
    const ULONG n = length < kept ? length : kept;
    TAV_TRACE(TAV_DBG_SD, "min_len = %d\n", n);
    const UCHAR* read = tr_pcie(tr)->cmd_buf + 1;
    if (out != nullptr)
        RtlCopyMemory(out, read, n);
    TAV_TRACE(TAV_DBG_SD, "Response in cmd buf: 0x%x 0x%x 0x%x 0x%x\n", read[0], read[1], read[2], read[3]);
    return 0;
}

int sd_cprm_get_uhsii_rsp(cr* cr, ULONG length, PUCHAR out)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    sd40_add_sdtran_reply_reads(tr);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, RSP_READ_TIMEOUT_MS) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    constexpr ULONG kept = 17; // the index and 16 reply bytes
    const ULONG n = length < kept ? length : kept;
    if (out != nullptr && n != 0) {
        RtlCopyMemory(out, tr_pcie(tr)->cmd_buf + 1, n);
        out[0] &= RSP_INDEX;
    }
    return 0;
}

// Waits until the card is back in the transfer state after a command that keeps it busy
// (a lock command, above all a forced erase, or a CSD program), at most `limit_ms` of the
// clock (the busy command's own time-out). A card that left the slot or a CMD13 that got no
// answer ends the wait at once: the io thread must not hold the reader for a card that is
// gone. A LOCK_UNLOCK_FAILED the card reports meanwhile sets *refused. 0 or 1.
int sd_cprm_wait_transfer_state(cr* cr, card* card, ULONG limit_ms, bool* refused)
{
    const LONGLONG began = tav_get_time_ms();
    for (;;) {
        if (!sd_card_present(cr)) {
            TAV_TRACE(TAV_DBG_ERROR, "card removed during its busy time\n");
            CR_FAIL(cr);
            return 1;
        }
        sd_command status = {};
        status.cmd_idx = 13;
        status.arg = sd_block(card)->rca;
        status.rsp_type = SD_RSP_R1;
        status.rsp_len = 6;
        status.retries = SD_RETRIES;
        status.timeout_ms = SD_CMD_TIMEOUT_MS;
        const int sent = sd_cprm_send_cmd(cr, card, &status);
        // A status that reports an error of the busy command is still the card's answer
        // (those bits clear once read); a CMD13 without a valid answer ends the wait.
        if (sent != 0 && sd_cprm_check_card_status(cr, card, &status) == 0) {
            TAV_TRACE(TAV_DBG_ERROR, "no status from the card during its busy time\n");
            CR_FAIL(cr);
            return 1;
        }
        if (status.rsp[1] & R1_LOCK_UNLOCK_FAILED)
            *refused = true;
        if (sent == 0 && (status.rsp[3] & R1_STATE_MASK) == R1_STATE_TRAN)
            return 0;
        if (tav_get_time_ms() - began >= LONGLONG(limit_ms)) {
            TAV_TRACE(TAV_DBG_ERROR, "card still busy after %u ms\n", limit_ms);
            CR_FAIL(cr);
            return 1;
        }
        tav_delay_ms(BUSY_POLL_MS);
    }
}
