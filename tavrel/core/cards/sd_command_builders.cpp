// The small command builders the protocol uses, and the status polls built on CMD13.
#include "core/cm.h"
#include "core/cr.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG SD_RCA_ATTEMPTS = 3;

// One command without data; `out` receives `out_len` response bytes from `out_first` on
// success.
int simple_cmd(card* card, ULONG index, ULONG arg, UCHAR rsp_type, ULONG timeout_ms, UCHAR* out = nullptr,
               ULONG out_first = 0, ULONG out_len = 0)
{
    // The zeroed request has no flags, so sd_send_cmd takes the path without data and no CMD55
    // goes first. On failure `out` is left untouched, so its content counts only when the result
    // is 0.
    sd_command request = {};
    request.cmd_idx = index;
    request.arg = arg;
    request.rsp_type = rsp_type;
    request.retries = SD_RETRIES;
    request.timeout_ms = timeout_ms;
    request.rsp_len = out_len;
    const int result = sd_send_cmd(sd_cr(card), card, &request);
    if (result == 0 && out != nullptr)
        RtlCopyMemory(out, request.rsp + out_first, out_len);
    return result;
}

} // namespace

int sd_go_idle(card* card) { return simple_cmd(card, 0, 0, SD_RSP_NONE, SD_CMD_TIMEOUT_MS); }

int sd_all_send_cid(card* card, UCHAR* cid)
{
    // Byte 0 of an R2 comes before the register's content, so the copy starts at byte 1 and takes
    // 15 bytes; `cid` needs room for them.
    return simple_cmd(card, 2, 0, SD_RSP_R2, SD_CMD_TIMEOUT_MS, cid, 1, 15);
}

int sd_send_relative_addr(card* card, ULONG arg, UCHAR* rsp)
{
    return simple_cmd(card, 3, arg, SD_RSP_R1, SD_CMD_TIMEOUT_MS, rsp, 0, 5);
}

// Returns 1 when CMD3 itself fails and -1 when three addresses in a row were refused; 0 means rca
// holds an accepted address.
int sd_asign_relative_addr(card* card)
{
    sd_card* sd = sd_block(card);
    for (ULONG attempt = 0; attempt < SD_RCA_ATTEMPTS; attempt++) {
        UCHAR rsp[5] = {};
        if (sd_send_relative_addr(card, 0, rsp) != 0) {
            CR_FAIL(sd_cr(card));
            return 1;
        }
        // Kept in the upper half, ready to serve as the argument of CMD7, CMD13 and CMD55: bytes
        // 0x12 and 0x34 give 0x12340000.
        sd->rca = (ULONG(rsp[1]) << 8 | rsp[2]) << 16;
        // On UHS-II the card's address is its node id; any other address is not the card
        // the link enumerated.
        if (sd_is_uhs2(sd->sd_type) && (rsp[1] != 0 || rsp[2] != sd->sd40_dev_id)) {
            TAV_TRACE(TAV_DBG_SD, "SD40 CMD3 RCA(%#x)!= NODE ID(%#X)\n", sd->rca >> 16, sd->sd40_dev_id);
            // Zeroed so that the test below refuses it and the loop asks again.
            sd->rca = 0;
        }
        // Address 0 is the broadcast address no card may take: ask for another.
        if (sd->rca != 0)
            return 0;
    }
    return -1;
}

int sd_mmc_switch(card* card, ULONG arg, UCHAR* rsp)
{
    return simple_cmd(card, 6, arg, SD_RSP_R1B, SD_BUSY_TIMEOUT_MS, rsp, 0, 5);
}

int sd_send_if_cond(card* card, ULONG arg, UCHAR* rsp)
{
    return simple_cmd(card, 8, arg, SD_RSP_R1, SD_CMD_TIMEOUT_MS, rsp, 0, 5);
}

// The response bytes are dropped, but the command still has an effect: sd_wait_data_buf_ready
// clears ready_for_data, calls this and then reads the flag back.
int sd_cmd13(card* card) { return simple_cmd(card, 13, sd_block(card)->rca, SD_RSP_R1, SD_CMD_TIMEOUT_MS); }

int sd_cmd13_rsp(card* card, UCHAR* rsp)
{
    return simple_cmd(card, 13, sd_block(card)->rca, SD_RSP_R1, SD_CMD_TIMEOUT_MS, rsp, 0, 5);
}

int sd_set_blocklen(card* card, ULONG length, UCHAR* rsp)
{
    return simple_cmd(card, 16, length, SD_RSP_R1, SD_CMD_TIMEOUT_MS, rsp, 0, 5);
}

int sd_stop_transmission(card* card) { return simple_cmd(card, 12, 0, SD_RSP_R1B, SD_BUSY_TIMEOUT_MS); }

int sd_write_multi_cmd(card* card, ULONG arg) { return simple_cmd(card, 25, arg, SD_RSP_R1, SD_CMD_TIMEOUT_MS); }

int sd_queue_task_cmd(card* card, ULONG index, ULONG arg)
{
    return simple_cmd(card, index, arg, SD_RSP_R1, SD_QUEUE_CMD_TIMEOUT_MS);
}

int sd_speed_class_cmd(card* card, ULONG arg) { return simple_cmd(card, 20, arg, SD_RSP_R1B, SD_CMD_TIMEOUT_MS); }

