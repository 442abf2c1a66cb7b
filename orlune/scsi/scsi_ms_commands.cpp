/*
 * Answers the SCSI requests that need Memory Stick work: starting a format, reporting its
 * progress, returning the mode page and relaying MagicGate keys. One command starts a format and
 * the sense report then advances it a step at a time, with state, mode and progress kept in the ms
 * record. Scsi_MsBeforeCommand is the gate in front of them. The format and key handlers check the
 * CDB and the card before they take the card mutex.
 */
#include "scsi_ms_commands.h"

#include "../frame/general.h"
#include "../ms/ms_host.h"
#include "../pnp/pnp_pdo.h"
#include "../power/pwr_aspm.h"
#include "scsi_commands.h"
#include "scsi_sense.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR FORMAT_SUBCOMMAND = 0xA0;
constexpr UCHAR FORMAT_SIGNATURE[5] = {'M', 'S', 'F', 'M', 'T'};
constexpr UCHAR FORMAT_FULL_BIT = 0x01;
constexpr UCHAR KEY_CLASS_MG = 0xBE;
// The AGID sits in the top two bits of CDB byte 10, so a value below 0x40 means AGID 0, which is
// refused.
constexpr UCHAR AGID_LIMIT = 0x40;
constexpr UCHAR KEY_FORMAT_MASK = 0x3F;
constexpr ULONG MODE_ANSWER = 512;
constexpr ULONG MODE_PAGE_BYTES = 100;

ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// Card work of the work item: under the card mutex, like the threads'.
struct card_lock {
    // The wait has no timeout and may block, so a holder must run below DISPATCH_LEVEL. The mutex
    // is released at the end of the enclosing scope, on the thread that took it.
    explicit card_lock(fdo_pdx* p) : pdx(p) { KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr); }
    ~card_lock() { KeReleaseMutex(&pdx->CardMutex, FALSE); }
    fdo_pdx* pdx;
};

PUCHAR srb_data(PSCSI_REQUEST_BLOCK Srb)
{
    if (Srb->DataBuffer == nullptr)
        return nullptr;
    if (srb_has_tag(Srb, SRB_TAG_DIRECT))
        return static_cast<PUCHAR>(mdl_system_address(static_cast<PMDL>(Srb->DataBuffer)));
    return static_cast<PUCHAR>(Srb->DataBuffer);
}

} // namespace

bool scsi_ms_formatter(fdo_pdx* pdx)
{
    return (pdx->media_card.card_type & CARD_FAMILY_MASK) == CARD_FAMILY_MS && pdx->ms->ext.uMsExtEnFormatter;
}

void Scsi_AspmCtrl(fdo_pdx* pdx, UCHAR on)
{
    if (!on) {
        pdx->uIoIsRunning = 1;
        AspmTimerCancel(pdx);
    }
    if (scsi_ms_formatter(pdx) && pdx->ext.uExtDynamicAspm && pdx->ext.uExtConfigDevAspm)
        PciAspmCtrl(pdx, on);
}

LONG Scsi_MsBeforeCommand(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    ms* ms = pdx->ms;
    const UCHAR op = Srb->Cdb[0];
    if (ms->xMsFormatReinitial) {
        TRACE("xMsFormatReinitial: %x\n", ms->xMsFormatReinitial);
        // Cleared before the card is initialised, so one pending request leads to one
        // re-initialisation.
        ms->xMsFormatReinitial = 0;
        // Every other command is inside the bracket already.
        const bool bracket = op == SCSIOP_TEST_UNIT_READY;
        if (bracket)
            Scsi_AspmCtrl(pdx, 0);
        {
            card_lock lock(pdx);
            ms_init_card(ms);
        }
        if (bracket)
            Scsi_AspmCtrl(pdx, 1);
    }
    if (ms_format_running(ms) && op != SCSIOP_INQUIRY && op != SCSIOP_REQUEST_SENSE)
        return scsi_error(SCSI_ERR_FORMAT_RUNNING);
    return 0;
}

LONG Scsi_MsSpecificFormatCmd(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* cdb = Srb->Cdb;
    // RtlCompareMemory returns the number of matching bytes, so only 5 means that CDB bytes 3 to 7
    // spell MSFMT.
    if (cdb[2] != FORMAT_SUBCOMMAND || RtlCompareMemory(cdb + 3, FORMAT_SIGNATURE, sizeof(FORMAT_SIGNATURE)) !=
                                           sizeof(FORMAT_SIGNATURE))
        return scsi_error(SCSI_ERR_INVALID_FIELD);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    if (pdx->media_card.flags & MEDIA_CARD_WP)
        return scsi_error(SCSI_ERR_WRITE_PROTECTED);
    ms* ms = pdx->ms;
    ms->bFormatterState = FORMAT_START;
    ms->bMGfmtFlag = (cdb[8] & FORMAT_FULL_BIT) ? MS_FORMAT_FULL : MS_FORMAT_QUICK;
    ULONG err;
    {
        card_lock lock(pdx);
        err = msi_process_specific_format(ms);
    }
    // A failed first step must not leave FORMAT_START behind, or the sense report could go on
    // announcing a format in progress.
    if (err) {
        ms->bMGfmtFlag = 0;
        ms->bFormatterState = FORMAT_COMPLETE;
        ms->bProgressIndicator = 0;
        return scsi_error(SCSI_ERR_FORMAT_FAILED);
    }
    return 0;
}

