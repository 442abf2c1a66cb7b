// The MagicGate relay: REPORT KEY and SEND KEY with key class 0xBE become the card's
// MagicGate commands and their short-data or page transfers. The driver holds no keys
// and computes nothing on the messages; it checks the command and moves the bytes.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

// Both commands go through relay, which checks the card and the CDB, finds the key format in one
// of two tables, switches the clock and calls that format's handler. A handler sends its card
// command and then moves one 32-byte short block or whole 512-byte pages. Three fields of the
// ms_card live on between requests: format 0x33 stores the card's challenge for 0x34 to return and
// clears mg_auth, 0x35 sets mg_auth, and relay sets icv_sector for 0x36 and 0x37. Handlers set the
// sense themselves, except when no DMA buffer can be had.
constexpr UCHAR KEY_CLASS = 0xBE;
// Short transfers are this long even when only 8 or 16 bytes carry data; the rest of a written
// block is zero.
constexpr ULONG SHORT_LEN = 32;
// Valid ICV sector numbers run from 0 to 31.
constexpr ULONG ICV_SECTORS = 32;
constexpr ULONG ICV_TIMEOUT_MS = 3000;

constexpr UCHAR MG_CHALLENGE = 0x40, MG_LEAF_ID = 0x41, MG_EKB = 0x42, MG_HOST_CHALLENGE = 0x43,
                MG_RESPONSE_CHALLENGE = 0x44, MG_RESPONSE = 0x45, MG_SET_ICV = 0x46, MG_GET_ICV = 0x47;

using relay_fn = int (*)(cr*, card*, srb*);

// One row per key format. The length has to match both the request's buffer and the length field
// of the CDB, so handlers can rely on fixed sizes.
struct key_format {
    UCHAR format;
    ULONG length;
    relay_fn relay;
};

// Returns 1 in every case, so a caller can set the sense, record the failure and return in one
// statement.
int fail_sense(cr* cr, srb* srb, int sense, ULONG line)
{
    set_sense_type(cr, srb->lun, sense);
    cr_record_failure(cr, line, "mg_relay", __FILE__);
    return 1;
}
// A macro so that __LINE__ is the failing caller's line; it needs locals named cr and srb.
#define MG_FAIL(sense) fail_sense(cr, srb, (sense), __LINE__)

