// Data transfers by DMA: single buffer through map registers (chunked when the adapter
// has fewer registers than the buffer spans pages), or a scatter/gather list written as
// an ADMA2 table or appended to the ADMA3 chain. The ISR records the result and its DPC
// finishes, continues or ends the transfer (tr_pcie_chunk.cpp); here the thread starts
// it, waits, and takes the mapping back itself when it gives up.
#include "tr_pcie.h"
#include "tr_pcie_desc.h"

#include "cards/sd.h"
#include "cr.h"
#include "cr_regs.h"
#include "config/device_parameters.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG ADMA_MAX_ELEMENTS = 384;

void start_desc_transfer(fdx* fdx);

transport* fdx_transport(fdx* fdx) { return fdx->cr != nullptr ? fdx->cr->tr : nullptr; }

bool adma3_enabled(const fdx* fdx)
{
    return fdx->CurrentPara != nullptr && fdx->CurrentPara->adma3_enable != 0 && fdx->cr != nullptr &&
           cr_has_adma3(fdx->cr);
}

// Puts the request's MDL (or a partial MDL of it for a buffer inside the request
// buffer) in place for the transfer. The range must lie inside the request buffer.
NTSTATUS use_request_mdl(tr_pcie_xfer* x, PVOID buffer, ULONG length, PMDL* partial)
{
    *partial = nullptr;
    if (x->pMdl == nullptr) {
        tav_trace(TAV_DBG_ERROR, "In tav_pcie_do_transfer pMdl is NULL ,return STATUS_NO_MEMORY \n");
        return STATUS_NO_MEMORY;
    }
    const ULONG_PTR start = ULONG_PTR(x->CurrentBuffer);
    const ULONG_PTR at = ULONG_PTR(buffer);
    const ULONG size = MmGetMdlByteCount(x->pMdl);
    if (at < start || at - start > size || length > size - (at - start)) {
        tav_trace(TAV_DBG_ERROR, "transfer of %u bytes at offset %Iu lies outside the request buffer of %u bytes\n",
                  length, at - start, size);
        return STATUS_INVALID_PARAMETER;
    }
    if (at == start && length == size)
        return STATUS_SUCCESS;
    PUCHAR va = static_cast<PUCHAR>(x->CurrentUserVa) + (at - start);
    PMDL mdl = IoAllocateMdl(va, length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        tav_trace(TAV_DBG_ERROR, "In tav_pcie_do_transfer,buff offset is %i,create new mdl fail \n", int(at - start));
        return STATUS_NO_MEMORY;
    }
    IoBuildPartialMdl(x->pMdl, mdl, va, length);
    *partial = mdl;
    return STATUS_SUCCESS;
}

void drop_partial(tr_pcie_xfer* x, PMDL request_mdl, PMDL partial)
{
    if (partial != nullptr)
        IoFreeMdl(partial);
    x->pMdl = request_mdl;
}

void start_transfer(tr_pcie_xfer* x, BOOLEAN sg, BOOLEAN from_card, ULONG length)
{
    x->TransferState = TRANS_NOT_READY;
    x->TransDone = 0;
    x->DmaUsesSgList = sg;
    x->DmaDone = 0;
    x->DmaChunkLength = length;
    x->DmaRemaining = length;
    x->DmaCurrentVa = static_cast<PUCHAR>(MmGetMdlVirtualAddress(x->pMdl));
    x->CurrentDir = from_card ? TR_DIR_FROM_CARD : TR_DIR_TO_CARD;
    KeClearEvent(&x->TransferDoneEvent);
}