// CMD22 ADDRESS_EXTENSION: an SDUC card takes sector bits 37:32 before the next data
// command; without it they count as 0, so it is sent only when they are not.
int sd_address_extension(card* card, ULONGLONG sector)
{
    const sd_card* sd = sd_block(card);
    // The low 32 bits are left to the data command: sector 0x100000005 gives 1 here for CMD22 and
    // leaves 5 for the command after it.
    const ULONG upper = ULONG(sector >> 32) & 0x3F;
    if (sd_is_mmc(sd->sd_type) || !(sd->capacity_type & SD_CAP_UC) || upper == 0)
        return 0;
    TAV_TRACE(TAV_DBG_SD, "SDUC card, CMD22 for address extension 0x%x\n", upper);
    return simple_cmd(card, 22, upper, SD_RSP_R1, SD_CMD_TIMEOUT_MS);
}

int sd_select_card(cr* cr, card* card, int select)
{
    // Deselecting is CMD7 with address 0, which no card owns, so no response is expected and none
    // is waited for.
    const int result = select ? simple_cmd(card, 7, sd_block(card)->rca, SD_RSP_R1, SD_CMD_TIMEOUT_MS)
                              : simple_cmd(card, 7, 0, SD_RSP_NONE, SD_CMD_TIMEOUT_MS);
    if (result != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// One block read from the card as a data command; `buf` may be null (the data stays in
// the chip).
int sd_read_data(card* card, ULONG cmd_idx, ULONG arg, ULONG flags, ULONG bytes, UCHAR width, UCHAR mode,
                 PUCHAR buf, ULONG timeout_ms)
{
    sd_command request = {};
    request.cmd_idx = cmd_idx | 0x40;
    request.arg = arg;
    request.flags = flags | SD_CMD_DATA;
    request.retries = SD_RETRIES;
    request.timeout_ms = timeout_ms;
    request.byte_cnt = bytes;
    request.blk_cnt = 1;
    request.bus_width = width;
    request.trans_mode = mode;
    request.data_dir = 1;
    request.buf = buf;
    // With a null buffer the length is 0 and nothing is copied out, while byte_cnt still asks for
    // the whole block.
    request.buf_len = buf != nullptr ? bytes : 0;
    return sd_send_cmd(sd_cr(card), card, &request);
}

int sd_set_cfg1_mode(cr* cr, UCHAR mode)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_cfg1_mode != nullptr)
        return cr->sd_ops_prot->set_cfg1_mode(cr, mode);
    // `mode` must already sit in bits 7:6; the mask leaves out bits 1:0, where the data sender
    // writes the bus width.
    sd_wr_reg(cr, SD_REG_CFG1, 0xC0, mode);
    return 0;
}

int sd_toggle_clock(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->toggle_clock != nullptr)
        return cr->sd_ops_prot->toggle_clock(cr);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0x80, 0x80);
    tav_delay_ms(5);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0x80, 0x00);
    return 0;
}

int sd_update_lock_status(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    UCHAR rsp[5] = {};
    if (sd_cmd13_rsp(card, rsp) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // rsp[1] holds card status bits 31:24, so 0x02 is CARD_IS_LOCKED (bit 25) and 0x01 below is
    // LOCK_UNLOCK_FAILED (bit 24). The lock state is stored before the failure bit is tested, so
    // it is up to date even when that bit makes the call return 1.
    if (rsp[1] & 0x02)
        sd->sd_lock_status |= SD_LOCK_LOCKED;
    else
        sd->sd_lock_status &= UCHAR(~SD_LOCK_LOCKED);
    TAV_TRACE(TAV_DBG_SD, "sd_lock_status = 0x%x\n", sd->sd_lock_status);
    if (rsp[1] & 0x01) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Polls CMD13 until CURRENT_STATE (shifted left by one) equals `state` and
// READY_FOR_DATA equals `ready`.
int sd_wait_state_data_ready(cr* cr, card* card, UCHAR state, UCHAR ready, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        UCHAR rsp[5] = {};
        if (sd_cmd13_rsp(card, rsp) != 0)
            break;
        // rsp[3] holds status bits 15:8. A card in the transfer state (4) and ready for data gives
        // 0x09: masked with 0x1E that is 8, the `state` to pass, and the low bit is 1. There is no
        // delay between polls, so `count` limits commands, not time.
        if ((rsp[3] & 0x1E) == state && (rsp[3] & 1) == ready)
            return 0;
    }
    CR_FAIL(cr);
    return 1;
}

int sd_wait_data_buf_ready(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    for (int i = 0; i < 255; i++) {
        if (!sd_card_present(cr)) {
            sd->sd_err_flag |= SD_ERR_NO_CARD;
            CR_FAIL(cr);
            return 1;
        }
        // Cleared before each poll, so a 1 left by an earlier command cannot pass for this answer.
        sd->ready_for_data = 0;
        if (sd_cmd13(card) != 0) {
            CR_FAIL(cr);
            return 1;
        }
        // Ready ends the polling, but one more CMD13 is sent and its result decides the call.
        if (sd->ready_for_data)
            return sd_cmd13(card);
    }
    sd->sd_err_flag |= SD_ERR_TIMEOUT;
    CR_FAIL(cr);
    return 1;
}