// One MagicGate command: EX_SET_CMD {command, 0, 0, 0, 0, 0, entry}, then its status.
int send_ex_cmd(cr* cr, card* card, UCHAR command, UCHAR entry)
{
    if (ms_mspro_set_rw_cmd(cr, card, entry, 0, command) != 0)
        return 1;
    if (ms_check_trans_status(cr) != 0) {
        ms_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Records nothing itself, since the handlers record the failure with their own sense.
int status_or_clear(cr* cr)
{
    if (ms_check_trans_status(cr) == 0)
        return 0;
    ms_clear_error(cr);
    return 1;
}

// The block must hold 32 bytes; it is valid only when 0 is returned.
int short_read(cr* cr, card* card, UCHAR command, PUCHAR block)
{
    if (send_ex_cmd(cr, card, command, 0) != 0 ||
        ms_read_bytes(cr, card, MS_TPC_READ_SHORT_DATA, SHORT_LEN, MS_WAIT_INT, block, SHORT_LEN) != 0)
        return 1;
    return status_or_clear(cr);
}

int short_write(cr* cr, card* card, UCHAR command, const UCHAR* block)
{
    if (send_ex_cmd(cr, card, command, 0) != 0 ||
        ms_write_bytes(cr, card, MS_TPC_WRITE_SHORT_DATA, SHORT_LEN, MS_WAIT_INT, block, SHORT_LEN) != 0)
        return 1;
    return status_or_clear(cr);
}

// The 8 data bytes of a 12-byte SEND KEY parameter list (behind its 4-byte header).
void take_params(srb* srb, PUCHAR out8)
{
    // Zeroed first, so bytes the copy does not fill reach the card as zero.
    UCHAR params[12] = {};
    scsi_stor_get_xfer_buf(params, sizeof(params), srb);
    RtlCopyMemory(out8, params + 4, 8);
}

int mg_set_leaf_id(cr* cr, card* card, srb* srb)
{
    UCHAR block[SHORT_LEN] = {};
    // The leaf ID sits in bytes 8 to 15 of the block, while the other handlers put their 8 bytes
    // at the start.
    take_params(srb, block + 8);
    return short_write(cr, card, MG_LEAF_ID, block) != 0 ? MG_FAIL(SENSE_KEY_NOT_ESTABLISHED) : 0;
}

int mg_chg(cr* cr, card* card, srb* srb)
{
    ms_card* ms = ms_block(card);
    UCHAR block[SHORT_LEN] = {};
    if (short_read(cr, card, MG_CHALLENGE, block) != 0)
        return MG_FAIL(SENSE_INCOMPATIBLE_MEDIUM);
    // Kept because the host gets it only later, as the first 16 data bytes of the 0x34 reply.
    RtlCopyMemory(ms->mg_chg_data, block, sizeof(ms->mg_chg_data));
    if (ms_poll_int(cr) != 0)
        return MG_FAIL(SENSE_INCOMPATIBLE_MEDIUM);
    // The block is used again for the host's challenge; without this, bytes 8 to 31 would send the
    // card's own data back to it.
    RtlZeroMemory(block, sizeof(block));
    take_params(srb, block);
    if (short_write(cr, card, MG_HOST_CHALLENGE, block) != 0)
        return MG_FAIL(SENSE_INCOMPATIBLE_MEDIUM);
    // A new exchange counts as not authenticated until mg_rsp succeeds.
    ms->mg_auth = 0;
    return 0;
}

int mg_rsp(cr* cr, card* card, srb* srb)
{
    UCHAR block[SHORT_LEN] = {};
    take_params(srb, block);
    if (short_write(cr, card, MG_RESPONSE, block) != 0)
        return MG_FAIL(SENSE_KEY_EXCHANGE_FAILED);
    // Set only after the card took the response without an error status; mg_set_icv uses it to
    // choose its sense.
    ms_block(card)->mg_auth = 1;
    return 0;
}

int mg_get_rsp_chg(cr* cr, card* card, srb* srb)
{
    UCHAR block[SHORT_LEN] = {};
    if (short_read(cr, card, MG_RESPONSE_CHALLENGE, block) != 0)
        return MG_FAIL(SENSE_KEY_EXCHANGE_FAILED);
    // The length field leaves out its own two bytes: 0x0022 is 34, and 4 + 16 + 16 = 36 bytes are
    // sent.
    UCHAR reply[36] = {0x00, 0x22, 0x00, 0x00};
    RtlCopyMemory(reply + 4, ms_block(card)->mg_chg_data, 16);
    RtlCopyMemory(reply + 20, block, 16);
    scsi_stor_set_xfer_buf(reply, sizeof(reply), srb);
    return ms_poll_int(cr) != 0 ? MG_FAIL(SENSE_KEY_EXCHANGE_FAILED) : 0;
}

// A page read of the EKB (3 pages) or an ICV sector (2 pages) into a DMA buffer behind
// the reply's 4-byte header.
int page_read(cr* cr, card* card, srb* srb, UCHAR command, UCHAR entry, USHORT pages, UCHAR len_hi, UCHAR len_lo,
              ULONG reply_len, int sense)
{
    // For the EKB this is 4 + 3 * 512 = 1540 bytes, of which 1052 go to the host; for an ICV
    // sector it is 1028, all of them sent.
    const ULONG buffer_len = 4 + ULONG(pages) * 512;
    PUCHAR buf = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, buffer_len));
    if (buf == nullptr) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    // The length again excludes its own two bytes: 0x041A is 1050 for a reply of 1052, and 0x0402
    // is 1026 for 1028.
    buf[0] = len_hi, buf[1] = len_lo, buf[2] = 0, buf[3] = 0;
    int result = send_ex_cmd(cr, card, command, entry);
    if (result == 0 && ms_transfer_data(cr, card, MS_MODE_READ_MULTI, MS_TPC_READ_LONG_DATA, pages, MS_WAIT_INT, 0, 0,
                                        buf + 4, ULONG(pages) * 512) != 0) {
        ms_clear_error(cr);
        result = 1;
    }
    if (result == 0)
        result = status_or_clear(cr);
    // The host's buffer is filled only after the transfer and the final status both succeeded.
    if (result == 0)
        scsi_stor_set_xfer_buf(buf, reply_len, srb);
    tr_pcie_free_dma_buf(cr, buf);
    return result != 0 ? MG_FAIL(sense) : 0;
}

int mg_get_local_ekb(cr* cr, card* card, srb* srb)
{
    return page_read(cr, card, srb, MG_EKB, 0, 3, 0x04, 0x1A, 1052, SENSE_KEY_EXCHANGE_FAILED);
}

int mg_get_icv(cr* cr, card* card, srb* srb)
{
    return page_read(cr, card, srb, MG_GET_ICV, ms_block(card)->icv_sector, 2, 0x04, 0x02, 1028, SENSE_READ_ERROR);
}