// Ends a transfer the thread gave up on: the engines stop first, then the mapping still
// held is taken back under DpcLock, and TransDone keeps a late DPC away from it.
void give_up(fdx* fdx)
{
    transport* tr = fdx_transport(fdx);
    if (tr != nullptr) {
        tr_pcie_host_write(tr, HOST_DATA_CTRL, HOST_ENGINE_STOP);
        tr_pcie_host_write(tr, HOST_CMD_CTRL, HOST_ENGINE_STOP);
    }
    KIRQL irql;
    KeAcquireSpinLock(&fdx->Xfer.DpcLock, &irql);
    fdx->Xfer.TransDone = 1;
    tr_pcie_release_mapping(fdx, FALSE);
    KeReleaseSpinLock(&fdx->Xfer.DpcLock, irql);
}

// Waits for the transfer's end, extending the wait while the transfer can still end: with
// ADMA3 enabled while the ring buffer still moves, else while no card removal is pending.
// STATUS_SUCCESS once the DPC signalled, STATUS_TIMEOUT after giving up.
NTSTATUS wait_transfer(fdx* fdx, ULONG timeout_ms)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    const bool adma3 = adma3_enabled(fdx);
    const int waits = adma3 ? 3 : 1;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(timeout_ms) * 10000;
    int retry = 0;
    for (; retry < waits; retry++) {
        if (tav_wait_for_single_object(fdx, &x->TransferDoneEvent, Executive, KernelMode, FALSE, &timeout) !=
            STATUS_TIMEOUT)
            return STATUS_SUCCESS;
        if (!NT_SUCCESS(tav_check_fdo_accessible(fdx))) {
            tav_trace(TAV_DBG_ERROR, "Wait transfer done timeout, device not accessable, break \n");
            break;
        }
        if (adma3 && fdx->cr != nullptr &&
            sd_timeout_check_transport(fdx->cr, x->CurrentDir == TR_DIR_FROM_CARD ? TR_FROM_CARD : TR_TO_CARD) != 0) {
            tav_trace(TAV_DBG_ERROR, "Wait transfer done timeout, ADMA3 and transfer stop, break \n");
            break;
        }
        if (!adma3 && fdx->cr != nullptr && fdx->cr->removed != 0) {
            tav_trace(TAV_DBG_ERROR, "Wait transfer done timeout, ADMA2 and card not exist, break \n");
            break;
        }
        tav_trace(TAV_DBG_ERROR, "Wait transfer done timeout and extend timeout once more \n");
    }
    tav_trace(TAV_DBG_ERROR, "<<<In tav_pcie_do_transfer_sg, wait for EveTransferDone timeout(%i) and retry(%i) \n",
              timeout_ms, retry);
    give_up(fdx);
    return STATUS_TIMEOUT;
}

NTSTATUS transfer_result(fdx* fdx, PULONG length)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    tav_trace(TAV_DBG_TRANSPORT, "<<<wait for EveTransferDone successfully, data transferred %i \n", x->DmaDone);
    *length = x->DmaDone;
    if (x->TransferState == TRANS_RESULT_OK)
        return STATUS_SUCCESS;
    if (x->TransferState != TRANS_RESULT_FAIL) {
        tav_trace(TAV_DBG_ERROR, "In tav_pcie_do_transfer, It is strange that TransferState is %i \n",
                  x->TransferState);
        give_up(fdx);
    }
    return STATUS_IO_DEVICE_ERROR;
}

IO_ALLOCATION_ACTION NTAPI tr_pcie_dma_ctrl_execution(PDEVICE_OBJECT, PIRP, PVOID map_register_base, PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    tr_pcie_xfer* x = &fdx->Xfer;
    transport* tr = fdx_transport(fdx);
    const BOOLEAN from_card = x->CurrentDir == TR_DIR_FROM_CARD;
    x->RegBase = map_register_base;
    ULONG length = x->DmaChunkLength;
    const PHYSICAL_ADDRESS la = x->DmaAdapter->DmaOperations->MapTransfer(x->DmaAdapter, x->pMdl, x->RegBase,
                                                                          x->DmaCurrentVa, &length, !from_card);
    x->DmaChunkLength = length;
    const LONG held = InterlockedIncrement(&x->baseregAllocCount);
    tav_trace(TAV_DBG_TRANSPORT, "-->RegBase(alloc), baseregAllocCount %i,base 0x%p,vaddr 0x%p \n", held, x->RegBase,
              x->DmaCurrentVa);
    x->TransferState = TRANS_NOT_READY;
    tr_pcie_set_chunk_interrupt(tr, x->DmaChunkLength < x->DmaRemaining);
    x->TransDone = 0;
    tr_pcie_host_write(tr, HOST_DATA_ADDR, la.LowPart);
    tr_pcie_host_write(tr, HOST_DATA_CTRL,
                       HOST_DATA_START | (from_card ? HOST_DATA_FROM_CARD : 0) | (x->DmaChunkLength & HOST_DATA_LEN_MASK));
    return DeallocateObjectKeepRegisters;
}

