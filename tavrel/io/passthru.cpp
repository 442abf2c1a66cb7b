// SCSI pass-through from user tools, buffered and direct, in the native and the 32-bit
// layouts. The caller's header and lengths are outside input: every area is checked with
// overflow-safe arithmetic against the buffer that holds it, a block command's length
// must match its CDB, a write sends only bytes the caller supplied, and nothing of the
// driver (kernel addresses, uninitialised pool) goes back to the caller.
#include "executors.h"
#include "passthru_cdb.h"
#include "passthru_header.h"

#include "core/cr.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

template <typename T>
void widen(spt_header* h, const T* s, ULONG_PTR data_offset)
{
    h->header_size = sizeof(T);
    h->lun = s->Lun;
    h->cdb_length = s->CdbLength;
    h->sense_length = s->SenseInfoLength;
    h->data_in = s->DataIn;
    h->data_length = s->DataTransferLength;
    h->data_offset = data_offset;
    h->sense_offset = s->SenseInfoOffset;
    RtlCopyMemory(h->cdb, s->Cdb, sizeof(h->cdb));
}

// The results go into the caller's header, in its own layout.
template <typename T>
void store_results(PVOID buffer, UCHAR scsi_status, UCHAR sense_length, ULONG data_length)
{
    auto* s = static_cast<T*>(buffer);
    s->ScsiStatus = scsi_status;
    s->SenseInfoLength = sense_length;
    s->DataTransferLength = data_length;
}

// [offset, offset + length) lies inside [header, size).
bool area_inside(ULONG_PTR offset, ULONG length, ULONG header, ULONG size)
{
    return length == 0 || (offset >= header && offset <= size && length <= size - offset);
}

UCHAR direction_of(UCHAR data_in)
{
    if (data_in == SCSI_IOCTL_DATA_IN)
        return TR_DIR_FROM_CARD;
    return data_in == SCSI_IOCTL_DATA_OUT ? TR_DIR_TO_CARD : TR_DIR_NONE;
}

} // namespace

bool tav_read_spt_header(PIRP irp, bool direct, spt_header* h)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID sb = irp->AssociatedIrp.SystemBuffer;
    h->data_buffer = nullptr;
    if (sb == nullptr)
        return false;
    if (IoIs32bitProcess(irp)) {
        if (in < sizeof(SCSI_PASS_THROUGH32))
            return false;
        if (direct) {
            widen(h, static_cast<const SCSI_PASS_THROUGH_DIRECT32*>(sb), 0);
            h->data_buffer =
                reinterpret_cast<PVOID>(ULONG_PTR(static_cast<const SCSI_PASS_THROUGH_DIRECT32*>(sb)->DataBuffer));
        } else
            widen(h, static_cast<const SCSI_PASS_THROUGH32*>(sb),
                  static_cast<const SCSI_PASS_THROUGH32*>(sb)->DataBufferOffset);
    } else {
        if (in < sizeof(SCSI_PASS_THROUGH))
            return false;
        if (direct) {
            widen(h, static_cast<const SCSI_PASS_THROUGH_DIRECT*>(sb), 0);
            h->data_buffer = static_cast<const SCSI_PASS_THROUGH_DIRECT*>(sb)->DataBuffer;
        } else
            widen(h, static_cast<const SCSI_PASS_THROUGH*>(sb), static_cast<const SCSI_PASS_THROUGH*>(sb)->DataBufferOffset);
    }
    return h->cdb_length != 0 && h->cdb_length <= sizeof(h->cdb);
}

