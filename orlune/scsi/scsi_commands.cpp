#include "scsi_commands.h"

#include "../ms/ms_host.h"
#include "../pnp/pnp_pdo.h"
#include "scsi_ms_commands.h"
#include "worker_threads.h"
#include "../sd/sd_card.h"
#include "../frame/trace.h"

namespace {

// INQUIRY answers from a 512-byte buffer: the child's data, then zeros.
constexpr ULONG INQUIRY_BUFFER_SIZE = 512;
constexpr ULONG SECTOR = 512;
constexpr UCHAR DATA_FLAGS = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
constexpr UCHAR EJECT = 0x02;          // START STOP UNIT: LoEj set, Start clear
constexpr UCHAR LOEJ_START_MASK = 0x03;
constexpr UCHAR PREVENT = 0x01;
constexpr UCHAR WP_BIT = 0x80;         // mode parameter header: medium write-protected
constexpr UCHAR VENDOR_SUBCOMMAND_INFO = 0xA0;
constexpr UCHAR INQUIRY_EVPD_BIT = 0x01; // CDB byte 1: vital product data asked for
constexpr UCHAR VPD_PAGE_LIST = 0x00;    // the page that lists the pages

ULONG be32(const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; }
ULONG be16(const UCHAR* p) { return ULONG(p[0]) << 8 | p[1]; }
void put_be32(UCHAR* p, ULONG v)
{
    p[0] = UCHAR(v >> 24), p[1] = UCHAR(v >> 16), p[2] = UCHAR(v >> 8), p[3] = UCHAR(v);
}

bool data_in(PSCSI_REQUEST_BLOCK Srb) { return Srb->SrbFlags & SRB_FLAGS_DATA_IN; }
bool no_data(PSCSI_REQUEST_BLOCK Srb) { return (Srb->SrbFlags & DATA_FLAGS) == 0; }
bool write_protected(fdo_pdx* pdx) { return pdx->media_card.flags & MEDIA_CARD_WP; }

// MODE SENSE of the Memory Stick page (0x20 or all pages) with the formatter setting.
bool ms_mode_page(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    return scsi_ms_formatter(pdx) && (Srb->Cdb[2] == MODE_PAGE_ALL || Srb->Cdb[2] == MODE_PAGE_MS);
}

LONG copy_out(PSCSI_REQUEST_BLOCK Srb, const void* data, ULONG length)
{
    return static_cast<LONG>(Scsi_CopyToSrbBuffer(Srb, data, length));
}

// INQUIRY: the standard data, or with EVPD a page of vital product data. The
// driver keeps no serial number, identification or limits page of its own, so
// the only page it has is the list of pages, which names itself; any other
// page, and a page code without EVPD, is an invalid field.
LONG scsi_inquiry(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    if (Srb->Lun >= LUN_COUNT || pdx->aPdo[Srb->Lun] == nullptr)
        return scsi_error(SCSI_ERR_UNSUPPORTED);
    const inquiry_data& standard = pdo_of(pdx->aPdo[Srb->Lun])->InquiryData;
    const UCHAR page = Srb->Cdb[2];
    if (Srb->Cdb[1] & INQUIRY_EVPD_BIT) {
        if (page != VPD_PAGE_LIST)
            return scsi_error(SCSI_ERR_INVALID_FIELD);
        // Device type, page code, page length (big-endian), the one page listed.
        const UCHAR pages[] = {standard.device_type, VPD_PAGE_LIST, 0, 1, VPD_PAGE_LIST};
        return copy_out(Srb, pages, sizeof(pages));
    }
    if (page != 0)
        return scsi_error(SCSI_ERR_INVALID_FIELD);
    UCHAR answer[INQUIRY_BUFFER_SIZE] = {};
    RtlCopyMemory(answer, &standard, sizeof(inquiry_data));
    return copy_out(Srb, answer, sizeof(answer));
}

LONG scsi_test_unit_ready(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!no_data(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    return Scsi_CheckCardReady(&pdx->media_card);
}

// No sense is kept between commands: the answer is "no sense", or the
// progress of a running Memory Stick format.
LONG scsi_request_sense(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    UCHAR sense[SCSI_SENSE_SIZE] = {};
    sense[0] = 0xF0;
    sense[7] = 0x0A;
    // A format is reported until its end has been, also after the stick left:
    // the generic answer would read as a format done.
    if (pdx->ms->ext.uMsExtEnFormatter && pdx->ms->bMGfmtFlag)
        Scsi_RequestSenseMsFormatterReport(pdx, sense);
    return copy_out(Srb, sense, sizeof(sense));
}

LONG scsi_mode_sense6(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    media_card& mc = pdx->media_card;
    if (!(mc.flags & MEDIA_CARD_PRESENT))
        return scsi_error(SCSI_ERR_NO_MEDIUM);
    if (mc.flags & MEDIA_CARD_CHANGED) {
        mc.flags &= ~MEDIA_CARD_CHANGED;
        return scsi_error(SCSI_ERR_MEDIUM_CHANGED);
    }
    if (ms_mode_page(pdx, Srb))
        return Scsi_MsModeSense(pdx, Srb, false);
    const UCHAR header[4] = {0x03, 0x00, write_protected(pdx) ? WP_BIT : UCHAR(0), 0x00};
    return copy_out(Srb, header, sizeof(header));
}

LONG scsi_mode_sense10(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check) {
        ERR_RECORD(pdx);
        return check;
    }
    if (ms_mode_page(pdx, Srb))
        return Scsi_MsModeSense(pdx, Srb, true);
    const UCHAR header[8] = {0x00, 0x06, 0x00, write_protected(pdx) ? WP_BIT : UCHAR(0), 0, 0, 0, 0};
    return copy_out(Srb, header, sizeof(header));
}

LONG scsi_start_stop(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!no_data(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    if ((Srb->Cdb[4] & LOEJ_START_MASK) != EJECT)
        return 0;
    pdx->card_is_eject = 1;
    media_card& mc = pdx->media_card;
    const UCHAR family = mc.card_type & CARD_FAMILY_MASK;
    mc.flags &= ~MEDIA_CARD_PRESENT;
    mc.capacity = 0;
    mc.card_type = 0;
    sd_host* sd = pdx->sd;
    KeCancelTimer(&sd->stop_timer);
    // An open continuous transfer was sent here at PASSIVE_LEVEL (StartIo
    // routes the eject so): its stop command waits for the card.
    if (sd->cont_opcode && KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr);
        sd_close_continuous(sd);
        KeReleaseMutex(&pdx->CardMutex, FALSE);
    }
    if (pdx->ext.uExtRtMode) {
        IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
    } else if (pdx->ext.uExtEnableIcon) {
        // The drive keeps its child: its icon and label follow the ejected card.
        pdx->IconRequest |= family == CARD_FAMILY_MS ? CARD_INIT_MS
                            : family == CARD_FAMILY_SD ? CARD_INIT_SD
                                                       : CARD_INIT_SD | CARD_INIT_MS;
        KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
    }
    return 0;
}

LONG scsi_prevent_allow(fdo_pdx*, PSCSI_REQUEST_BLOCK Srb)
{
    if (!no_data(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    return (Srb->Cdb[4] & PREVENT) ? scsi_error(SCSI_ERR_PARAMETER) : 0;
}

LONG scsi_read_format_capacities(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    UCHAR d[20] = {0, 0, 0, 0x10};
    put_be32(&d[4], pdx->media_card.capacity);
    d[8] = 0x02; // formatted media
    d[10] = 0x02;
    put_be32(&d[12], pdx->media_card.capacity);
    d[18] = 0x02;
    return copy_out(Srb, d, sizeof(d));
}

LONG scsi_read_capacity(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!data_in(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    UCHAR d[8] = {};
    put_be32(&d[0], pdx->media_card.capacity - 1);
    put_be32(&d[4], SECTOR);
    return copy_out(Srb, d, sizeof(d));
}

LONG scsi_verify(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (!no_data(Srb))
        return scsi_error(SCSI_ERR_DIRECTION);
    const LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    return Scsi_CheckRange(&pdx->media_card);
}

LONG scsi_vendor(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* cdb = Srb->Cdb;
    if (cdb[1] != SCSI_VENDOR_SIGNATURE[0] || cdb[2] != SCSI_VENDOR_SIGNATURE[1])
        return scsi_error(SCSI_ERR_UNSUPPORTED);
    if (!(pdx->media_card.flags & MEDIA_CARD_PRESENT))
        return scsi_error(SCSI_ERR_NO_MEDIUM);
    if (cdb[3] != VENDOR_SUBCOMMAND_INFO)
        return scsi_error(SCSI_ERR_UNSUPPORTED);
    const UCHAR d[8] = {pdx->media_card.card_type,
                        pdx->ClockSelectShadow,
                        pdx->ClockDividerShadow,
                        0,
                        static_cast<UCHAR>(pdx->ClockMhzShadow),
                        static_cast<UCHAR>(pdx->ClockMhzShadow >> 8),
                        0,
                        0};
    return copy_out(Srb, d, sizeof(d));
}

struct command_entry {
    UCHAR opcode;
    LONG (*handler)(fdo_pdx*, PSCSI_REQUEST_BLOCK);
};

constexpr command_entry kCommands[] = {
    {SCSIOP_TEST_UNIT_READY, scsi_test_unit_ready},
    {SCSIOP_REQUEST_SENSE, scsi_request_sense},
    {SCSIOP_INQUIRY, scsi_inquiry},
    {SCSIOP_MODE_SENSE, scsi_mode_sense6},
    {SCSIOP_START_STOP_UNIT, scsi_start_stop},
    {SCSIOP_MEDIUM_REMOVAL, scsi_prevent_allow},
    {SCSIOP_READ_FORMATTED_CAPACITY, scsi_read_format_capacities},
    {SCSIOP_READ_CAPACITY, scsi_read_capacity},
    {SCSIOP_VERIFY, scsi_verify},
    {SCSIOP_MODE_SENSE10, scsi_mode_sense10},
    {SCSI_VENDOR_OPCODE, scsi_vendor},
};

// Commands of a Memory Stick with the formatter setting only.
constexpr command_entry kMsCommands[] = {
    {SCSIOP_MS_FORMAT, Scsi_MsSpecificFormatCmd},
    {SCSIOP_MG_SEND_KEY, Scsi_MsMagicGate},
    {SCSIOP_MG_REPORT_KEY, Scsi_MsMagicGate},
};

} // namespace

LONG Scsi_CheckCardReady(media_card* mc)
{
    if (!(mc->flags & MEDIA_CARD_PRESENT))
        return scsi_error(SCSI_ERR_NO_MEDIUM);
    if (mc->flags & MEDIA_CARD_CHANGED) {
        mc->flags &= ~MEDIA_CARD_CHANGED;
        return scsi_error(SCSI_ERR_MEDIUM_CHANGED);
    }
    fdo_pdx* pdx = mc->pdx;
    if (mc->err_word) {
        ERR_RECORD(pdx);
        if (mc->err_word & MEDIA_ERR_POWER_PENDING) {
            if ((mc->card_type & CARD_FAMILY_MASK) == CARD_FAMILY_SD)
                sd_power_off(pdx->sd);
            else if ((mc->card_type & CARD_FAMILY_MASK) == CARD_FAMILY_MS)
                ms_power_off(pdx->ms);
            mc->err_word &= ~MEDIA_ERR_POWER_PENDING;
        }
        return scsi_error(SCSI_ERR_NO_MEDIUM);
    }
    pdx->card_is_eject = 0;
    return 0;
}

LONG Scsi_CheckRange(const media_card* mc)
{
    // LBA + count may equal the capacity; the sum is taken in 64 bits.
    const ULONGLONG end = static_cast<ULONGLONG>(mc->lba) + mc->block_count;
    return end > mc->capacity ? scsi_error(SCSI_ERR_OUT_OF_RANGE) : 0;
}

LONG Scsi_CheckRw(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const bool write = Srb->Cdb[0] == SCSIOP_WRITE;
    if (!(Srb->SrbFlags & (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN)))
        return scsi_error(SCSI_ERR_DIRECTION);
    LONG check = Scsi_CheckCardReady(&pdx->media_card);
    if (check)
        return check;
    if (scsi_ms_formatter(pdx) && ms_format_running(pdx->ms))
        return scsi_error(SCSI_ERR_FORMAT_RUNNING);
    if (write && write_protected(pdx))
        return scsi_error(SCSI_ERR_WRITE_PROTECTED);
    return Scsi_CheckRange(&pdx->media_card);
}

void Scsi_TakeCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR* cdb = Srb->Cdb;
    pdx->media_card.lba = be32(&cdb[2]);
    pdx->media_card.block_count = be16(&cdb[7]);
    RtlCopyMemory(pdx->Cdb, cdb, sizeof(pdx->Cdb));
}

namespace {

LONG dispatch_command(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    if (scsi_ms_formatter(pdx)) {
        const LONG check = Scsi_MsBeforeCommand(pdx, Srb);
        if (check)
            return check;
        for (const command_entry& e : kMsCommands)
            if (e.opcode == Srb->Cdb[0])
                return e.handler(pdx, Srb);
    }
    for (const command_entry& e : kCommands)
        if (e.opcode == Srb->Cdb[0])
            return e.handler(pdx, Srb);
    TRACE("Scsi_DispatchCdb: opcode %x not served\n", Srb->Cdb[0]);
    return scsi_error(SCSI_ERR_UNSUPPORTED);
}

} // namespace

// Every command but TEST UNIT READY runs inside the ASPM bracket.
LONG Scsi_DispatchCdb(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK Srb)
{
    const bool bracket = Srb->Cdb[0] != SCSIOP_TEST_UNIT_READY;
    if (bracket)
        Scsi_AspmCtrl(pdx, 0);
    const LONG result = dispatch_command(pdx, Srb);
    if (bracket)
        Scsi_AspmCtrl(pdx, 1);
    return result;
}