// Fails a scatter/gather transfer that was never started: the list goes back and the
// waiting thread sees TRANS_RESULT_FAIL.
void refuse_sg(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    x->TransferState = TRANS_RESULT_FAIL;
    x->TransDone = 1;
    tr_pcie_release_mapping(fdx, FALSE);
    KeSetEvent(&x->TransferDoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI tr_pcie_dma_execution_sg(PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    tr_pcie_xfer* x = &fdx->Xfer;
    transport* tr = fdx_transport(fdx);
    x->DmaSgList = list;
    x->DmaChunkLength = 0;
    tr_pcie(tr)->sg_count = 0;
    const ULONG count = list->NumberOfElements;
    if (count == 0 || count > ADMA_MAX_ELEMENTS) {
        tav_trace(TAV_DBG_ERROR, "scatter/gather list of %u elements refused\n", count);
        refuse_sg(fdx);
        return;
    }
    for (ULONG i = 0; i < count; i++) {
        const SCATTER_GATHER_ELEMENT& e = list->Elements[i];
        x->DmaChunkLength += e.Length;
        if (!tr_pcie_add_sg_element(tr, e.Address.LowPart, e.Length, i + 1 == count)) {
            refuse_sg(fdx);
            return;
        }
    }
    start_desc_transfer(fdx);
}

} // namespace

namespace {

// Starts the descriptor table (ADMA2) or chain (ADMA3) built in the descriptor area.
void start_desc_transfer(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    transport* tr = fdx_transport(fdx);
    cr* cr = fdx->cr;
    const BOOLEAN from_card = x->CurrentDir == TR_DIR_FROM_CARD;
    ULONG control = HOST_DATA_START | (from_card ? HOST_DATA_FROM_CARD : 0);
    if (x->DmaAdma3 != 0) {
        cr_wr_reg(cr, 0xFEC3, 0x03, 0x03);
        tav_trace(TAV_DBG_TRANSPORT, "ADMA3 INT DESC buffer length = %#x: \n",
                  ADMA3_CMD_AREA + tr_pcie(tr)->adma3_offset + 8 * tr_pcie(tr)->sg_count);
        control |= HOST_DATA_ADMA3;
    } else {
        control |= HOST_DATA_ADMA2;
    }
    x->TransferState = TRANS_NOT_READY;
    x->TransDone = 0;
    tr_pcie_host_write(tr, HOST_DATA_ADDR, tr_pcie(tr)->desc_area_pa);
    tr_pcie_host_write(tr, HOST_DATA_CTRL, control);
    tr_pcie_reset_desc(tr);
}

} // namespace

namespace {

// The common start of both modes: the transfer record cleared for a new transfer, and
// the request's MDL (or a partial MDL for a buffer inside it) in place as `pMdl`.
// `*request_mdl` and `*partial` are what finish_transfer puts back and frees.
NTSTATUS prepare_transfer(fdx* fdx, PVOID buffer, ULONG length, BOOLEAN sg, BOOLEAN from_card, PMDL* request_mdl,
                          PMDL* partial)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    x->TransferState = TRANS_NOT_READY;
    x->TransDone = 0;
    x->DmaUsesSgList = sg;
    *request_mdl = x->pMdl;
    *partial = nullptr;
    if (buffer == nullptr || length == 0) {
        tav_trace(TAV_DBG_ERROR, "In tav_pcie_do_transfer, invalid buffer or length\n");
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = use_request_mdl(x, buffer, length, partial);
    if (!NT_SUCCESS(status))
        return status;
    if (*partial != nullptr) {
        tav_trace(TAV_DBG_TRANSPORT, "partial mdl rebuilded\n");
        x->pMdl = *partial;
    }
    start_transfer(x, sg, from_card, length);
    return STATUS_SUCCESS;
}

// The common end: with the mapping requested (`status` success), wait for the transfer
// and take its result; then the request's MDL goes back in every case.
NTSTATUS finish_transfer(fdx* fdx, NTSTATUS status, PCSTR request_call, ULONG timeout_ms, PULONG length,
                         PMDL request_mdl, PMDL partial)
{
    if (!NT_SUCCESS(status)) {
        tav_trace(TAV_DBG_ERROR, "In tav_pcie_do_transfer, %s fail with 0x%x,\n", request_call, status);
    } else {
        status = wait_transfer(fdx, timeout_ms);
        if (status == STATUS_SUCCESS)
            status = transfer_result(fdx, length);
    }
    drop_partial(&fdx->Xfer, request_mdl, partial);
    return status;
}

} // namespace

NTSTATUS tr_pcie_do_transfer(fdx* fdx, int, PVOID buffer, PULONG length, BOOLEAN from_card, ULONG timeout_ms)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    PMDL request_mdl = nullptr;
    PMDL partial = nullptr;
    NTSTATUS status = prepare_transfer(fdx, buffer, *length, FALSE, from_card, &request_mdl, &partial);
    if (!NT_SUCCESS(status))
        return status; // nothing was put in place
    const ULONG pages = ULONG(ADDRESS_AND_SIZE_TO_SPAN_PAGES(x->DmaCurrentVa, *length));
    x->DmaMapRegisterCount = pages;
    if (x->NumberOfMapRegisters < pages) {
        tav_trace(TAV_DBG_TRANSPORT, "In tav_pcie_do_transfer, adjust map reg from %i to %i\n", pages,
                  x->NumberOfMapRegisters);
        x->DmaMapRegisterCount = x->NumberOfMapRegisters;
        x->DmaChunkLength = x->NumberOfMapRegisters * PAGE_SIZE - ULONG(ULONG_PTR(x->DmaCurrentVa) & 0xFFF);
    }
    tav_trace(TAV_DBG_TRANSPORT, "In tav_pcie_do_transfer, DataBuffer 0x%p, vaddr 0x%p,mdl 0x%p, data len %i,dir %s,nregs %i \n",
              buffer, x->DmaCurrentVa, x->pMdl, *length, from_card ? "DATA_DIRECTION_IN" : "DATA_DIRECTION_OUT",
              x->DmaMapRegisterCount);

    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    status = x->DmaAdapter->DmaOperations->AllocateAdapterChannel(x->DmaAdapter, x->DmaDevice, x->DmaMapRegisterCount,
                                                                  tr_pcie_dma_ctrl_execution, fdx);
    KeLowerIrql(irql);
    return finish_transfer(fdx, status, "AllocateAdapterChannel", timeout_ms, length, request_mdl, partial);
}

