// The SD data relay: 0xD2 (a relayed command with data from the card) and 0xD3 (with data
// to the card), for the content-protection exchange, the protected area, the card's
// registers and the lock command CMD42. Up to 512 bytes move as one block through the
// ping-pong buffer, more as whole 512-byte blocks by DMA. On the UHS-II lanes every
// transfer is one SD-TRAN data packet of the whole length (a short block as a block of
// its own length, so no CMD16 goes before or after it).
//
// The CDB's length is outside input: it must be a whole transfer the caller's buffer
// holds (at most the buffer, whole blocks above 512) or the command is refused before
// anything reaches the card. DMA always runs on a zeroed bounce buffer of exactly that
// length, never on the caller's buffer; a block written to the card carries only the
// caller's bytes.
//
// CMD42 is followed to the end: the card's busy time is waited out, the card reselected
// and its block length restored (also after a forced erase), the lock state taken into
// the card record and the disk told that its medium changed (the forced erase wiped it;
// a lock or unlock changed whether it can be read). An unlock of a card found locked at
// insertion completes its identification without a power cycle, which would lock it
// again.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "core/vendor.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG BLOCK = 512;
constexpr ULONG SINGLE_TIMEOUT_MS = 2000;
constexpr ULONG MULTI_TIMEOUT_MS = 10000;
constexpr ULONG STATUS_TRIES = 3;
constexpr ULONG LOCK_CMD = 42;
constexpr UCHAR LOCK_SET_PWD = 0x01;
constexpr UCHAR LOCK_CLR_PWD = 0x02;
constexpr UCHAR LOCK_FORCE_ERASE = 0x08;

// What one relayed data command asks for, from its CDB.
struct relay_request {
    bool app, select, stop;
    ULONG index, arg, length;
    relay_response response;
};

// Decodes and checks the CDB against the caller's buffer; SCSI_OK or the refusal.
int decode(cr* cr, card* card, srb* srb, relay_request* r)
{
    const UCHAR* c = srb->cmnd;
    r->app = (c[1] & RELAY_APP_CMD) != 0;
    r->select = (c[1] & RELAY_DESELECT) != 0;
    r->stop = (c[1] & RELAY_STOP) != 0;
    r->index = c[2] & 0x3F;
    r->arg = scsi_be32(c + 3);
    r->length = ULONG(c[7]) << 16 | ULONG(c[8]) << 8 | c[9];
    const bool whole = r->length <= BLOCK || r->length % BLOCK == 0;
    if (!sd_cprm_decode_response(c[10], &r->response) || r->length == 0 || !whole ||
        ULONGLONG(r->length) > srb->request_bufflen) {
        TAV_TRACE(TAV_DBG_ERROR, "relay length %u for a buffer of %u refused\n", r->length, srb->request_bufflen);
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    }
    sd_block(card)->cprm_resp_type = r->response.rsp_type;
    return SCSI_OK;
}

// A relayed command without data through the relay's sender.
int relay_simple(cr* cr, card* card, ULONG index, ULONG arg, UCHAR rsp_type, ULONG flags, ULONG timeout_ms)
{
    sd_command request = {};
    request.cmd_idx = index;
    request.arg = arg;
    request.flags = flags;
    request.rsp_type = rsp_type;
    request.rsp_len = rsp_type == SD_RSP_NONE ? 0 : 6;
    request.retries = SD_RETRIES;
    request.timeout_ms = timeout_ms;
    return sd_cprm_send_cmd(cr, card, &request);
}

bool on_uhs2(card* card) { return sd_is_uhs2(sd_block(card)->sd_type); }