namespace {

constexpr ULONG sg_list_tag = NT_TAG("CAMD");

// The scatter/gather list of the bounce buffer's transfers gets a buffer of its own, so the
// transport builds it there instead of allocating it at DISPATCH_LEVEL for every piece.
bool alloc_sg_list_buf(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    ULONG size = 0, registers = 0;
    const NTSTATUS status = x->DmaAdapter->DmaOperations->CalculateScatterGatherList(
        x->DmaAdapter, x->pMdl, x->CurrentUserVa, x->SGListTransferByteNum, &size, &registers);
    TAV_TRACE(TAV_DBG_TRANSPORT, "status=%#x, SGListLength=%#x, SGListEntryNum=%#x\n", status, size, registers);
    if (!NT_SUCCESS(status) || size == 0) {
        TAV_TRACE(TAV_DBG_ERROR, "CalculateScatterGatherList failed %#x \n", status);
        return false;
    }
    x->pSGListBuffer = ExAllocatePoolWithTag(tav_pool_type, size, sg_list_tag);
    x->SGListLength = x->pSGListBuffer != nullptr ? size : 0;
    return x->pSGListBuffer != nullptr;
}

void free_sg_list_buf(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    if (x->pSGListBuffer != nullptr)
        ExFreePoolWithTag(x->pSGListBuffer, sg_list_tag);
    x->pSGListBuffer = nullptr;
    x->SGListLength = 0;
}

// Runs a block command in pieces of at most 2048 blocks through the DMA bounce buffer.
NTSTATUS run_pieces(fdx* fdx, spt_header* h, PUCHAR data, ULONGLONG lba, ULONG count, UCHAR dir, UCHAR privileged,
                    PULONG total)
{
    cr* cr = fdx->cr;
    auto* bounce = static_cast<PUCHAR>(tr_pcie_alloc_dma_buf(cr, TAV_BOUNCE_SIZE));
    if (bounce == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!alloc_sg_list_buf(fdx)) {
        tr_pcie_free_dma_buf(cr, bounce);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS result = STATUS_SUCCESS;
    while (count != 0) {
        const ULONG blocks = count > TAV_PIECE_BLOCKS ? TAV_PIECE_BLOCKS : count;
        ULONG piece = blocks * TAV_BLOCK_SIZE;
        tav_cdb_set_lba_count(h->cdb, lba, blocks);
        if (dir == TR_DIR_TO_CARD)
            RtlCopyMemory(bounce, data, piece);
        const ULONG asked = piece;
        result = tav_pcie_scsiop(fdx, h->cdb, h->cdb_length, bounce, &piece, dir, privileged);
        if (result != STATUS_SUCCESS)
            break;
        if (piece > asked)
            piece = asked;
        if (dir == TR_DIR_FROM_CARD)
            RtlCopyMemory(data, bounce, piece);
        *total += piece;
        data += piece;
        lba += blocks;
        count -= blocks;
        if (piece != asked)
            break; // a short piece ends the transfer
    }
    free_sg_list_buf(fdx);
    tr_pcie_free_dma_buf(cr, bounce);
    return result;
}

// The transfer of one request: block commands in pieces, anything else as one command.
NTSTATUS run_transfer(fdx* fdx, spt_header* h, PUCHAR data, PMDL mdl, UCHAR privileged, PULONG total)
{
    *total = 0;
    const UCHAR dir = direction_of(h->data_in);
    fdx->Xfer.CurrentDir = dir;
    fdx->Io.CurrentLun = h->lun;
    ULONGLONG lba;
    ULONG count;
    if (tav_cdb_get_lba_count(h->cdb, &lba, &count) && count != 0) {
        if (dir == TR_DIR_NONE || ULONGLONG(count) * TAV_BLOCK_SIZE != h->data_length)
            return STATUS_INVALID_PARAMETER;
        return run_pieces(fdx, h, data, lba, count, dir, privileged, total);
    }
    fdx->Xfer.pMdl = mdl;
    ULONG length = h->data_length;
    const NTSTATUS result = tav_pcie_scsiop(fdx, h->cdb, h->cdb_length, data, &length, dir, privileged);
    fdx->Xfer.pMdl = nullptr;
    if (result == STATUS_SUCCESS)
        *total = length < h->data_length ? length : h->data_length;
    return result;
}

// Maps the result; the sense area was checked by the caller. Returns the request's status.
NTSTATUS map_result(fdx* fdx, PIRP irp, spt_header* h, NTSTATUS result, ULONG total, PUCHAR sense)
{
    UCHAR scsi_status = SCSISTAT_GOOD, sense_written = 0;
    ULONG moved = total;
    NTSTATUS status = result;
    if (result == STATUS_IO_DEVICE_ERROR) {
        if (h->cdb[0] == 0xD1 && (h->cdb[2] == 0x20 || h->cdb[2] == 0x21)) {
            TAV_TRACE(TAV_DBG_ERROR, "CPRM 32 or 33 faild, reset CPRM erase flag \n");
            fdx->CprmEraseFlag = 0;
        }
        if (sense == nullptr || h->sense_length == 0)
            return STATUS_INVALID_PARAMETER;
        const UCHAR* record = scsi_lun_sense(fdx->cr, h->lun);
        sense_written = h->sense_length < SCSI_SENSE_LEN ? h->sense_length : UCHAR(SCSI_SENSE_LEN);
        if (record != nullptr)
            RtlCopyMemory(sense, record, sense_written);
        else
            RtlZeroMemory(sense, sense_written);
        scsi_status = SCSISTAT_CHECK_CONDITION;
        moved = 0;
        status = STATUS_SUCCESS;
    } else if (result == TAV_SCSIOP_HELD) {
        moved = 0;
        status = STATUS_DEVICE_BUSY;
    } else if (!NT_SUCCESS(result)) {
        return result;
    }
    PVOID sb = irp->AssociatedIrp.SystemBuffer;
    if (h->header_size == sizeof(SCSI_PASS_THROUGH32))
        store_results<SCSI_PASS_THROUGH32>(sb, scsi_status, sense_written, moved);
    else
        store_results<SCSI_PASS_THROUGH>(sb, scsi_status, sense_written, moved);
    h->data_length = moved;
    h->sense_length = sense_written;
    return status;
}

static_assert(SCSI_MAX_LUNS == TAV_MAX_CHILDREN && TAV_IO_LUNS == TAV_MAX_CHILDREN,
              "every per-LUN record has one entry per child");

// The LUNs a pass-through may name: those the children cover. With `pattern` set the core
// builds no LUN layout (LunCount 0), and the command may name any LUN the driver keeps a
// record for (sense, eject marks, card status: one per child); a LUN without a card is
// then answered by the core as having no medium.
bool lun_allowed(const fdx* fdx, UCHAR lun)
{
    const ULONG luns = fdx->CurrentPara->pattern != 0 ? TAV_MAX_CHILDREN : fdx->LunCount;
    return lun < luns && lun < TAV_MAX_CHILDREN;
}

// Common checks: the LUN is one the reader may serve, the sense area inside the buffer.
NTSTATUS check_lun_and_sense(fdx* fdx, const spt_header* h, ULONG size)
{
    if (!lun_allowed(fdx, h->lun)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pcie_process_scsi_passthrough_irp, lpScsiPassThrough->Lun %d >= MAX_LUN_NUM\n",
                  h->lun);
        return STATUS_INVALID_PARAMETER;
    }
    if (!area_inside(h->sense_offset, h->sense_length, h->header_size, size))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

void finish(fdx* fdx, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    tav_set_current_irp(fdx, nullptr);
    tav_unlock_device(fdx);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

ULONG max_len(ULONG a, ULONG b) { return a > b ? a : b; }

} // namespace

void tav_pcie_process_scsi_passthrough_irp(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG size = max_len(in, out);
    auto* sb = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    spt_header h = {};
    if (!tav_read_spt_header(irp, false, &h)) {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pcie_process_scsi_passthrough_irp,System buffer size is too small (<= "
                                 "sizeof(SCSI_PASS_THROUGH)) ");
        finish(fdx, irp, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    NTSTATUS status = check_lun_and_sense(fdx, &h, size);
    // Data for the card must be bytes the caller supplied; data for the caller must fit
    // what goes back to it.
    const ULONG data_limit = h.data_in == SCSI_IOCTL_DATA_OUT ? in : (h.data_in == SCSI_IOCTL_DATA_IN ? out : size);
    if (NT_SUCCESS(status) && !area_inside(h.data_offset, h.data_length, h.header_size, data_limit))
        status = STATUS_INVALID_PARAMETER;
    // The data's place only once it is known to lie inside the buffer.
    PUCHAR data = NT_SUCCESS(status) && h.data_length != 0 ? sb + h.data_offset : nullptr;
    PMDL mdl = nullptr;
    if (NT_SUCCESS(status) && h.data_length != 0 && h.data_length < TAV_BOUNCE_SIZE) {
        mdl = IoAllocateMdl(data, h.data_length, FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            TAV_TRACE(TAV_DBG_ERROR, "In tav_pcie_process_scsi_passthrough_irp,IoAllocateMdl fail \n");
            status = STATUS_NO_MEMORY;
        } else {
            MmBuildMdlForNonPagedPool(mdl);
        }
    }
    ULONG information = 0;
    if (NT_SUCCESS(status)) {
        // What goes back covers the caller's input and what the driver writes; bytes of the
        // system buffer beyond the input (between the areas, or data the card does not
        // send) are stale pool, so they start zeroed.
        if (size > in)
            RtlZeroMemory(sb + in, size - in);
        // Data for the caller starts zeroed, so a short transfer returns no stale bytes.
        if (h.data_in == SCSI_IOCTL_DATA_IN && data != nullptr)
            RtlZeroMemory(data, h.data_length);
        ULONG total = 0;
        const NTSTATUS result = run_transfer(fdx, &h, data, mdl, tav_irp_privileged(irp), &total);
        status = map_result(fdx, irp, &h, result, total, h.sense_length != 0 ? sb + h.sense_offset : nullptr);
        // What goes back: the header, the sense written, and the data read.
        ULONG_PTR end = h.header_size;
        if (h.sense_length != 0 && h.sense_offset + h.sense_length > end)
            end = h.sense_offset + h.sense_length;
        if (h.data_in == SCSI_IOCTL_DATA_IN && h.data_length != 0 && h.data_offset + h.data_length > end)
            end = h.data_offset + h.data_length;
        information = ULONG(end < out ? end : out);
    }
    if (mdl != nullptr)
        IoFreeMdl(mdl);
    finish(fdx, irp, status, information);
}

void tav_pcie_process_scsi_passthrough_direct_irp(fdx* fdx, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* sb = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    spt_header h = {};
    NTSTATUS status = tav_read_spt_header(irp, true, &h) ? check_lun_and_sense(fdx, &h, max_len(in, out))
                                                 : STATUS_INVALID_PARAMETER;
    // The data is the request's locked MDL, which must cover the whole length.
    PMDL mdl = irp->MdlAddress;
    PUCHAR data = nullptr;
    if (NT_SUCCESS(status) && h.data_length != 0) {
        if (mdl == nullptr || MmGetMdlByteCount(mdl) < h.data_length)
            status = STATUS_INVALID_PARAMETER;
        else if ((data = static_cast<PUCHAR>(tav_mdl_system_address(mdl))) == nullptr)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        ULONG total = 0;
        const NTSTATUS result = run_transfer(fdx, &h, data, h.data_length != 0 ? mdl : nullptr,
                                             tav_irp_privileged(irp), &total);
        status = map_result(fdx, irp, &h, result, total, h.sense_length != 0 ? sb + h.sense_offset : nullptr);
        TAV_TRACE(TAV_DBG_IOCTL, "<- Data transfer len is %i\n", h.data_length);
    }
    ULONG_PTR end = h.header_size;
    if (NT_SUCCESS(status) && h.sense_length != 0)
        end = h.sense_offset + h.sense_length;
    finish(fdx, irp, status, end < out ? end : out);
}