void Scsi_RequestSenseMsFormatterReport(fdo_pdx* pdx, UCHAR sense[18])
{
    ms* ms = pdx->ms;
    if (!scsi_ms_formatter(pdx)) {
        // No mutex on this path: waiting for it would be illegal at DISPATCH_LEVEL.
        ms_format_interrupted(ms, "the stick left the disk");
    } else {
        card_lock lock(pdx);
        msi_process_specific_format(ms);
    }
    RtlZeroMemory(sense, 18);
    sense[7] = 0x0A;
    const UCHAR state = ms->bFormatterState;
    if (state >= FORMAT_START && state <= FORMAT_REINITIALIZE) {
        sense[0] = 0x70;
        sense[2] = 0x02;
        sense[12] = 0x04;
        sense[13] = 0x04;
        // Byte 15 marks the progress field as valid. Bytes 16 and 17 form a fraction of 65536, so
        // an indicator of 0x80 reads as 0x8000, or 50 percent.
        sense[15] = 0x80;
        sense[16] = ms->bProgressIndicator;
    } else if (state == FORMAT_COMPLETE) {
        sense[0] = 0x70;
        ms->bMGfmtFlag = 0;
    } else if (state == FORMAT_FAILED) {
        // 0x71 marks a deferred error: the command that started the format has already been
        // answered.
        sense[0] = 0x71;
        sense[2] = 0x03;
        sense[12] = 0x31;
        sense[13] = 0x01;
        ms->bMGfmtFlag = 0;
        ms->bProgressIndicator = 0;
    }
}

LONG Scsi_MsModeSense(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb, bool ten)
{
    TRACE("uMsExtEnFormatter: Srb->Cdb[2]: %x\n", Srb->Cdb[2]);
    ms* ms = pdx->ms;
    ULONG err;
    {
        card_lock lock(pdx);
        err = msi_mode_sense_format(ms);
    }
    if (err) {
        ERR_RECORD(pdx);
        return scsi_error(SCSI_ERR_RW_FAILED);
    }
    UCHAR* b = ms->mode_sense_buf;
    // The buffer has an 8-byte header before the page, but the 6-byte command wants 4. Its length
    // 0x67 is 103: 4 + 100 bytes without the length byte itself. Bytes 1 and 2 must be filled in
    // this order, as each takes its value from the byte after it.
    if (!ten) {
        b[0] = 0x67;
        b[1] = b[2];
        b[2] = b[3];
        b[3] = 0;
        RtlMoveMemory(b + 4, b + 8, MODE_PAGE_BYTES);
    }
    return static_cast<LONG>(Scsi_CopyToSrbBuffer(Srb, b, MODE_ANSWER));
}

LONG Scsi_MsMagicGate(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* cdb = Srb->Cdb;
    const bool send = cdb[0] == SCSIOP_MG_SEND_KEY;
    if (!(Srb->SrbFlags & (send ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN)))
        return scsi_error(SCSI_ERR_DIRECTION);
    if (cdb[7] != KEY_CLASS_MG)
        return scsi_error(SCSI_ERR_INVALID_FIELD);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    if (send && (pdx->media_card.flags & MEDIA_CARD_WP))
        return scsi_error(SCSI_ERR_WRITE_PROTECTED);
    if (cdb[10] < AGID_LIMIT)
        return scsi_error(SCSI_ERR_INVALID_FIELD);
    ms* ms = pdx->ms;
    if (!(ms->mcard.bMsType & MS_TYPE_PRO_FAMILY))
        return scsi_error(SCSI_ERR_NOT_MG);
    const ULONG length = ULONG(cdb[8]) << 8 | cdb[9];
    // The length is also the byte count handed to the relay, so it must match the buffer's: CDB
    // bytes 0x02 and 0x08 give 520.
    if (length != Srb->DataTransferLength)
        return scsi_error(SCSI_ERR_PARAMETER);
    PUCHAR data = srb_data(Srb);
    if (data == nullptr)
        return scsi_error(SCSI_ERR_PARAMETER);
    card_lock lock(pdx);
    const LONG result = msi_mg_relay(ms, send, cdb[10] & KEY_FORMAT_MASK, data, length, be32(cdb + 2));
    // A length from two CDB bytes is at most 65535, so it cannot be mistaken for an error word,
    // which is negative.
    return result ? result : static_cast<LONG>(send ? 0 : length);
}
