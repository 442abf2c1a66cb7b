/*
 * Prepares the data side of a card read or write and wakes the SCSI thread once it can move.
 * Scsi_StartRwIo fills ScsiIoRecord, publishes it through scsi_io and picks programmed I/O, a
 * scatter/gather list copied into the ADMA table, or mapped chunks; on failure it takes scsi_io
 * back. The mapping callbacks program the chip, then set bDmaReady and the events. A longer
 * transfer goes on through Scsi_DmaNextChunk or, with ADMA, through Scsi_DmaRelease followed by
 * Scsi_AdmaMapNextPiece.
 */
#include "scsi_rw_setup.h"

#include "../frame/general.h"
#include "../chip/general_regs.h"
#include "../ms/ms_host.h"
#include "../pnp/pnp_pdo.h"
#include "scsi_sense.h"
#include "../sd/sd_host.h"
#include "../sd/sd_regs.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG SECTOR = 512;
constexpr ULONG INTERNAL_SRB_LENGTH = 512;

PUCHAR add(PVOID p, ULONG n) { return static_cast<PUCHAR>(p) + n; }

// Bytes of the ADMA piece that starts at `va` with `left` bytes to go: whole
// sectors within the table's 576 pages and the adapter's map registers.
ULONG adma_piece(const fdo_pdx* pdx, PVOID va, ULONG left)
{
    const ULONG pages = pdx->nMapRegisters < ADMA_TABLE_ENTRIES ? pdx->nMapRegisters : ADMA_TABLE_ENTRIES;
    const ULONG room = pages * PAGE_SIZE - BYTE_OFFSET(va);
    // Rounded down to whole sectors because the SCSI thread turns each piece into a block count.
    // With 576 pages and a start 16 bytes into a page, room is 2359280 bytes, cut to 2358784 or
    // 4607 sectors.
    return left <= room ? left : room & ~(SECTOR - 1);
}

VOID NTAPI adma_execution(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST Sg, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    // Kept even when the list turns out too long, so that Scsi_DmaRelease can give it back.
    pdx->SgList = Sg;
    auto* table = static_cast<adma_entry*>(pdx->pAdmaTableBuf);
    if (Sg->NumberOfElements > ADMA_TABLE_ENTRIES) {
        // Never reached by a piece of at most 576 pages; the table is never
        // written past its end whatever the list holds.
        ERR_RECORD(pdx);
        TRACE("NumberOfElements: %x, XXXXXXXXXXXXXXXX\n", Sg->NumberOfElements);
        pdx->bDmaFailed = 1;
    } else {
        for (ULONG i = 0; i < Sg->NumberOfElements; ++i) {
            const SCATTER_GATHER_ELEMENT& e = Sg->Elements[i];
            table[i].pages = Scsi_DmaPageCount(e.Address.LowPart, e.Length);
            table[i].address = e.Address.LowPart;
        }
        chip_write32(pdx->ioaddr, pq::REG_ADMA_TABLE, pdx->pAdmaTablePhyAddr.LowPart);
    }
    // Signalled on failure too: the thread has to wake, see bDmaFailed and end the request with an
    // error.
    pdx->bDmaReady = 1;
    KeSetEvent(&pdx->DmaReadyEvent, IO_NO_INCREMENT, FALSE);
    // For a later piece the SCSI thread is already inside the request, waiting on DmaReadyEvent;
    // setting IoCtrlEvent as well would cause an extra round afterwards.
    if (!pdx->bAdmaNextPiece)
        KeSetEvent(&pdx->IoCtrlEvent, IO_NO_INCREMENT, FALSE);
}

// Maps the chunk at current_address and tells the chip.
void map_chunk(fdo_pdx* pdx)
{
    scsi_io* io = pdx->scsi_io;
    ULONG length = io->chunk_length;
    const PHYSICAL_ADDRESS pa = pdx->DmaAdapter->DmaOperations->MapTransfer(
        pdx->DmaAdapter, io->mdl, io->map_register_base, io->current_address, &length, io->write);
    // MapTransfer may map less than asked and writes the real length back; the rest stays in
    // bytes_left for the next chunk.
    io->chunk_length = length;
    if (pdx->bPageCntEnable)
        chip_write16(pdx->ioaddr, pq::REG_PAGE_COUNT, Scsi_DmaPageCount(pa.LowPart, length));
    chip_write32(pdx->ioaddr, pq::REG_DMA_ADDRESS, pa.LowPart);
}

