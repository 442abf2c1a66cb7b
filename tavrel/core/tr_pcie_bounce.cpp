// The DMA bounce buffer: one zeroed non-paged buffer with its MDL, installed as the
// function device's current transfer buffer while a transfer uses it. Only one exists at
// a time; freeing it puts the request's buffer back.
#include "tr_pcie.h"

#include "cr.h"
#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/trace.h"

#include <nt/common.h>

namespace {
// Lends a transfer its own buffer by swapping the buffer, user address and MDL in the function
// device's transfer record, and swaps the request's values back afterwards. A non-null
// BounceBuffer marks the loan as active, so each successful allocation needs its matching free
// before the next one can succeed. No lock is taken here.
constexpr ULONG BOUNCE_TAG = NT_TAG("BAMD");
}

PVOID tr_pcie_alloc_dma_buf(cr* cr, ULONG length)
{
    if (cr == nullptr || cr->fdx == nullptr || length == 0)
        return nullptr;
    tr_pcie_xfer* x = &cr->fdx->Xfer;
    // A second loan would overwrite the saved fields with the first bounce buffer's values, and
    // the request's own buffer and MDL would be lost.
    if (x->BounceBuffer != nullptr) {
        tav_trace(TAV_DBG_ERROR, "-><- tr_pcie_alloc_dma_buf, this function can't be called recursively,return fail\n");
        return nullptr;
    }
    PVOID buffer = ExAllocatePoolWithTag(tav_pool_type, length, BOUNCE_TAG);
    if (buffer == nullptr) {
        tav_trace(TAV_DBG_ERROR, "-><- tr_pcie_alloc_dma_buf return NULL for MmAllocateContiguousMemory fail\n");
        return nullptr;
    }
    RtlZeroMemory(buffer, length);
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        tav_trace(TAV_DBG_ERROR, "-><- tr_pcie_alloc_dma_buf return NULL for IoAllocateMdl fail\n");
        ExFreePoolWithTag(buffer, BOUNCE_TAG);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(mdl);
    // The record is changed only after both allocations have succeeded, so the failure paths above
    // have nothing to restore.
    x->SavedMdl = x->pMdl;
    x->SavedBuffer = x->CurrentBuffer;
    x->SavedUserVa = x->CurrentUserVa;
    x->pMdl = mdl;
    x->CurrentBuffer = buffer;
    x->CurrentUserVa = buffer;
    x->SGListTransferByteNum = length;
    x->BounceBuffer = buffer;
    tav_trace(TAV_DBG_TRANSPORT, "-><- tr_pcie_alloc_dma_buf return 0x%p,fdx->pMdl is 0x%p\n", buffer, mdl);
    return buffer;
}

void tr_pcie_free_dma_buf(cr* cr, PVOID buffer)
{
    if (buffer == nullptr || cr == nullptr || cr->fdx == nullptr)
        return;
    tr_pcie_xfer* x = &cr->fdx->Xfer;
    // A pointer that is not the current loan is ignored, which includes a repeated free, as
    // BounceBuffer is null by then.
    if (buffer != x->BounceBuffer)
        return;
    // The bounce MDL is reachable only through pMdl, so it must be freed before the next line puts
    // the request's MDL back.
    IoFreeMdl(x->pMdl);
    x->pMdl = x->SavedMdl;
    x->CurrentBuffer = x->SavedBuffer;
    x->CurrentUserVa = x->SavedUserVa;
    x->SavedMdl = nullptr;
    x->SavedBuffer = nullptr;
    x->SavedUserVa = nullptr;
    x->SGListTransferByteNum = 0;
    x->BounceBuffer = nullptr;
    ExFreePoolWithTag(buffer, BOUNCE_TAG);
}
