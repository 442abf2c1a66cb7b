// CSD access of the vendor application commands (0xF0 0x10 with 0x70/0x41 read, 0x40/0x71
// program): the card's CSD read with CMD9, and the temporary write protection set or
// cleared with CMD27.
//
// Programming rewrites a card register, so it is served only to privileged callers (the
// vendor dispatcher checks) and only as far as the temporary write protection goes: the
// caller's 16 bytes must hold at least 16 bytes, and they must equal the card's current
// CSD in everything but TMP_WRITE_PROTECT. The irreversible PERM_WRITE_PROTECT and every
// other field stay as the card has them; the CRC byte is computed here.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/failure_ring.h"
#include "core/scsi_layer.h"
#include "core/vendor.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_cprm.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_registers.h"

namespace {

constexpr ULONG CSD_BYTES = 16;
constexpr UCHAR CSD_TMP_WRITE_PROTECT = 0x10; // byte 14 bit 4 (CSD bit 12)
constexpr ULONG PROGRAM_TIMEOUT_MS = 150;
constexpr int RECOVER = -2; // a step with the card failed: release and reset it

bool is_read(UCHAR sub) { return sub == 0x70 || sub == 0x41; }

// CRC7 of the register bytes, as the card checks it (polynomial x^7 + x^3 + 1).
UCHAR crc7(const UCHAR* data, ULONG length)
{
    UCHAR crc = 0;
    for (ULONG i = 0; i < length; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            const UCHAR in = UCHAR(((data[i] >> bit) & 1) ^ ((crc >> 6) & 1));
            crc = UCHAR((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
        }
    }
    return crc;
}

// The card's CSD now: CMD9 on the deselected card, then reselected. Bytes 0-14 and the CRC
// byte. 0, or non-zero for the recovery.
int read_csd(cr* cr, card* card, PUCHAR csd)
{
    if (sd_select_card(cr, card, 0) != 0)
        return 1;
    sd_command request = {};
    request.cmd_idx = 9;
    request.arg = sd_block(card)->rca;
    request.rsp_type = SD_RSP_R2;
    request.rsp_len = 16;
    request.retries = SD_RETRIES;
    request.timeout_ms = SD_CMD_TIMEOUT_MS;
    if (sd_send_cmd(cr, card, &request) != 0)
        return 1;
    RtlCopyMemory(csd, request.rsp + 1, CSD_BYTES - 1);
    const int crc = sd_get_csd_crc(cr, &csd[CSD_BYTES - 1]);
    if (crc != 0)
        return crc;
    TAV_TRACE(TAV_DBG_SD, "CSD Response:\n");
    return sd_select_card(cr, card, 1);
}

// CMD27 with the 16 bytes; the card programs them while it holds the bus busy. 0 or 1.
int program_csd(cr* cr, card* card, PUCHAR csd)
{
    sd_command request = {};
    request.cmd_idx = 27 | 0x40;
    request.flags = SD_CMD_DATA;
    request.rsp_type = SD_RSP_R1;
    request.retries = SD_RETRIES;
    request.timeout_ms = PROGRAM_TIMEOUT_MS;
    request.byte_cnt = CSD_BYTES;
    request.blk_cnt = 1;
    request.bus_width = sd_data_width_code(sd_block(card)->sd_type);
    request.trans_mode = SD_MODE_WRITE;
    request.data_dir = 0;
    request.buf = csd;
    request.buf_len = CSD_BYTES;
    if (sd_send_cmd(cr, card, &request) != 0) {
        sd_wait_data_idle(cr);
        sd_clear_error(cr);
        sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
        return 1;
    }
    bool refused = false;
    if (sd_cprm_wait_transfer_state(cr, card, PROGRAM_TIMEOUT_MS, &refused) != 0)
        return 1;
    return 0;
}

// Changes the temporary write protection and nothing else: the caller's CSD must be the
// card's in every other bit. SCSI_OK, a refusal, or RECOVER.
int change_write_protection(cr* cr, card* card, srb* srb, PUCHAR csd)
{
    UCHAR wanted[CSD_BYTES] = {};
    scsi_stor_get_xfer_buf(wanted, CSD_BYTES, srb);
    if (read_csd(cr, card, csd) != 0)
        return RECOVER;
    for (ULONG i = 0; i < CSD_BYTES - 1; i++) {
        const UCHAR differs = UCHAR(wanted[i] ^ csd[i]);
        if (differs & ~(i == 14 ? CSD_TMP_WRITE_PROTECT : 0)) {
            TAV_TRACE(TAV_DBG_ERROR, "CSD byte %u may not change (%02x to %02x)\n", i, csd[i], wanted[i]);
            return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
        }
    }
    csd[14] = wanted[14];
    csd[15] = UCHAR(crc7(csd, CSD_BYTES - 1) << 1 | 1);
    if (program_csd(cr, card, csd) != 0)
        return RECOVER;
    sd_card* sd = sd_block(card);
    RtlCopyMemory(sd->raw_csd, csd, CSD_BYTES);
    if (sd_csd_write_protected(sd->raw_csd) || sd_check_wp_switch(cr))
        card_set_flag(card, CARD_WP);
    else
        card_clear_flag(card, CARD_WP);
    card_set_flag(card, CARD_MEDIUM_CHANGED); // writable or not, the disk must look again
    srb->resid = 0;
    return SCSI_OK;
}

} // namespace

int sd_get_csd_crc(cr* cr, PUCHAR out)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->get_csd_crc != nullptr)
        return cr->sd_ops_prot->get_csd_crc(cr, out);
    return sd_rd_reg(cr, SD_REG_CMD5, out);
}

int sd_scsi_rw_csd(cr* cr, card* card, srb* srb)
{
    const bool read = is_read(srb->cmnd[2]);
    if (!read && srb->request_bufflen < CSD_BYTES)
        return VENDOR_FAIL(cr, srb, SENSE_INVALID_FIELD);
    PUCHAR csd = static_cast<PUCHAR>(tav_alloc_buffer(CSD_BYTES));
    if (csd == nullptr) {
        CR_FAIL(cr);
        return SCSI_FAIL_NO_SENSE;
    }
    RtlZeroMemory(csd, CSD_BYTES);
    int result;
    if (read) {
        result = read_csd(cr, card, csd) != 0 ? RECOVER : SCSI_OK;
        if (result == SCSI_OK) {
            scsi_send_reply(csd, CSD_BYTES, srb);
            srb->resid = 0;
        }
    } else {
        result = change_write_protection(cr, card, srb, csd);
    }
    tav_free_pool(csd);
    if (result != RECOVER)
        return result;
    TAV_TRACE(TAV_DBG_ERROR, "Reset SD for SD CSD RW fail!\n");
    return sd_relay_reset_card(cr, card, srb, SENSE_NONE);
}

// The card is checked first; only a ready SD card brings the chip to RUN and ends the SD
// card's open transfer before its CSD is read or written.
int scsi_rw_csd(cr* cr, srb* srb)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr || !(card->flags & CARD_READY))
        return VENDOR_FAIL(cr, srb, SENSE_NO_MEDIUM);
    if (card->class_id != CARD_CLASS_SD)
        return VENDOR_FAIL(cr, srb, SENSE_LUN_NOT_SUPPORTED);
    cr_prepare_run(cr);
    sd_card_cleanup(card);
    return sd_scsi_rw_csd(cr, card, srb);
}