NTSTATUS tr_pcie_do_transfer_sg(fdx* fdx, int, PVOID buffer, PULONG length, BOOLEAN from_card, ULONG timeout_ms)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    PMDL request_mdl = nullptr;
    PMDL partial = nullptr;
    NTSTATUS status = prepare_transfer(fdx, buffer, *length, TRUE, from_card, &request_mdl, &partial);
    if (!NT_SUCCESS(status))
        return status; // nothing was put in place
    PDMA_OPERATIONS ops = x->DmaAdapter->DmaOperations;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    PCSTR call;
    if (ops->BuildScatterGatherList != nullptr && x->pSGListBuffer != nullptr && x->SGListLength != 0 &&
        x->SGListTransferByteNum != 0) {
        call = "BuildScatterGatherList";
        tav_trace(TAV_DBG_TRANSPORT, "BuildScatterGatherList \n");
        status = ops->BuildScatterGatherList(x->DmaAdapter, x->DmaDevice, x->pMdl, x->DmaCurrentVa, *length,
                                             tr_pcie_dma_execution_sg, fdx, !from_card, x->pSGListBuffer,
                                             x->SGListLength);
    } else {
        call = "GetScatterGatherList";
        tav_trace(TAV_DBG_TRANSPORT, "GetScatterGatherList \n");
        status = ops->GetScatterGatherList(x->DmaAdapter, x->DmaDevice, x->pMdl, x->DmaCurrentVa, *length,
                                           tr_pcie_dma_execution_sg, fdx, !from_card);
    }
    KeLowerIrql(irql);
    return finish_transfer(fdx, status, call, timeout_ms, length, request_mdl, partial);
}

