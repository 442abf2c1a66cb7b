// The SFFDISK work item. The request lies in the IRP's system buffer: a
// header, the SD command descriptor at HeaderSize and the device data after
// the descriptor area.
//
// Served safely: only the commands below (card registers and status, block
// reads and writes, and the content-protection exchange this request exists
// for), writes refused on a write-protected card and blocks refused past the
// card's end as the SCSI layer refuses them; the content-protection commands
// refused on a card without content protection (its SCR names no security);
// commands that would change the card's state, bus or block length behind the
// driver (CMD15 GO_INACTIVE_STATE among them) never reach it; every length
// and sum checked in 64 bits; the work runs under the card mutex, like all
// card work. A malformed or refused request is answered without touching
// the card, so it never steps the card clock down; only a card command that
// fails runs the transfer-error recovery.
#include "../frame/general.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "../power/pwr.h"
#include "../power/pwr_aspm.h"
#include "../power/rtd3_idle.h"
#include "../scsi/scsi_dispatch.h"
#include "sd_card.h"
#include "sd_regs.h"
#include "sd_sffdisk.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG BLOCK = 512;
constexpr ULONG CSD_BYTES = 16;
constexpr ULONG STATUS_BYTES = 4;

// The commands a caller may send, with whether they write to the card,
// whether their argument is a block address, and whether they belong to the
// content protection (served only by a card that has it).
struct allowed_command {
    UCHAR cmd;
    SD_COMMAND_CLASS cls;
    bool writes;
    bool addresses_blocks;
    bool content_protection;
};
constexpr allowed_command kAllowed[] = {
    {9, SDCC_STANDARD, false, false, false},  // SEND_CSD, answered from the stored CSD
    {10, SDCC_STANDARD, false, false, false}, // SEND_CID
    {13, SDCC_STANDARD, false, false, false}, // SEND_STATUS
    {17, SDCC_STANDARD, false, true, false},  // READ_SINGLE_BLOCK
    {18, SDCC_STANDARD, false, true, false},  // READ_MULTIPLE_BLOCK
    {24, SDCC_STANDARD, true, true, false},   // WRITE_BLOCK
    {25, SDCC_STANDARD, true, true, false},   // WRITE_MULTIPLE_BLOCK
    {13, SDCC_APP_CMD, false, false, false},  // SD_STATUS
    {22, SDCC_APP_CMD, false, false, false},  // SEND_NUM_WR_BLOCKS
    {51, SDCC_APP_CMD, false, false, false},  // SEND_SCR
    {18, SDCC_APP_CMD, false, false, true},   // SECURE_READ_MULTI_BLOCK (protected area)
    {25, SDCC_APP_CMD, true, false, true},    // SECURE_WRITE_MULTI_BLOCK (protected area)
    {26, SDCC_APP_CMD, true, false, true},    // SECURE_WRITE_MKB
    {38, SDCC_APP_CMD, false, false, true},   // SECURE_ERASE (protected area)
    {43, SDCC_APP_CMD, false, false, true},   // GET_MKB
    {44, SDCC_APP_CMD, false, false, true},   // GET_MID
    {45, SDCC_APP_CMD, true, false, true},    // SET_CER_RN1 (the host's challenge)
    {46, SDCC_APP_CMD, false, false, true},   // GET_CER_RN2 (the card's challenge)
    {47, SDCC_APP_CMD, true, false, true},    // SET_CER_RES2 (the host's answer)
    {48, SDCC_APP_CMD, false, false, true},   // GET_CER_RES1 (the card's answer)
    {49, SDCC_APP_CMD, false, false, true},   // CHANGE_SECURE_AREA
};

const allowed_command* find_allowed(UCHAR cmd, SD_COMMAND_CLASS cls)
{
    for (const allowed_command& a : kAllowed)
        if (a.cmd == cmd && a.cls == cls)
            return &a;
    return nullptr;
}

