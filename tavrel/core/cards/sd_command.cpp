// The one entry for every SD/MMC command, and the legacy SD engine's senders: a command
// without data is one host batch (registers, completion check, response reads); a command
// with data moves at most 512 bytes through the ping-pong buffer.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG PP_BUF_SIZE = 512;
constexpr ULONG CMD_RETRY_GAP_MS = 20;

// Fills the five command registers in wire order: the index byte with 01 as its top bits, then the
// argument from its top byte down. CMD17 with argument 0x12345678 queues 0x51, 0x12, 0x34, 0x56,
// 0x78. The mask lets callers pass an index that already carries 0x40.
void queue_command_bytes(transport* tr, ULONG index, ULONG arg)
{
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CMD0, 0xFF, UCHAR((index & 0x3F) | 0x40));
    for (int i = 0; i < 4; i++)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(SD_REG_CMD0 + 1 + i), 0xFF, UCHAR(arg >> (24 - 8 * i)));
}

void add_cmd_4_legacy_cmd(cr* cr, const sd_command* request)
{
    transport* tr = cr->tr;
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", request->cmd_idx & 0x3F);
    queue_command_bytes(tr, request->cmd_idx, request->arg);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, request->rsp_type);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, 0x88);
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x60, 0x60);
    // The order of the reads fixes the layout of rsp: an R2 fills rsp[0] to rsp[15] with STAT1 at
    // rsp[16], other responses fill rsp[0] to rsp[4] with STAT1 at rsp[5]. sd_cmd_need_retry finds
    // STAT1 by these positions, so a read added or moved here must be matched there.
    if (request->rsp_type == SD_RSP_R2) {
        for (USHORT i = 0; i < 16; i++)
            tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(SD_REG_PP_BUF + i), 0, 0);
    } else if (request->rsp_type != SD_RSP_NONE) {
        for (USHORT i = 0; i < 5; i++)
            tr_pcie_add_cmd(tr, HOST_CMD_READ, USHORT(SD_REG_CMD0 + i), 0, 0);
    }
    tr_pcie_add_cmd(tr, HOST_CMD_READ, SD_REG_STAT1, 0, 0);
}

// Unlike add_cmd_4_legacy_cmd it starts the batch itself, and it queues no reads: a data command
// is judged by the transport's result, and its response bytes are not returned in rsp.
void add_cmd_4_legacy_dcmd(cr* cr, const sd_command* request)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d\n", request->cmd_idx & 0x3F);
    queue_command_bytes(tr, request->cmd_idx, request->arg);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_L, 0xFF, UCHAR(request->byte_cnt));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BYTE_CNT_H, 0xFF, UCHAR(request->byte_cnt >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_L, 0xFF, UCHAR(request->blk_cnt));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_BLOCK_CNT_H, 0xFF, UCHAR(request->blk_cnt >> 8));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG1, 0x03, request->bus_width);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_CFG2, 0xFF, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_DATA_SOURCE, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, SD_REG_TRANSFER, 0xFF, UCHAR(request->trans_mode | 0x80));
    tr_pcie_add_cmd(tr, HOST_CMD_CHECK, SD_REG_TRANSFER, 0x40, 0x40);
}

int sd_send_legacy_ccmd_once(cr* cr, sd_command* request)
{
    tr_pcie_init_cmd(cr->tr);
    add_cmd_4_legacy_cmd(cr, request);
    const int result = tr_pcie_send_cmd(cr->tr, TR_CARD_SD, request->timeout_ms);
    if (result != 0) {
        request->trans_result = result;
        return result;
    }
    if (request->rsp_type != SD_RSP_NONE)
        RtlCopyMemory(request->rsp, tr_pcie(cr->tr)->cmd_buf + 1, sizeof(request->rsp));
    return 0;
}

// Only a response CRC7 error is worth repeating, and never for CMD25 (the card may
// already be receiving).
bool sd_cmd_need_retry(const sd_command* request)
{
    if (request->rsp_type & 0x04)
        return false;
    const UCHAR stat1 = request->rsp[request->rsp_type == SD_RSP_R2 ? 16 : 5];
    return (stat1 & 0x80) != 0 && (request->cmd_idx & 0x3F) != 25;
}