// A read/write cache set transfer: the table is built from the set's buffers, physically
// contiguous chunks of TdmaSetLen bytes each, for the length of the set's transfer. No
// MDL and no mapping are involved.
NTSTATUS tr_pcie_do_transfer_tdma(fdx* fdx, PULONG length, BOOLEAN from_card, ULONG timeout_ms)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    transport* tr = fdx_transport(fdx);
    const PHYSICAL_ADDRESS* pa = fdx->Cache.TdmaPhyAddrSet;
    const ULONG chunk = fdx->Io.TdmaSetLen;
    tav_trace(TAV_DBG_TRANSPORT, "TDMA start \n");
    if (tr == nullptr || pa == nullptr || chunk == 0 || *length == 0 ||
        (*length + chunk - 1) / chunk > fdx->Io.TdmaSets) {
        tav_trace(TAV_DBG_ERROR, "TDMA transfer of %#x bytes does not fit the set\n", *length);
        return STATUS_INVALID_PARAMETER;
    }
    x->TransferState = TRANS_NOT_READY;
    x->TransDone = 0;
    x->DmaUsesSgList = TRUE;
    x->DmaSgList = nullptr;
    x->DmaDone = 0;
    x->DmaRemaining = *length;
    x->DmaChunkLength = 0;
    x->CurrentDir = from_card ? TR_DIR_FROM_CARD : TR_DIR_TO_CARD;
    KeClearEvent(&x->TransferDoneEvent);
    tr_pcie(tr)->sg_count = 0;
    for (ULONG i = 0, left = *length; left != 0; i++) {
        const ULONG n = left < chunk ? left : chunk;
        left -= n;
        x->DmaChunkLength += n;
        if (!tr_pcie_add_sg_element(tr, pa[i].LowPart, n, left == 0)) {
            tr_pcie_reset_desc(tr);
            return STATUS_INVALID_PARAMETER;
        }
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    start_desc_transfer(fdx);
    KeLowerIrql(irql);
    NTSTATUS status = wait_transfer(fdx, timeout_ms);
    if (status == STATUS_SUCCESS)
        status = transfer_result(fdx, length);
    return status;
}