ULONG response_flags(SD_RESPONSE_TYPE t, bool* known)
{
    *known = true;
    switch (t) {
    case SDRT_NONE: return MMC_RSP_NONE;
    case SDRT_1:
    case SDRT_6: return MMC_RSP_R1;
    case SDRT_1B: return MMC_RSP_R1B;
    case SDRT_2: return MMC_RSP_R2;
    case SDRT_3: return MMC_RSP_R3;
    default: *known = false; return 0;
    }
}

struct sff_result {
    NTSTATUS status;
    ULONG length;
};

sff_result reject(fdo_pdx* pdx, PCSTR why, ULONG value)
{
    ERR_RECORD(pdx);
    TRACE("%s: %x\n", why, value);
    return {STATUS_NOT_SUPPORTED, 0};
}

// Parses, checks and runs one request; the buffer is the IRP's system buffer.
sff_result run_command(fdo_pdx* pdx, PUCHAR buffer, ULONG in_length, ULONG out_length)
{
    sd_host* sd = pdx->sd;
    const ULONG size = in_length > out_length ? in_length : out_length;
    if (buffer == nullptr || in_length < sizeof(SFFDISK_DEVICE_COMMAND_DATA))
        return reject(pdx, "psdcd: short buffer", in_length);
    const auto* h = reinterpret_cast<const SFFDISK_DEVICE_COMMAND_DATA*>(buffer);
    TRACE("psdcd->HeaderSize: %x\n", h->HeaderSize);
    TRACE("psdcd->Command: %x\n", static_cast<unsigned>(h->Command));
    TRACE("psdcd->ProtocolArgumentSize: %x\n", h->ProtocolArgumentSize);
    TRACE("psdcd->DeviceDataBufferSize: %x\n", h->DeviceDataBufferSize);
    TRACE("psdcd->Information: %x\n", static_cast<unsigned>(h->Information));
    if (h->Command != SFFDISK_DC_DEVICE_COMMAND)
        return reject(pdx, "psdcd->Command", static_cast<ULONG>(h->Command));
    const ULONGLONG header = h->HeaderSize;
    const ULONGLONG args = h->ProtocolArgumentSize;
    const ULONGLONG data_size = h->DeviceDataBufferSize;
    const ULONGLONG total = header + args + data_size;
    if (header < sizeof(SFFDISK_DEVICE_COMMAND_DATA) || args < sizeof(SDCMD_DESCRIPTOR) ||
        header + sizeof(SDCMD_DESCRIPTOR) > in_length || total > size || total > out_length)
        return reject(pdx, "psdcd: bounds", static_cast<ULONG>(total));
    const ULONG transferred = static_cast<ULONG>(total);
    const auto* d = reinterpret_cast<const SDCMD_DESCRIPTOR*>(buffer + header);
    PUCHAR data = buffer + header + args;
    TRACE("pSdCmdDesc->Cmd :(%u)\n", d->Cmd);
    TRACE("pSdCmdDesc->CmdClass :%x\n", static_cast<unsigned>(d->CmdClass));
    TRACE("pSdCmdDesc->TransferDirection :%x\n", static_cast<unsigned>(d->TransferDirection));
    TRACE("pSdCmdDesc->TransferType :%x\n", static_cast<unsigned>(d->TransferType));
    TRACE("pSdCmdDesc->ResponseType :%x\n", static_cast<unsigned>(d->ResponseType));

    const allowed_command* allowed = find_allowed(d->Cmd, d->CmdClass);
    if (allowed == nullptr)
        return reject(pdx, "pSdCmdDesc->Cmd not served", d->Cmd);
    if (allowed->content_protection && sd->scard.scr_security == 0)
        return reject(pdx, "no content protection on the card", d->Cmd);
    if (d->Cmd == 9 && d->CmdClass == SDCC_STANDARD) {
        TRACE("pSdCmdDesc->Cmd == MMC_SEND_CSD\n");
        if (data_size < CSD_BYTES)
            return reject(pdx, "DeviceDataBufferSize", h->DeviceDataBufferSize);
        // CSD bits 127..8, least significant byte first; the CRC byte dropped.
        for (ULONG k = 0; k < 15; ++k)
            data[k] = static_cast<UCHAR>(sd_unstuff_bits(sd->scard.raw_csd, 8 * (k + 1), 8));
        data[15] = 0;
        TRACE("uXferLen: %x\n", transferred);
        return {STATUS_SUCCESS, transferred};
    }

    mmc_command cmd = {};
    cmd.opcode = d->Cmd;
    cmd.arg = static_cast<ULONG>(h->Information);
    bool known = false;
    cmd.flags = response_flags(d->ResponseType, &known);
    if (!known)
        return reject(pdx, "pSdCmdDesc->ResponseType", static_cast<ULONG>(d->ResponseType));
    if (d->Cmd == 13 || d->Cmd == 10)
        cmd.arg = sd->scard.rca << 16;

    mmc_data mdata = {};
    bool has_stop = false;
    if (d->TransferType == SDTT_CMD_ONLY) {
        TRACE("SDTT_CMD_ONLY\n");
    } else if (d->TransferDirection != SDTD_READ && d->TransferDirection != SDTD_WRITE) {
        return reject(pdx, "TransferDirection", static_cast<ULONG>(d->TransferDirection));
    } else if (d->TransferType == SDTT_SINGLE_BLOCK) {
        TRACE("SDTT_SINGLE_BLOCK\n");
        if (data_size == 0 || data_size > BLOCK)
            return reject(pdx, "DeviceDataBufferSize", h->DeviceDataBufferSize);
        mdata.blksz = static_cast<ULONG>(data_size);
        mdata.blocks = 1;
    } else if (d->TransferType == SDTT_MULTI_BLOCK || d->TransferType == SDTT_MULTI_BLOCK_NO_CMD12) {
        TRACE(d->TransferType == SDTT_MULTI_BLOCK ? "SDTT_MULTI_BLOCK\n" : "SDTT_MULTI_BLOCK_NO_CMD12\n");
        if (data_size % BLOCK) {
            ERR_RECORD(pdx);
            TRACE("psdcd->DeviceDataBufferSize: %x\n", h->DeviceDataBufferSize);
        }
        mdata.blksz = BLOCK;
        mdata.blocks = static_cast<ULONG>(data_size / BLOCK);
        if (mdata.blocks == 0)
            return reject(pdx, "DeviceDataBufferSize", h->DeviceDataBufferSize);
        has_stop = d->TransferType == SDTT_MULTI_BLOCK;
    } else {
        return reject(pdx, "pSdCmdDesc->TransferType", static_cast<ULONG>(d->TransferType));
    }
    const bool writes = mdata.blocks && d->TransferDirection == SDTD_WRITE;
    if (writes != allowed->writes && mdata.blocks)
        return reject(pdx, "TransferDirection", static_cast<ULONG>(d->TransferDirection));

    // Block commands: the SCSI layer's checks, on the blocks the caller names.
    if (allowed->addresses_blocks) {
        if (mdata.blocks == 0)
            return reject(pdx, "block command without data", d->Cmd);
        if (allowed->writes && (pdx->media_card.flags & MEDIA_CARD_WP))
            return reject(pdx, "write-protected", d->Cmd);
        const ULONGLONG end = static_cast<ULONGLONG>(cmd.arg) + mdata.blocks;
        if (end > pdx->media_card.capacity)
            return reject(pdx, "past the card's end", cmd.arg);
        if (!(sd->scard.state & MMC_STATE_BLOCKADDR))
            cmd.arg *= BLOCK;
    }
    mdata.flags = writes ? MMC_DATA_WRITE : MMC_DATA_READ;
    mdata.buffer = data;
    mdata.total = static_cast<ULONG>(data_size);
    mmc_command stop = {};
    stop.opcode = 12;
    stop.flags = MMC_RSP_R1B;

    sd_clk_select_write_bit(sd, writes);
    if (d->CmdClass == SDCC_APP_CMD) {
        const ULONG err = sd_app_cmd(sd, &sd->scard);
        if (err) {
            ERR_RECORD(pdx);
            TRACE("sd_app_cmd: %x\n", err);
            return {STATUS_CRC_ERROR, 0};
        }
    }
    mmc_request srq = {};
    srq.cmd = &cmd;
    srq.data = mdata.blocks ? &mdata : nullptr;
    srq.stop = has_stop ? &stop : nullptr;
    sd_do_request(sd, &srq);
    if (writes)
        chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
    if (cmd.error) {
        ERR_RECORD(pdx);
        TRACE("cmd.error: %x\n", cmd.error);
        return {STATUS_CRC_ERROR, 0};
    }
    if (mdata.blocks && mdata.error) {
        ERR_RECORD(pdx);
        TRACE("data.error: %x\n", mdata.error);
        return {STATUS_CRC_ERROR, 0};
    }
    if (!mdata.blocks) {
        // The first response word, most significant byte first.
        const ULONG n = data_size < STATUS_BYTES ? static_cast<ULONG>(data_size) : STATUS_BYTES;
        for (ULONG i = 0; i < n; ++i)
            data[i] = static_cast<UCHAR>(cmd.resp[0] >> (24 - 8 * i));
    }
    TRACE("DeviceDataBufferSize: %x\n", h->DeviceDataBufferSize);
    TRACE("uXferLen: %x\n", transferred);
    return {STATUS_SUCCESS, transferred};
}

} // namespace

