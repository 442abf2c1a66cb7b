// The DPC's side of a data transfer: finishing a chunk, starting the next one of a
// transfer through map registers, and giving the mapping back. Callers hold DpcLock
// (DISPATCH_LEVEL), so the DPC and a transport that gave up never release twice.
#include "tr_pcie.h"

#include "cr.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

namespace {

// Moves a running transfer forward according to TransferState: TRANS_NOT_READY on a map-register
// transfer starts the next chunk, while a final result gives the mapping back and wakes the
// waiting thread. The steps share the counters in Xfer. DmaChunkLength is the piece in flight, and
// it is added to DmaDone and taken from DmaRemaining either when the next chunk is mapped or when
// the mapping is released with success.
transport* fdx_transport(fdx* fdx)
{
    return fdx->cr != nullptr ? fdx->cr->tr : nullptr;
}

} // namespace

// Changes just the BIER_CHUNK_DONE bit by read-modify-write, so the other enable bits in HOST_BIER
// survive.
void tr_pcie_set_chunk_interrupt(transport* tr, BOOLEAN more_chunks)
{
    const ULONG bier = tr_pcie_host_read(tr, HOST_BIER);
    tr_pcie_host_write(tr, HOST_BIER, more_chunks ? bier | BIER_CHUNK_DONE : bier & ~BIER_CHUNK_DONE);
}

void tr_pcie_release_mapping(fdx* fdx, BOOLEAN ok)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    const BOOLEAN to_device = x->CurrentDir == TR_DIR_TO_CARD;
    PDMA_OPERATIONS ops = x->DmaAdapter != nullptr ? x->DmaAdapter->DmaOperations : nullptr;
    if (x->DmaUsesSgList) {
        if (x->DmaSgList != nullptr && ops != nullptr) {
            ops->PutScatterGatherList(x->DmaAdapter, x->DmaSgList, to_device);
            // Clearing the pointer makes a second release skip the list; RegBase is cleared below
            // for the same reason.
            x->DmaSgList = nullptr;
        }
    } else {
        // A failed chunk is not flushed, and a zero length means no chunk is in flight.
        if (ok && x->DmaChunkLength != 0 && x->RegBase != nullptr)
            ops->FlushAdapterBuffers(x->DmaAdapter, x->pMdl, x->RegBase, x->DmaCurrentVa, x->DmaChunkLength,
                                     to_device);
        if (x->RegBase != nullptr && ops != nullptr) {
            const LONG left = InterlockedDecrement(&x->baseregAllocCount);
            TAV_TRACE(TAV_DBG_DPC, "<--RegBase(free), baseregAllocCount %i, base 0x%p, vaddr 0x%p\n", left,
                      x->RegBase, x->DmaCurrentVa);
            ops->FreeMapRegisters(x->DmaAdapter, x->RegBase, x->DmaMapRegisterCount);
            x->RegBase = nullptr;
        }
    }
    // After a failure DmaDone still holds the bytes of the earlier finished chunks, without the
    // current one.
    if (ok) {
        x->DmaRemaining -= x->DmaChunkLength;
        x->DmaDone += x->DmaChunkLength;
    }
    x->DmaChunkLength = 0;
}

