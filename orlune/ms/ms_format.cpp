// The Memory Stick formatter and mode page: the card's own format (PRO
// family) started by the vendor format command, stepped by REQUEST SENSE and
// followed by the card-init thread's progress poll; the vendor mode page that
// format tools read through MODE SENSE.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../frame/trace.h"

namespace {

constexpr UCHAR PROGRESS_STARTED = 16;  // after FORMAT
constexpr UCHAR PROGRESS_SPAN = 208;    // the card's own progress maps onto 16 .. 224
constexpr UCHAR PROGRESS_CARD_DONE = 0xE0;
// The poll: at most this many rounds, this long apart, the card mutex held
// only for each round's exchange, so card I/O, stop and removal get their turn.
constexpr ULONG FORMAT_POLL_ROUNDS = 6000;
constexpr ULONG FORMAT_POLL_PAUSE_MS = 100;
constexpr ULONG SHORT_DATA = 32;

// Mode page answer (MODE SENSE(10) form).
constexpr UCHAR MODE_DATA_LENGTH = 0x6A, MODE_PAGE_CODE = 0x20, MODE_PAGE_LENGTH = 0x62;
constexpr UCHAR MEDIUM_XC = 0x40, MEDIUM_PRO = 0x20, MEDIUM_LEGACY_RO = 0x12, MEDIUM_LEGACY = 0x10;
constexpr ULONG MODE_INFO_AT = 12;
constexpr ULONG LEGACY_INFO_AT = 416;
constexpr ULONG PAGE_BYTE_462 = 462;

ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }

// The card's progress report: total and done steps, each 32-bit big-endian
// at 0 and 4 (a total of 0 leaves the progress as it was). Rule kept: the
// report's words are 32 bits wide, as the Memory Stick PRO cards report them
// and as the other driver reads them; read as 16-bit words at 0 and 2 they
// would give the high halves of total and done.
ULONG msi_pro_read_progress_report(ms* ms)
{
    UCHAR report[SHORT_DATA] = {};
    const ULONG err = msi_pro_rw_short_data_tpc(ms, TRUE, report, sizeof(report));
    if (err)
        return err;
    const ULONGLONG total = be32(report), done = be32(report + 4);
    if (total != 0 && done <= total)
        ms->bProgressIndicator = static_cast<UCHAR>(done * PROGRESS_SPAN / total + PROGRESS_STARTED);
    return 0;
}

// One step of a PRO format, full or quick.
ULONG msi_pro_progress_format_cmd(ms* ms)
{
    fdo_pdx* pdx = ms->pdx;
    if (ms->bFormatterState == FORMAT_START) {
        const UCHAR p[7] = {MSPRO_CMD_FORMAT, 0x00, static_cast<UCHAR>(ms->bMGfmtFlag == MS_FORMAT_FULL ? 1 : 0),
                            0, 0, 0, 0};
        if (msi_pro_set_cmd_parameter(ms, p))
            return msi_format_failed(ms, "FORMAT");
        ms->bProgressIndicator = PROGRESS_STARTED;
        ms->bFormatterState = FORMAT_IN_PROGRESS1;
    }
    if (ms->bFormatterState == FORMAT_IN_PROGRESS1) {
        if (!pdx->MsFormatRequest) {
            pdx->MsFormatRequest = 1;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
        }
    } else if (ms->bFormatterState == FORMAT_REINITIALIZE) {
        ms->xMsFormatReinitial = 1;
        ms->bProgressIndicator = 0;
        ms->bFormatterState = FORMAT_COMPLETE;
    }
    return 0;
}

// One round of the poll: the card still formatting, finished (REINITIALIZE) or failed.
void poll_round(ms* ms)
{
    if (ms_tpc_get_int(ms) || (ms->int_resp & MS_INT_ERR)) {
        msi_format_failed(ms, "format INT");
        return;
    }
    if (ms->int_resp & MS_INT_CED) {
        ms->bFormatterState = FORMAT_REINITIALIZE;
        ms->bProgressIndicator = PROGRESS_CARD_DONE;
        return;
    }
    if (msi_pro_read_progress_report(ms))
        msi_format_failed(ms, "progress report");
}

} // namespace