int set_ppbuf_4_legacy_dcmd(cr* cr, const sd_command* request)
{
    // Only data for the card (data_dir 0) is loaded, and before the batch starts, since the engine
    // takes it from the buffer; reads are copied out afterwards by get_ppbuf_4_legacy_dcmd.
    if (request->data_dir != 0 || request->buf_len == 0)
        return 0;
    if (cr_write_ppbuf(cr, request->buf, request->buf_len) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// CMD55 with the card's address, before an application command, judged by `check`.
int send_app_cmd(cr* cr, card* card, sd_response_check check)
{
    // flags stays 0, so the checked sender does not put another CMD55 in front of this one. The
    // stored rca already has the address in its upper 16 bits, as the argument needs it.
    sd_command app = {};
    app.cmd_idx = 55;
    app.arg = sd_block(card)->rca;
    app.rsp_type = SD_RSP_R1;
    app.retries = SD_RETRIES;
    app.timeout_ms = SD_CMD_TIMEOUT_MS;
    return sd_send_legacy_ccmd_checked(cr, card, &app, check);
}

} // namespace

int sd_send_cmd(cr* cr, card* card, sd_command* request)
{
    TAV_TRACE(TAV_DBG_SD, "SD/MMC CMD %d, arg = 0x%08x\n", request->cmd_idx & 0x3F, request->arg);
    const bool uhs2 = sd_is_uhs2(sd_block(card)->sd_type);
    // Data commands branch off before the chip's send_cmd slot, so through this entry the slot
    // gets only commands without data.
    if (request->flags & SD_CMD_DATA)
        return uhs2 ? sd40_send_sdtran_dcmd(card, request) : sd_send_legacy_dcmd(cr, card, request);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->send_cmd != nullptr)
        return cr->sd_ops_prot->send_cmd(cr, card, request);
    return uhs2 ? sd40_send_sdtran_ccmd(cr, card, request) : sd_send_legacy_ccmd(cr, card, request);
}

int sd_send_legacy_ccmd(cr* cr, card* card, sd_command* request)
{
    return sd_send_legacy_ccmd_checked(cr, card, request, sd_check_legacy_responce);
}

int sd_send_legacy_ccmd_checked(cr* cr, card* card, sd_command* request, sd_response_check check)
{
    if (request->flags & SD_CMD_APP) {
        const int result = send_app_cmd(cr, card, check);
        if (result != 0)
            return result;
    }
    for (ULONG attempt = 0;; attempt++) {
        const int sent = sd_send_legacy_ccmd_once(cr, request);
        // A transport failure runs the error handling and ends the call at once; only a bad
        // response can lead to a repeat.
        if (sent != 0) {
            TAV_TRACE(TAV_DBG_ERROR, "CMD send fail\n");
            sd_process_cmd_error_4_legacy(cr, card, request);
            return sent;
        }
        if (request->rsp_type == SD_RSP_NONE)
            return 0;
        const int checked = check(cr, card, request);
        if (checked == 0)
            return 0;
        TAV_TRACE(TAV_DBG_SD, "Check RSP fail\n");
        // attempt counts from 0, so retries = 2 allows three sends in all.
        if (!sd_cmd_need_retry(request) || attempt >= request->retries)
            return checked;
        tav_delay_ms(CMD_RETRY_GAP_MS);
    }
}

int sd_send_legacy_dcmd(cr* cr, card* card, sd_command* request)
{
    // Without a buffer the length must be 0, or the copies to and from the ping-pong buffer would
    // use the null pointer; the command still runs with its byte_cnt.
    if (request->buf == nullptr)
        request->buf_len = 0;
    if (request->flags & SD_CMD_APP) {
        if (send_app_cmd(cr, card, sd_check_legacy_responce) != 0) {
            CR_FAIL(cr);
            return 1;
        }
    }
    if (request->buf_len > PP_BUF_SIZE) {
        CR_FAIL(cr);
        return 1;
    }
    if (set_ppbuf_4_legacy_dcmd(cr, request) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    add_cmd_4_legacy_dcmd(cr, request);
    const int result = tr_pcie_send_cmd(cr->tr, TR_CARD_SD, request->timeout_ms);
    if (result != 0) {
        sd_print_register(cr);
        if (result == TR_TIMEOUT) {
            const ULONG index = request->cmd_idx & 0x3F;
            // CMD48 and CMD49 move a data block, so after a time-out the card may still be in its
            // data phase; CMD12 ends that before CMD13 asks for the status. The call fails either
            // way.
            if (index == 48 || index == 49) {
                TAV_TRACE(TAV_DBG_SD, "after CMD48/49 timeout send CMD12!\n");
                if (sd_stop_transmission(card) != 0) {
                    TAV_TRACE(TAV_DBG_SD, "CMD12 fail after CMD48/49!\n");
                    sd_block(card)->sd_err_flag |= SD_ERR_RSP;
                }
            }
            sd_cmd13(card);
        }
        CR_FAIL(cr);
        return 1;
    }
    // Reached only after the transfer has completed; for a write it returns 0 without touching the
    // buffer.
    if (get_ppbuf_4_legacy_dcmd(card, request) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}