int mg_set_icv(cr* cr, card* card, srb* srb)
{
    ms_card* ms = ms_block(card);
    PUCHAR buf = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, 1028));
    if (buf == nullptr) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    scsi_stor_get_xfer_buf(buf, 1028, srb);
    int result = send_ex_cmd(cr, card, MG_SET_ICV, ms->icv_sector);
    // The 1024 data bytes go out as two single pages, from buf + 4 and buf + 516; a failed first
    // half skips the second.
    for (int half = 0; half < 2 && result == 0; half++) {
        KeStallExecutionProcessor(50);
        transport* tr = cr->tr;
        tr_pcie_init_cmd(tr);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TPC, 0xFF, MS_TPC_WRITE_LONG_DATA);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_MS_TRANS_CFG, 0xFF, MS_WAIT_INT);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, 0xFD5B, 0x01, 0);
        cr_fill_dma_cmd(cr, 512, 0x20, DATA_TO_DEVICE);
        // 0x85 is MS_TRANSFER_START with MS_MODE_WRITE_PAGE. It is queued after the TPC,
        // configuration and DMA set-up, which must be in place when the transfer starts.
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, MS_REG_TRANSFER, 0xFF, 0x85);
        tr_pcie_add_cmd(tr, HOST_CMD_CHECK, MS_REG_TRANSFER, MS_TRANSFER_END, MS_TRANSFER_END);
        // Does not wait here, because the transfer needs the data that the next call supplies.
        tr_pcie_send_cmd_no_wait(tr);
        if (tr_pcie_transfer_data(tr, TR_CARD_MS, buf + 4 + 512 * half, 512, 0, TR_TO_CARD, ICV_TIMEOUT_MS) < 0 ||
            ms_check_trans_status(cr) != 0) {
            ms_clear_error(cr);
            result = 1;
        }
    }
    // Has to be read before the buffer is freed. It tests the top two bits of the second data
    // byte.
    const bool key_bits = (buf[5] & 0xC0) != 0;
    tr_pcie_free_dma_buf(cr, buf);
    if (result == 0)
        return 0;
    // The key is blamed only when those bits are set and mg_auth is not 1; otherwise the failure
    // is reported as a write fault.
    return MG_FAIL(ms->mg_auth == 1 || !key_bits ? SENSE_WRITE_FAULT : SENSE_KEY_NOT_ESTABLISHED);
}

constexpr key_format report_formats[] = {
    {0x32, 1052, mg_get_local_ekb}, {0x34, 36, mg_get_rsp_chg}, {0x36, 1028, mg_get_icv}};
// The tables are separate, so a format sent with the wrong command, such as 0x36 with SEND KEY, is
// not found and fails as an invalid field.
constexpr key_format send_formats[] = {
    {0x31, 12, mg_set_leaf_id}, {0x33, 12, mg_chg}, {0x35, 12, mg_rsp}, {0x37, 1028, mg_set_icv}};

template <size_t N>
const key_format* find_format(const key_format (&table)[N], UCHAR format)
{
    for (const key_format& f : table)
        if (f.format == format)
            return &f;
    return nullptr;
}

// The order of the checks decides which sense the host sees when several would fail.
int relay(cr* cr, srb* srb, bool send)
{
    card* card = cm_locate_card(cr->cm, srb->lun);
    if (card == nullptr)
        return MG_FAIL(SENSE_NO_MEDIUM);
    cr_prepare_run(cr);
    if (card->class_id == CARD_CLASS_MS)
        ms_cleanup_work(cr, card);
    const UCHAR* cdb = srb->cmnd;
    if (!(card->flags & CARD_READY))
        return MG_FAIL(SENSE_NO_MEDIUM);
    if (send && (card->flags & CARD_WP))
        return MG_FAIL(SENSE_WRITE_PROTECTED);
    if (card->class_id != CARD_CLASS_MS)
        return MG_FAIL(SENSE_LUN_NOT_SUPPORTED);
    if (cdb[7] != KEY_CLASS)
        return MG_FAIL(SENSE_INVALID_FIELD);
    ms_card* ms = ms_block(card);
    if ((ms->ms_type & MS_TYPE_PRO_MASK) != MS_TYPE_PRO)
        return MG_FAIL(SENSE_INCOMPATIBLE_MEDIUM);
    // Only the low six bits select the format: 0x74 gives 0x34.
    const UCHAR format = cdb[10] & 0x3F;
    const key_format* f = send ? find_format(send_formats, format) : find_format(report_formats, format);
    if (f == nullptr || srb->request_bufflen != f->length || scsi_be16(cdb + 8) != f->length)
        return MG_FAIL(SENSE_INVALID_FIELD);
    // CDB bytes 2 to 5 hold the sector number, so the upper three must be zero. A rejected number
    // stays in icv_sector but is never used, as each ICV request stores its own before its handler
    // runs.
    if (format == 0x36 || format == 0x37) {
        ms->icv_sector = cdb[5];
        if (cdb[2] != 0 || cdb[3] != 0 || cdb[4] != 0 || cdb[5] >= ICV_SECTORS)
            return MG_FAIL(SENSE_INVALID_FIELD);
    }
    ms_cleanup_work(cr, card);
    if (ms_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const int result = f->relay(cr, card, srb);
    // The handler has set no sense in this case, and the return code says so.
    if (result == CR_NO_BUFFER)
        return SCSI_FAIL_NO_SENSE;
    if (result != 0) {
        CR_FAIL(cr);
        return 1;
    }
    srb->resid = 0;
    return 0;
}

} // namespace

int mg_report_key(cr* cr, srb* srb) { return relay(cr, srb, false); }
int mg_send_key(cr* cr, srb* srb) { return relay(cr, srb, true); }