ULONG msi_format_failed(ms* ms, PCSTR what)
{
    ERR_RECORD(ms->pdx);
    TRACE("format: %s, XXXXXXXXXXXXXXXX\n", what);
    ms->bFormatterState = FORMAT_FAILED;
    return 1;
}

ULONG msi_process_specific_format(ms* ms)
{
    if (ms->mcard.bMsType & MS_TYPE_PRO_FAMILY)
        return msi_pro_progress_format_cmd(ms);
    return ms->bMGfmtFlag == MS_FORMAT_FULL ? msi_process_specific_full_format(ms)
                                            : msi_process_specific_quick_format(ms);
}

bool ms_format_running(const ms* ms) { return ms->bMGfmtFlag && ms->bFormatterState != FORMAT_FAILED; }

void ms_format_interrupted(ms* ms, PCSTR why)
{
    if (!ms->bMGfmtFlag || ms->bFormatterState < FORMAT_START || ms->bFormatterState > FORMAT_IN_PROGRESS3)
        return;
    msi_format_failed(ms, why);
    ms->bProgressIndicator = 0;
}

void msi_pro_check_format_action(ms* ms)
{
    fdo_pdx* pdx = ms->pdx;
    for (ULONG round = 0; ms->bMGfmtFlag && ms->bFormatterState == FORMAT_IN_PROGRESS1; ++round) {
        if (round == FORMAT_POLL_ROUNDS || pdx->bCardInitShouldStop || !ms->card_inserted) {
            msi_format_failed(ms, "the format poll ends");
            return;
        }
        if (round)
            delay_ms(FORMAT_POLL_PAUSE_MS);
        KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr);
        poll_round(ms);
        KeReleaseMutex(&pdx->CardMutex, FALSE);
    }
}

ULONG msi_mode_sense_format(ms* ms)
{
    ms_card_info& c = ms->mcard;
    UCHAR* b = ms->mode_sense_buf;
    const bool pro = c.bMsType & MS_TYPE_PRO_FAMILY;
    if (pro) {
        const ULONG err = msi_pro_get_sys_info(ms);
        if (err)
            return err;
    } else {
        RtlCopyMemory(b, ms->boot_page, MS_PAGE);
    }
    // From the last byte down: the PRO move overlaps its own source.
    const ULONG from = pro ? 0 : LEGACY_INFO_AT;
    for (ULONG i = MS_SYS_INFO_SIZE; i-- > 0;)
        b[MODE_INFO_AT + i] = b[from + i];
    const UCHAR width = chip_read8(ms->ioaddr, pq::REG_MS_BUS_WIDTH);
    b[0] = 0;
    b[1] = MODE_DATA_LENGTH;
    b[2] = (c.bMsType & MS_TYPE_XC)    ? MEDIUM_XC
           : pro                       ? MEDIUM_PRO
           : (c.bMsType & MS_TYPE_READ_ONLY) ? MEDIUM_LEGACY_RO
                                       : MEDIUM_LEGACY;
    b[3] = (c.flags0 & MS_CARD_WRITE_PROTECTED) ? 0x80 : 0;
    b[4] = b[5] = b[6] = b[7] = 0;
    b[8] = MODE_PAGE_CODE;
    b[9] = MODE_PAGE_LENGTH;
    b[10] = (c.if_mode & MS_IF_PARALLEL) ? static_cast<UCHAR>(b[PAGE_BYTE_462] >> 6) : 0;
    b[11] = static_cast<UCHAR>(0x80 | (width == pq::MS_BUS_8BIT ? 2 : width == pq::MS_BUS_4BIT ? 1 : 0));
    return 0;
}