IO_ALLOCATION_ACTION NTAPI map_execution(PDEVICE_OBJECT, PIRP, PVOID MapRegisterBase, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    scsi_io* io = pdx->scsi_io;
    io->map_register_base = MapRegisterBase;
    KeFlushIoBuffers(io->mdl, !io->write, TRUE);
    map_chunk(pdx);
    pdx->bDmaReady = 1;
    KeSetEvent(&pdx->DmaReadyEvent, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&pdx->IoCtrlEvent, IO_NO_INCREMENT, FALSE);
    // Frees the adapter channel but keeps the map registers, which later chunks use until
    // Scsi_DmaRelease frees them.
    return DeallocateObjectKeepRegisters;
}

NTSTATUS get_adma_list(fdo_pdx* pdx)
{
    scsi_io* io = pdx->scsi_io;
    // Reset before the call, since adma_execution may run before GetScatterGatherList returns.
    pdx->bDmaFailed = 0;
    const NTSTATUS status = pdx->DmaAdapter->DmaOperations->GetScatterGatherList(
        pdx->DmaAdapter, pdx->Fdo, io->mdl, io->current_address, io->chunk_length, adma_execution, pdx, io->write);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("GetScatterGatherList: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    }
    return status;
}

NTSTATUS NTAPI internal_stop_done(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    InterlockedExchange(&pdx->InternalSrbBusy, 0);
    // Released last: after this a waiting removal may proceed, so pdx must not be touched again.
    release_removelock(&pdx->RemoveLock);
    // Stops the I/O manager's completion here, so the driver keeps its IRP for the next stop
    // request.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

USHORT Scsi_DmaPageCount(ULONG address, ULONG length)
{
    USHORT pages = 0;
    // Each round uses up the bytes to the next page boundary. Address 0x1F00 with length 0x300
    // counts one page and leaves 0x200 bytes at 0x2000, which the final test counts as the second.
    // A range that ends exactly on a boundary leaves 0 and adds nothing.
    while ((address % PAGE_SIZE) + length >= PAGE_SIZE) {
        ++pages;
        length -= PAGE_SIZE - (address % PAGE_SIZE);
        address = (address / PAGE_SIZE + 1) * PAGE_SIZE;
    }
    if (length > 0)
        ++pages;
    return pages;
}

NTSTATUS Scsi_StartRwIo(fdo_pdx* pdx, PIRP Irp, PSCSI_REQUEST_BLOCK Srb)
{
    scsi_io* io = &pdx->ScsiIoRecord;
    RtlZeroMemory(io, sizeof(*io));
    pdx->scsi_io = io;
    io->lba = pdx->media_card.lba;
    io->block_count = pdx->media_card.block_count;
    io->irp = Irp;
    io->mdl = Irp->MdlAddress;
    io->use_dma = 1;
    if (srb_has_tag(Srb, SRB_TAG_DIRECT)) {
        io->mdl = static_cast<PMDL>(Srb->DataBuffer);
    } else if (srb_has_tag(Srb, SRB_TAG_BUFFERED)) {
        io->mdl = nullptr;
        io->use_dma = 0;
        io->system_address = Srb->DataBuffer;
    } else if (srb_has_tag(Srb, SRB_TAG_STOP)) {
        io->vendor_flag = 1;
        io->mdl = nullptr;
        io->use_dma = 0;
    }
    io->total_bytes = io->block_count * SECTOR;
    io->write = Srb->Cdb[0] == SCSIOP_WRITE;
    if (io->total_bytes != Srb->DataTransferLength) {
        ERR_RECORD(pdx);
        ERR_RECORD(pdx);
        ERR_RECORD(pdx);
        TRACE("total %x != DataTransferLength %x, XXXXXXXXXXXXXXXX\n", io->total_bytes, Srb->DataTransferLength);
        pdx->scsi_io = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR family = pdx->media_card.card_type & CARD_FAMILY_MASK;
    const bool dma_allowed = (family == CARD_FAMILY_SD && (pdx->sd->flags & SD_FLAG_DMA_ALLOWED)) ||
                             (family == CARD_FAMILY_MS && (pdx->ms->flags & MS_FLAG_DMA_ALLOWED) &&
                              pdx->ms->card_type != MS_CARD_TYPE_LEGACY); // legacy pages move by programmed I/O
    // Without DMA the processor moves the data, so the MDL needs a system mapping. Clearing
    // use_dma also makes Scsi_DmaRelease do nothing.
    if (io->use_dma && !dma_allowed) {
        if (io->mdl == nullptr || MmGetMdlByteCount(io->mdl) < io->total_bytes) {
            ERR_RECORD(pdx);
            TRACE("MDL shorter than the transfer, XXXXXXXXXXXXXXXX\n");
            pdx->scsi_io = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        io->system_address = mdl_system_address(io->mdl);
        if (io->system_address == nullptr) {
            ERR_RECORD(pdx);
            pdx->scsi_io = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        io->use_dma = 0;
    }
    if (!io->use_dma) {
        KeSetEvent(&pdx->IoCtrlEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    if (io->mdl == nullptr || MmGetMdlByteCount(io->mdl) < io->total_bytes) {
        ERR_RECORD(pdx);
        TRACE("MDL shorter than the transfer, XXXXXXXXXXXXXXXX\n");
        pdx->scsi_io = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    io->current_address = MmGetMdlVirtualAddress(io->mdl);
    io->chunk_length = io->bytes_left = io->total_bytes;
    // Both are reset before mapping starts, because the callback may run inside the call and its
    // signal would be lost.
    KeClearEvent(&pdx->DmaReadyEvent);
    pdx->bDmaReady = 0;
    NTSTATUS status;
    if (pdx->bAdmaEnable) {
        pdx->bAdmaNextPiece = 0;
        io->chunk_length = adma_piece(pdx, io->current_address, io->bytes_left);
        status = get_adma_list(pdx);
    } else {
        const ULONG offset = BYTE_OFFSET(io->current_address);
        // Counts the pages touched: 8192 bytes starting 512 into a page give 12799 / 4096 = 3.
        // With only 2 map registers the first chunk becomes 2 * 4096 - 512 = 7680 bytes.
        ULONG pages = (io->total_bytes + offset + PAGE_SIZE - 1) / PAGE_SIZE;
        if (pdx->nMapRegisters < pages) {
            io->chunk_length = pdx->nMapRegisters * PAGE_SIZE - offset;
            pages = pdx->nMapRegisters;
        }
        // Remembered for the whole transfer: later chunks must fit this count, and
        // FreeMapRegisters has to get the same number.
        pdx->nTransferMapRegisters = pages;
        status = pdx->DmaAdapter->DmaOperations->AllocateAdapterChannel(pdx->DmaAdapter, pdx->Fdo, pages,
                                                                       map_execution, pdx);
        if (!NT_SUCCESS(status)) {
            ERR_RECORD(pdx);
            TRACE("AllocateAdapterChannel: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        }
    }
    if (!NT_SUCCESS(status))
        pdx->scsi_io = nullptr;
    return status;
}

bool Scsi_DmaHasNextChunk(fdo_pdx* pdx)
{
    const scsi_io* io = pdx->scsi_io;
    // bytes_left still includes the chunk in progress, so when it equals chunk_length this is the
    // last one.
    return io && io->use_dma && !pdx->bAdmaEnable && io->bytes_left > io->chunk_length;
}

void Scsi_DmaNextChunk(fdo_pdx* pdx)
{
    scsi_io* io = pdx->scsi_io;
    if (!Scsi_DmaHasNextChunk(pdx))
        return;
    // Flushes with the old address and length, so it has to come before they advance.
    pdx->DmaAdapter->DmaOperations->FlushAdapterBuffers(pdx->DmaAdapter, io->mdl, io->map_register_base,
                                                        io->current_address, io->chunk_length, io->write);
    io->bytes_left -= io->chunk_length;
    io->current_address = add(io->current_address, io->chunk_length);
    io->chunk_length = io->bytes_left;
    // After a first chunk of 7680 out of 8192 bytes, 512 remain at offset 0. They need 1 of the 2
    // registers held, so they form the last chunk.
    const ULONG offset = BYTE_OFFSET(io->current_address);
    // The chunk fits the map registers the transfer holds, wherever in its
    // page it starts.
    if ((offset + io->bytes_left + PAGE_SIZE - 1) / PAGE_SIZE > pdx->nTransferMapRegisters)
        io->chunk_length = pdx->nTransferMapRegisters * PAGE_SIZE - offset;
    map_chunk(pdx);
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    pdx->bDmaReady = 1;
    KeSetEvent(&pdx->DmaReadyEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
}

BOOLEAN Scsi_AdmaMapNextPiece(fdo_pdx* pdx)
{
    // The previous piece must have been released by now: adma_execution overwrites SgList, and the
    // old list would be lost.
    scsi_io* io = pdx->scsi_io;
    io->bytes_left -= io->chunk_length;
    io->current_address = add(io->current_address, io->chunk_length);
    io->chunk_length = adma_piece(pdx, io->current_address, io->bytes_left);
    KeClearEvent(&pdx->DmaReadyEvent);
    pdx->bAdmaNextPiece = 1;
    KIRQL irql;
    // GetScatterGatherList requires DISPATCH_LEVEL, while the wait below requires a lower level,
    // so the raise covers just the call.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    const NTSTATUS status = get_adma_list(pdx);
    KeLowerIrql(irql);
    if (!NT_SUCCESS(status))
        return FALSE;
    KeWaitForSingleObject(&pdx->DmaReadyEvent, Executive, KernelMode, FALSE, nullptr);
    // A successful status only says the request was accepted; the callback reports a list too long
    // for the table through bDmaFailed.
    return !pdx->bDmaFailed;
}

void Scsi_DmaRelease(fdo_pdx* pdx)
{
    scsi_io* io = pdx->scsi_io;
    if (io == nullptr || !io->use_dma)
        return;
    if (pdx->bAdmaEnable) {
        if (pdx->SgList)
            pdx->DmaAdapter->DmaOperations->PutScatterGatherList(pdx->DmaAdapter, pdx->SgList, io->write);
        pdx->SgList = nullptr;
        return;
    }
    if (io->map_register_base == nullptr)
        return;
    // Flushed before the registers are freed: data still held in their buffers must reach memory
    // while the transfer owns them.
    pdx->DmaAdapter->DmaOperations->FlushAdapterBuffers(pdx->DmaAdapter, io->mdl, io->map_register_base,
                                                        io->current_address, io->chunk_length, io->write);
    pdx->DmaAdapter->DmaOperations->FreeMapRegisters(pdx->DmaAdapter, io->map_register_base,
                                                     pdx->nTransferMapRegisters);
    io->map_register_base = nullptr;
}

NTSTATUS Scsi_SendStopContinueRw(PDEVICE_OBJECT Fdo)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    // Held until internal_stop_done, so the device cannot be removed while the request is out.
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status))
        return status;
    // One internal request at a time: the IRP is reused.
    if (InterlockedExchange(&pdx->InternalSrbBusy, 1)) {
        release_removelock(&pdx->RemoveLock);
        return STATUS_DEVICE_BUSY;
    }
    PIRP irp = pdx->InternalSrbIrp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    PSCSI_REQUEST_BLOCK srb = &pdx->InternalSrb;
    RtlZeroMemory(srb, sizeof(*srb));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->QueueTag = srb->QueueAction = SRB_TAG_STOP;
    srb->CdbLength = 16;
    srb->SrbFlags = SRB_FLAGS_DATA_IN;
    // One block is 512 bytes, which fits the length check in Scsi_StartRwIo; the tag selects the
    // branch without a buffer there, so DataBuffer can stay null.
    srb->DataTransferLength = INTERNAL_SRB_LENGTH;
    srb->Cdb[0] = SCSIOP_READ;
    srb->Cdb[8] = 1;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    // Asked for on success, error and cancel alike, since it clears InternalSrbBusy and releases
    // the remove lock.
    IoSetCompletionRoutine(irp, internal_stop_done, pdx, TRUE, TRUE, TRUE);
    IoCallDriver(Fdo, irp);
    return STATUS_SUCCESS;
}