BOOLEAN tav_pcie_map_next_chunk(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    transport* tr = fdx_transport(fdx);
    PDMA_OPERATIONS ops = x->DmaAdapter->DmaOperations;
    const BOOLEAN to_device = x->CurrentDir != TR_DIR_FROM_CARD;
    if (x->DmaChunkLength != 0)
        ops->FlushAdapterBuffers(x->DmaAdapter, x->pMdl, x->RegBase, x->DmaCurrentVa, x->DmaChunkLength, to_device);
    const ULONG finished = x->DmaChunkLength;
    x->DmaDone += finished;
    x->DmaRemaining -= finished;
    if (x->DmaRemaining == 0 || tr == nullptr) {
        x->DmaChunkLength = 0;
        return FALSE;
    }
    x->DmaCurrentVa += finished;
    x->DmaChunkLength = x->DmaRemaining;
    // Counts the pages touched, including a partial first page. With offset 0x200 and 0x5000 bytes
    // left, 0x61FF / 0x1000 gives 6 pages; with 4 registers the chunk becomes 0x4000 - 0x200 =
    // 0x3E00, so the next one starts page-aligned and its 0x1200 bytes need 2 pages.
    const ULONG pages = ULONG(((ULONG_PTR(x->DmaCurrentVa) & 0xFFF) + 0xFFF + x->DmaRemaining) / PAGE_SIZE);
    if (pages > x->DmaMapRegisterCount)
        x->DmaChunkLength = x->DmaMapRegisterCount * PAGE_SIZE - ULONG(ULONG_PTR(x->DmaCurrentVa) & 0xFFF);
    ULONG length = x->DmaChunkLength;
    const PHYSICAL_ADDRESS la = ops->MapTransfer(x->DmaAdapter, x->pMdl, x->RegBase, x->DmaCurrentVa, &length, to_device);
    // MapTransfer may map less than asked, so the returned length must be stored before it is
    // compared with DmaRemaining and programmed below.
    x->DmaChunkLength = length;
    x->TransferState = TRANS_NOT_READY;
    tr_pcie_set_chunk_interrupt(tr, x->DmaChunkLength < x->DmaRemaining);
    x->TransDone = 0;
    tr_pcie_host_write(tr, HOST_DATA_ADDR, la.LowPart);
    // This write carries HOST_DATA_START, so the address, the interrupt enable and the cleared
    // TransDone have to be in place before it.
    tr_pcie_host_write(tr, HOST_DATA_CTRL,
                       HOST_DATA_START | (x->CurrentDir == TR_DIR_FROM_CARD ? HOST_DATA_FROM_CARD : 0) |
                           (x->DmaChunkLength & HOST_DATA_LEN_MASK));
    return TRUE;
}

void tr_pcie_dpc_transfer(fdx* fdx)
{
    tr_pcie_xfer* x = &fdx->Xfer;
    if (x->TransDone) {
        TAV_TRACE(TAV_DBG_DPC, "-><-DSR, TransDone,do nothing\n");
        return;
    }
    if (x->TransferState == TRANS_NOT_READY) {
        TAV_TRACE(TAV_DBG_DPC, "Continue trans \n");
        if (!x->DmaUsesSgList) {
            TAV_TRACE(TAV_DBG_DPC, "TransferState TRANS_NOT_READY, schedule next!\n");
            tav_pcie_map_next_chunk(fdx);
            return;
        }
        // A scatter/gather transfer has no further chunk to start: it counts as done, and
        // ends as a successful one does (list given back, bytes counted), so the list is
        // never left behind with the transfer reported complete.
        x->TransferState = TRANS_RESULT_OK;
    }
    switch (x->TransferState) {
    case TRANS_RESULT_OK:
        x->TransDone = 1;
        tr_pcie_release_mapping(fdx, TRUE);
        TAV_TRACE(TAV_DBG_DPC, "Transfer ok, set eve\n");
        // Signalled last, because the woken thread reads DmaDone and may free the partial MDL that
        // the release still uses.
        KeSetEvent(&x->TransferDoneEvent, IO_NO_INCREMENT, FALSE);
        break;
    case TRANS_RESULT_FAIL:
        x->TransDone = 1;
        TAV_TRACE(TAV_DBG_DPC, "Transfer fail, set eve\n");
        tr_pcie_release_mapping(fdx, FALSE);
        KeSetEvent(&x->TransferDoneEvent, IO_NO_INCREMENT, FALSE);
        break;
    default:
        TAV_TRACE(TAV_DBG_DPC, "Unknown TransferState %i \n", x->TransferState);
        break;
    }
}