VOID NTAPI sd_sffdisk_dev_cmd(PDEVICE_OBJECT Fdo, PVOID Context)
{
    UNREFERENCED_PARAMETER(Fdo);
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    PIRP irp = pdx->DeferredIrp;
    pdx->DeferredIrp = nullptr;
    sd_host* sd = pdx->sd;
    TRACE("sd_sffdisk_dev_cmd ===>\n");
    KIRQL irql;
    // The command talks to the card: the reader leaves runtime D3 first.
    if (!wait_d0_and_mark_running(pdx)) {
        ERR_RECORD(pdx);
        TRACE("sd_sffdisk_dev_cmd: the reader did not reach D0, XXXXXXXXXXXXXXXX\n");
        IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb->SrbStatus = SRB_STATUS_ERROR;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        start_io_finish(pdx, irp, STATUS_DEVICE_NOT_READY, 0);
        KeLowerIrql(irql);
        return;
    }
    AspmCardWorkBegins(pdx);

    KeWaitForSingleObject(&pdx->CardMutex, Executive, KernelMode, FALSE, nullptr);
    sd_close_continuous(sd);
    if (sd->ext.uSdExtCprmForce50MHz && sd->clock >= 60000) {
        sd->clock = 60000;
        sd_reduce_clock_reinit(sd);
    }
    // The child turned its device control into this SRB request one stack
    // location down; its own location above still holds the caller's lengths.
    PIO_STACK_LOCATION child = IoGetCurrentIrpStackLocation(irp) + 1;
    sff_result r = {STATUS_NOT_SUPPORTED, 0};
    if (child->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        child->Parameters.DeviceIoControl.IoControlCode == IOCTL_SFFDISK_DEVICE_COMMAND)
        r = run_command(pdx, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
                        child->Parameters.DeviceIoControl.InputBufferLength,
                        child->Parameters.DeviceIoControl.OutputBufferLength);
    if (r.status == STATUS_CRC_ERROR)
        sd_reduce_clock_reinit(sd);
    KeReleaseMutex(&pdx->CardMutex, FALSE);

    AspmCardWorkEnds(pdx);
    rtd3_start_idle_timer(pdx);
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    start_io_finish(pdx, irp, r.status, r.length);
    KeLowerIrql(irql);
    TRACE("mmc_sffdisk_dev_cmd <===\n");
}
