// The Memory Stick SCSI answers: vendor command 0xFA (format of a PRO card, its system
// information or model name), the Memory Stick mode page 0x20, and the format progress
// that the polling thread follows.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/failure_ring.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "ms_protocol.h"

namespace {

// The signatures the host's format and information tools send in the CDB.
constexpr UCHAR FORMAT_SIGNATURE[5] = {'M', 'S', 'F', 'M', 'T'};
constexpr UCHAR INFO_SIGNATURE[4] = {'M', 'S', 'I', 'F'};
constexpr UCHAR SUB_INFORMATION = 0xB0;
constexpr UCHAR ID_SYS_INFO = 0x10, ID_SYS_INFO_XC = 0x13, ID_MODEL_NAME = 0x15;
constexpr ULONG INFO_HEADER = 12;
// The wait after a progress read sleeps 1 ms per poll, so this bound gives the card at least 5 s
// to raise a status bit.
constexpr ULONG PROGRESS_POLLS = 5000;

bool bytes_equal(const UCHAR* a, const UCHAR* b, ULONG n)
{
    for (ULONG i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

bool is_pro(const ms_card* ms) { return (ms->ms_type & MS_TYPE_PRO_MASK) == MS_TYPE_PRO; }

// Shared failure exit of the SCSI handlers: it sets the sense, records the failure and returns the
// one status they all use. The line and function are parameters because the macro below must
// capture them at the failing check; that macro also expects locals named cr and srb.
int fail(cr* cr, srb* srb, int sense, ULONG line, PCSTR function)
{
    set_sense_type(cr, srb->lun, sense);
    cr_record_failure(cr, line, function, __FILE__);
    return SCSI_FAIL_SENSE;
}
#define MS_FAIL(sense) fail(cr, srb, (sense), __LINE__, __func__)

// Returns 0 both when the format is under way and when the card has already finished it, so the
// caller tells them apart by format_state. On 1 no sense is set here; ms_format_cmnd sets it.
int ms_format(cr* cr, card* card, srb* srb, ULONG size, int inverted_count)
{
    tav_trace(TAV_DBG_MS, "<--\n");
    ms_card* ms = ms_block(card);
    // A sequential transfer still open on the card is stopped first, before the registers are set
    // up for the format.
    ms_cleanup_work(cr, card);
    // Opens a one-byte write window at the TPC parameter register, so the register write below
    // lands there.
    if (ms_switch_clock(cr, card) != 0 || ms_set_rw_reg_addr(cr, card, 0, 0, MS_CARD_TPC_PARAM, 1) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    const UCHAR p = size == 32 ? 0 : size == 64 ? 1 : size == 128 ? 2 : 3;
    int i = 0;
    // Three attempts; i reaches 3 only if all of them failed, and then the format command is not
    // sent.
    while (i < 3 && ms_write_bytes(cr, card, MS_TPC_WRITE_REG, 1, MS_NO_WAIT, &p, 1) != 0)
        i++;
    if (i == 3 || ms_mspro_set_rw_cmd(cr, card, 0, USHORT(inverted_count == 0 ? 1 : 0), MS_CMD_FORMAT) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    UCHAR r = 0;
    cr_rd_reg(cr, REG_MS_TRANS_CFG, &r);
    if (r & (MS_RES_CMDNK | MS_RES_ERR)) {
        CR_FAIL(cr);
        return 1;
    }
    // A data request without command end means the card wants its progress read. The polling loop
    // runs only while both format_running and format_state say so, hence both are set.
    if ((r & (MS_RES_BREQ | MS_RES_CED)) == MS_RES_BREQ) {
        ms->format_running = 1;
        ms->progress = 0;
        ms->format_state = MS_FORMAT_RUNNING;
        return 0;
    }
    if (r & MS_RES_CED) {
        ms->format_running = 0;
        ms->progress = 0;
        ms->format_state = MS_FORMAT_IDLE;
        set_sense_type(cr, srb->lun, SENSE_NONE);
        return 0;
    }
    CR_FAIL(cr);
    return 1;
}

// Each kind of PRO card refuses the system information id of the other: an XC card refuses 0x10,
// the rest refuse 0x13. The model name id 0x15 passes on both.
bool info_id_accepted(const ms_card* ms, UCHAR id)
{
    if (!is_pro(ms))
        return false;
    return (ms->ms_type & MS_TYPE_XC) ? id != ID_SYS_INFO : id != ID_SYS_INFO_XC;
}

} // namespace

// Formatting destroys the card's data: it runs only while the formatter setting is on and
// for a caller with administrator rights, and the disk reports it as a media change.
int ms_format_cmnd(card* card, srb* srb)
{
    cr* cr = ms_cr(card);
    ms_card* ms = ms_block(card);
    const UCHAR* cdb = srb->cmnd;
    // The class is checked before ms is dereferenced, because extra is laid out as an ms_card only
    // for this class.
    if (card->class_id != CARD_CLASS_MS)
        return MS_FAIL(SENSE_LUN_NOT_SUPPORTED);
    if (!bytes_equal(cdb + 3, FORMAT_SIGNATURE, sizeof(FORMAT_SIGNATURE)) || !cr->option.mspro_formatter_enable ||
        !srb->privileged)
        return MS_FAIL(SENSE_INVALID_FIELD);
    if (!(card->flags & CARD_READY))
        return MS_FAIL(SENSE_NO_MEDIUM);
    if (card->flags & CARD_WP)
        return MS_FAIL(SENSE_WRITE_PROTECTED);
    if (!is_pro(ms))
        return MS_FAIL(SENSE_LUN_NOT_SUPPORTED);
    cr_prepare_run(cr);
    // Bit 0 of CDB byte 8 is inverted twice on its way: set, it gives an inverted_count of 0 and a
    // command parameter of 1; clear, it gives 1 and then 0.
    if (ms_format(cr, card, srb, 32, 1 - (cdb[8] & 0x01)) != 0)
        return MS_FAIL(SENSE_FORMAT_FAILED);
    card->format_progress = 0;
    card_clear_flag(card, CARD_UA_REPORTED);
    cr_card_status_changed(cr);
    srb->resid = 0;
    return SCSI_OK;
}

// The polling thread follows the format until the card says it ended, with or without an
// error; either way the format is no longer running afterwards.
int mspro_read_format_progress(cr* cr, card* card, ULONG short_data_len)
{
    ms_card* ms = ms_block(card);
    tav_trace(TAV_DBG_MS, "mspro_read_format_progress, short_data_len = %d\n", short_data_len);
    UCHAR r = 0;
    // Both fields change together, which ends the loop in ms_poll_format_progress after any failed
    // step.
    auto failed = [&](ULONG line) {
        ms->format_state = MS_FORMAT_FAILED;
        ms->format_running = 0;
        cr_record_failure(cr, line, __func__, __FILE__);
        return 1;
    };
    if (ms_switch_clock(cr, card) != 0)
        return failed(__LINE__);
    cr_rd_reg(cr, REG_MS_TRANS_CFG, &r);
    // With no data request the format must be over: the low four bits have to be command end
    // alone, and an error bit beside it counts as failure.
    if (!(r & MS_RES_BREQ)) {
        if ((r & 0x0F) != MS_RES_CED)
            return failed(__LINE__);
        ms->format_state = MS_FORMAT_IDLE;
        ms->format_running = 0;
        return 0;
    }
    // Set only around the progress read; every exit from here on clears it again.
    ms_set_cfg_bits(cr, MS_CFG_PROGRESS, MS_CFG_PROGRESS);
    UCHAR reply[8] = {};
    if (ms_read_bytes(cr, card, MS_TPC_READ_SHORT_DATA, UCHAR(short_data_len < 256 ? short_data_len : 0),
                      MS_WAIT_INT, reply, sizeof(reply)) != 0) {
        ms_set_cfg_bits(cr, MS_CFG_PROGRESS, 0);
        return failed(__LINE__);
    }
    const ULONG total = scsi_be32(reply), current = scsi_be32(reply + 4);
    tav_trace(TAV_DBG_MS, "total_progress = %d, cur_progress = %d\n", total, current);
    // Scales progress to 0-0xFFFF in 64 bits, since the product can exceed 32: 50 of 200 gives 50
    // * 65535 / 200 = 16383. A total of 0 yields 0 instead of a division by zero.
    ms->progress = total == 0 ? 0 : USHORT(ULONGLONG(current) * 0xFFFF / total);
    card->format_progress = ms->progress;
    tav_trace(TAV_DBG_MS, "progress = %d\n", ms->progress);
    ULONG polls = 0;
    for (; polls < PROGRESS_POLLS; polls++) {
        if (cr_rd_reg(cr, REG_MS_TRANS_CFG, &r) != 0) {
            ms_set_cfg_bits(cr, MS_CFG_PROGRESS, 0);
            return failed(__LINE__);
        }
        if (r & 0x0F)
            break;
        tav_delay_ms(1);
    }
    // The bit is cleared first, so a timeout clears it too. A break leaves polls below the limit,
    // so equality means no status arrived.
    if (ms_set_cfg_bits(cr, MS_CFG_PROGRESS, 0) != 0 || polls == PROGRESS_POLLS)
        return failed(__LINE__);
    if (r & (MS_RES_CMDNK | MS_RES_ERR))
        return failed(__LINE__);
    // Command end is tested before the data request, so a card showing both has finished.
    if (r & MS_RES_CED) {
        ms->format_running = 0;
        ms->format_state = MS_FORMAT_IDLE;
        return 0;
    }
    if (r & MS_RES_BREQ) {
        ms->format_state = MS_FORMAT_RUNNING;
        return 0;
    }
    return failed(__LINE__);
}

// The reply is 60 bytes for the model name and 108 for system information: a 12-byte
// header and the 48 or 96 bytes; it is never copied past the caller's buffer.
int ms_get_information(card* card, srb* srb)
{
    cr* cr = ms_cr(card);
    const ms_card* ms = ms_block(card);
    const UCHAR* cdb = srb->cmnd;
    if (!(card->flags & CARD_READY))
        return MS_FAIL(SENSE_NO_MEDIUM);
    if (card->class_id != CARD_CLASS_MS)
        return MS_FAIL(SENSE_LUN_NOT_SUPPORTED);
    const UCHAR id = cdb[3];
    if (cdb[2] != SUB_INFORMATION || !bytes_equal(cdb + 4, INFO_SIGNATURE, sizeof(INFO_SIGNATURE)) ||
        !info_id_accepted(ms, id))
        return MS_FAIL(SENSE_INVALID_FIELD);
    const bool name = id == ID_MODEL_NAME;
    UCHAR reply[INFO_HEADER + MS_SYS_INFO_LEN] = {};
    // The count leaves out the first two bytes: 60 - 2 = 0x3A, 108 - 2 = 0x6A. Byte 10 is likewise
    // the data plus one, 48 + 1 = 0x31 or 96 + 1 = 0x61.
    reply[1] = name ? 0x3A : 0x6A;
    reply[2] = (ms->ms_type & MS_TYPE_XC) ? 0x03 : 0x02;
    reply[3] = 0x01;
    reply[7] = 0x01;
    reply[8] = id;
    reply[10] = name ? 0x31 : 0x61;
    reply[11] = 0x80;
    if (id == ID_SYS_INFO || id == ID_SYS_INFO_XC)
        RtlCopyMemory(reply + INFO_HEADER, ms->sys_info, MS_SYS_INFO_LEN);
    else
        RtlCopyMemory(reply + INFO_HEADER, ms->model_name, MS_MODEL_NAME_LEN);
    scsi_send_reply(reply, name ? INFO_HEADER + MS_MODEL_NAME_LEN : sizeof(reply), srb);
    return SCSI_OK;
}

void ms_mode_sense(card* card, UCHAR opcode, UCHAR lun, PUCHAR buffer, ULONG length)
{
    const bool six = opcode == 0x1A;
    const ULONG header = six ? 4 : 8;
    // The full answer is header, 4 page bytes and 96 of system information: 104 or 108. Every loop
    // below stops at n, so with opcode 0x1A and a length of 10 the caller gets 4 + 4 + 2 bytes.
    const ULONG n = length < (six ? 104u : 108u) ? length : (six ? 104u : 108u);
    const ms_card* ms = ms_block(card);
    cm* cm = card->cm;
    const bool ready = cm_lun_test_flag(cm, lun, CARD_READY) != 0;
    UCHAR medium = 0;
    if (ready)
        medium = !((ms->ms_type & MS_TYPE_PRO_MASK) == MS_TYPE_PRO) ? 0x10 : (ms->ms_type & MS_TYPE_XC) ? 0x40 : 0x20;
    const UCHAR wp = ready && cm_lun_test_flag(cm, lun, CARD_WP) ? 0x80 : 0x00;
    UCHAR head[8] = {};
    if (six) {
        // The length byte excludes itself, 104 - 1 = 0x67; the longer header has a two-byte
        // length, 108 - 2 = 0x6A. Neither shrinks when the answer is cut short.
        head[0] = 0x67, head[1] = medium, head[2] = wp;
    } else {
        head[1] = 0x6A, head[2] = medium, head[3] = wp;
    }
    // The page length 0x62 is 98: the two bytes after it plus the 96 of system information.
    const UCHAR page[4] = {0x20, 0x62, 0x00, UCHAR(ready && is_pro(ms) ? 0xC0 : 0x00)};
    for (ULONG i = 0; i < n && i < header; i++)
        buffer[i] = head[i];
    for (ULONG i = 0; i < 4 && header + i < n; i++)
        buffer[header + i] = page[i];
    const ULONG at = header + 4;
    for (ULONG i = 0; i < MS_SYS_INFO_LEN && at + i < n; i++)
        buffer[at + i] = ms->sys_info[i];
}