int tr_pcie_transfer_buf(transport* tr, int card_type, PVOID buffer, ULONG length, int direction, ULONG timeout_ms)
{
    int result = 0;
    fdx* fdx = tr != nullptr && tr->extra != nullptr ? tr_pcie(tr)->fdx : nullptr;
    if (fdx == nullptr || buffer == nullptr || length == 0) {
        tav_trace(TAV_DBG_ERROR, "tavx_transfer_buf return fail for buf == NULL or len <= 0 \n");
        result = TR_FAILED;
    } else if (direction != TR_TO_CARD && direction != TR_FROM_CARD) {
        tav_trace(TAV_DBG_ERROR, "tavx_transfer_buf return fail for illegal dma_dir \n");
        result = TR_BAD_DIRECTION;
    } else if (KeGetCurrentIrql() >= DISPATCH_LEVEL || fdx->Xfer.DmaAdapter == nullptr) {
        tav_trace(TAV_DBG_ERROR, "tavx_transfer_buf: no adapter or called at DISPATCH_LEVEL\n");
        result = TR_FAILED;
    } else if (tr_pcie_batch_overflowed(tr)) {
        result = TR_FAILED; // the card side of the transfer was never started
    } else {
        ULONG moved = length;
        const BOOLEAN from_card = direction == TR_FROM_CARD;
        // The ADMA3 chains carry SD commands: the data of another card (kc51's Memory Stick)
        // or of the chip itself goes by an ADMA2 table even while ADMA3 serves SD.
        fdx->Xfer.DmaAdma3 = card_type == TR_CARD_SD && fdx->cr != nullptr && fdx->cr->adma3_active;
        const bool sg = fdx->CurrentPara != nullptr && fdx->CurrentPara->usingADMA != 0;
        // A cache set is moved by a descriptor table in either mode: its buffers have no MDL.
        const bool tdma = fdx->Io.TdmaTransfer != 0 &&
                          (buffer == fdx->Io.pPingBuffer[0] || buffer == fdx->Io.pPongBuffer[0]);
        const NTSTATUS status = tdma ? tr_pcie_do_transfer_tdma(fdx, &moved, from_card, timeout_ms)
                                : sg ? tr_pcie_do_transfer_sg(fdx, card_type, buffer, &moved, from_card, timeout_ms)
                                   : tr_pcie_do_transfer(fdx, card_type, buffer, &moved, from_card, timeout_ms);
        // STATUS_TIMEOUT is a success code: it is told apart before success is.
        if (status == STATUS_TIMEOUT) {
            result = TR_TIMEOUT;
        } else if (NT_SUCCESS(status)) {
            result = 0;
        } else if (status == STATUS_INVALID_PARAMETER || status == STATUS_IO_DEVICE_ERROR) {
            result = TR_FAILED;
        } else if (status == STATUS_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES) {
            result = TR_NO_MEMORY;
        } else {
            tav_trace(TAV_DBG_ERROR, "It's strange that DoTransferByPcie return 0x%x \n", status);
            result = TR_FAILED;
        }
    }
    if (result != 0 && tr != nullptr)
        tr_pcie_stop(tr, card_type);
    return result;
}

int tr_pcie_transfer_data(transport* tr, int card_type, PVOID buffer, ULONG length, int, int direction,
                          ULONG timeout_ms)
{
    if (buffer == nullptr || (ULONG_PTR(buffer) & 3) == 0 || tr == nullptr || length == 0)
        return tr_pcie_transfer_buf(tr, card_type, buffer, length, direction, timeout_ms);
    PVOID bounce = tr_pcie_alloc_dma_buf(tr->cr, length);
    if (bounce == nullptr) {
        tav_trace(TAV_DBG_ERROR, "In tavx_transfer_data,buf(0x%p) not dword,alloc tmp buf fail\n", buffer);
        return TR_NO_BOUNCE;
    }
    tav_trace(TAV_DBG_TRANSPORT, "In tavx_transfer_data,buf(0x%p) not dword,alloc tmp buf ok\n", buffer);
    if (direction == TR_TO_CARD)
        RtlCopyMemory(bounce, buffer, length);
    const int result = tr_pcie_transfer_buf(tr, card_type, bounce, length, direction, timeout_ms);
    // Only a finished read brings data back: a failed one must not hand out stale bytes.
    if (result == 0 && direction == TR_FROM_CARD)
        RtlCopyMemory(buffer, bounce, length);
    tr_pcie_free_dma_buf(tr->cr, bounce);
    return result;
}