// The data command through the SD command sender: one block of `r->length` bytes through
// the ping-pong buffer, or on the UHS-II lanes one data packet of the whole length in
// blocks of at most 512 bytes. The caller's bytes go in (write) or come back (read). 0,
// 1 (the command failed) or 3 (no memory).
int one_command(cr* cr, card* card, srb* srb, const relay_request* r, bool write, UCHAR* lock_type)
{
    PUCHAR buffer = static_cast<PUCHAR>(tav_alloc_buffer(r->length));
    if (buffer == nullptr) {
        CR_FAIL(cr);
        return 3;
    }
    RtlZeroMemory(buffer, r->length);
    if (write) {
        scsi_stor_get_xfer_buf(buffer, r->length, srb);
        *lock_type = buffer[0] & 0x0F;
    }
    sd_command request = {};
    request.cmd_idx = r->index | 0x40;
    request.arg = r->arg;
    request.flags = SD_CMD_DATA | (r->app ? SD_CMD_APP : 0);
    request.rsp_type = r->response.rsp_type;
    request.rsp_len = r->response.length;
    request.retries = SD_RETRIES;
    const bool blocks = r->length > BLOCK;
    request.timeout_ms = blocks ? cr->option.cprm_cmd_timeout : SINGLE_TIMEOUT_MS;
    request.byte_cnt = blocks ? BLOCK : r->length;
    request.blk_cnt = blocks ? r->length / BLOCK : 1;
    request.bus_width = sd_relay_width_code(sd_block(card));
    request.trans_mode = write ? SD_MODE_WRITE : SD_MODE_READ;
    request.data_dir = write ? 0 : 1;
    request.buf = buffer;
    request.buf_len = r->length;
    const int result = sd_send_cmd(cr, card, &request);
    if (result == 0 && !write)
        scsi_stor_set_xfer_buf(buffer, r->length, srb);
    tav_free_pool(buffer);
    if (result != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Whole blocks by DMA through a zeroed bounce buffer of the transfer's length. For a read
// the engine sends the command with the data; for a write the command goes first on its
// own. 0, or non-zero when the command or the transfer failed.
int multi_blocks(cr* cr, card* card, srb* srb, const relay_request* r, bool write)
{
    sd_card* sd = sd_block(card);
    const ULONG flags = r->app ? SD_CMD_APP : 0;
    if (write) {
        if (relay_simple(cr, card, r->index, r->arg, r->response.rsp_type, flags, SD_CMD_TIMEOUT_MS) != 0)
            return 1;
    } else if (r->app && relay_simple(cr, card, 55, sd->rca, SD_RSP_R1, 0, SD_CMD_TIMEOUT_MS) != 0) {
        return 1;
    }
    PUCHAR bounce = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, r->length));
    if (bounce == nullptr) {
        CR_FAIL(cr);
        return 3;
    }
    if (write)
        scsi_stor_get_xfer_buf(bounce, r->length, srb);
    const sd_dma_read read = {r->index, r->arg, r->response.rsp_type};
    const int moved = sd_dma_blocks(cr, card, bounce, r->length, write, &read, MULTI_TIMEOUT_MS);
    if (moved == 0 && !write)
        scsi_stor_set_xfer_buf(bounce, r->length, srb);
    tr_pcie_free_dma_buf(cr, bounce);
    if (moved != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// The response of the relayed command, kept for 0xD4. 0 or 1.
int keep_response(cr* cr, card* card, const relay_request* r)
{
    if (on_uhs2(card))
        return sd_cprm_get_uhsii_rsp(cr, r->response.length, sd_block(card)->cprm_resp);
    return sd_cprm_get_legacy_rsp(cr, r->response.length, sd_block(card)->cprm_resp, r->response.rsp_type);
}

// After the data: the card reselected, the transfer stopped, the block length back at 512
// and the card's status read. 0, or 1 for the recovery.
int finish_exchange(cr* cr, card* card, const relay_request* r)
{
    sd_card* sd = sd_block(card);
    if (r->select && sd_select_card(cr, card, 1) != 0)
        return 1;
    if (r->stop && relay_simple(cr, card, 12, 0, SD_RSP_R1B, 0, SD_BUSY_TIMEOUT_MS) != 0)
        return 1;
    if (r->length < BLOCK && !on_uhs2(card)) {
        if (relay_simple(cr, card, 16, BLOCK, SD_RSP_R1, 0, SD_CMD_TIMEOUT_MS) != 0 ||
            sd_wr_reg(cr, SD_REG_BYTE_CNT_H, 0xFF, 0x02) != 0)
            return 1;
        sd_wr_reg(cr, SD_REG_BYTE_CNT_L, 0xFF, 0x00);
    }
    // A card that ran past its end after the host's stop is not at fault.
    const ULONG status_flags = (r->select || r->stop) ? SD_CMD_OOR_OK : 0;
    for (ULONG i = 0; i < STATUS_TRIES; i++)
        if (relay_simple(cr, card, 13, sd->rca, SD_RSP_R1, status_flags, SD_CMD_TIMEOUT_MS) == 0)
            return 0;
    return 1;
}

// How long the card may stay busy after a lock command: a forced erase clears the whole
// card and gets the relay's time-out for long commands; the others the data command's own.
ULONG lock_busy_limit_ms(cr* cr, UCHAR type)
{
    return type == LOCK_FORCE_ERASE ? cr->option.cprm_cmd_timeout : SINGLE_TIMEOUT_MS;
}

// Before the data: the block length for a short block and the deselect. 0 or 1.
int start_exchange(cr* cr, card* card, const relay_request* r)
{
    if (r->length < BLOCK && !on_uhs2(card) &&
        relay_simple(cr, card, 16, r->length, SD_RSP_R1, 0, SD_CMD_TIMEOUT_MS) != 0)
        return 1;
    if (r->select && sd_select_card(cr, card, 0) != 0)
        return 1;
    return 0;
}

// The lock command's effect on the card record and the disk, once the card answered.
// 0, or 1 when the re-identification after an unlock failed (the recovery follows).
int take_lock_change(cr* cr, card* card, UCHAR type, bool locked_before)
{
    sd_card* sd = sd_block(card);
    TAV_TRACE(TAV_DBG_SD, "lock_cmd_type = 0x%x\n", type);
    if (type == LOCK_FORCE_ERASE) {
        sd->cprm_force_erase = 1;
        sd->sd_lock_status &= UCHAR(~SD_LOCK_PWD_SET);
    } else if (type & LOCK_CLR_PWD) {
        sd->sd_lock_status &= UCHAR(~SD_LOCK_PWD_SET);
    } else if (type & LOCK_SET_PWD) {
        sd->sd_lock_status |= SD_LOCK_PWD_SET;
    }
    const bool locked = (sd->sd_lock_status & SD_LOCK_LOCKED) != 0;
    TAV_TRACE(TAV_DBG_SD, "sd_lock_state = 0x%x,sd_card->sd_lock_status = 0x%x\n", locked_before, sd->sd_lock_status);
    if (locked_before && !locked && (sd->sd_lock_status & SD_LOCK_1BIT)) {
        // Found locked at insertion: the identification stopped there and goes on now.
        sd->sd_lock_status |= SD_LOCK_REINIT | SD_LOCK_NO_DDR50;
        const int identified = sd_is_mmc(sd->sd_type) ? 0 : sd_reset_sd(cr, card);
        sd->sd_lock_status &= UCHAR(~(SD_LOCK_REINIT | SD_LOCK_NO_DDR50));
        if (identified != 0 || sd_take_identified_card(cr, card) != 0)
            return 1;
    }
    if (locked)
        card_set_flag(card, CARD_LOCKED_A);
    else
        card_clear_flag(card, CARD_LOCKED_A);
    if (locked != locked_before || type == LOCK_FORCE_ERASE)
        card_set_flag(card, CARD_MEDIUM_CHANGED);
    return 0;
}

} // namespace

int sd_cprm_read_data(cr* cr, card* card, srb* srb)
{
    const int session = sd_cprm_session(cr, card, srb, true);
    if (session != SCSI_OK)
        return session;
    relay_request r = {};
    const int decoded = decode(cr, card, srb, &r);
    if (decoded != SCSI_OK)
        return decoded;
    if (start_exchange(cr, card, &r) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    const int data = r.length <= BLOCK || on_uhs2(card) ? one_command(cr, card, srb, &r, false, nullptr)
                                                         : multi_blocks(cr, card, srb, &r, false);
    if (data != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_READ_ERROR);
    if (keep_response(cr, card, &r) != 0 || finish_exchange(cr, card, &r) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    return SCSI_OK;
}

int sd_cprm_write_data(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    const int session = sd_cprm_session(cr, card, srb, true);
    if (session != SCSI_OK)
        return session;
    relay_request r = {};
    const int decoded = decode(cr, card, srb, &r);
    if (decoded != SCSI_OK)
        return decoded;
    const bool lock = r.index == LOCK_CMD && !r.app;
    const bool locked_before = (sd->sd_lock_status & SD_LOCK_LOCKED) != 0;
    if (sd_cprm_set_width(cr, sd) != 0) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    if (start_exchange(cr, card, &r) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    UCHAR lock_type = 0;
    const int data = r.length <= BLOCK || on_uhs2(card) ? one_command(cr, card, srb, &r, true, &lock_type)
                                                         : multi_blocks(cr, card, srb, &r, true);
    if (data != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_WRITE_ERROR);
    if (keep_response(cr, card, &r) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    bool lock_failed = false;
    if (lock) {
        if (sd_cprm_wait_transfer_state(cr, card, lock_busy_limit_ms(cr, lock_type), &lock_failed) != 0)
            return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
        if (sd_update_lock_status(cr, card) != 0 || lock_failed) {
            TAV_TRACE(TAV_DBG_ERROR, "Lock command fail!\n");
            lock_failed = true;
        }
    }
    if (finish_exchange(cr, card, &r) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    if (lock && !lock_failed && take_lock_change(cr, card, lock_type, locked_before) != 0)
        return sd_cprm_recovery(cr, card, srb, SENSE_NONE);
    srb->resid = LONG(srb->request_bufflen - r.length);
    if (lock_failed) {
        set_sense_type(cr, srb->lun, SENSE_NONE);
        CR_FAIL(cr);
        return SCSI_FAIL_SENSE;
    }
    return SCSI_OK;
}
