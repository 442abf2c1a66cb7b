// The DMA buffers the function device owns from start-up to clean-up: the read/write
// cache's ping and pong buffers and the 1 MiB bounce buffer of block commands, all
// physically contiguous below 4 GiB.
#include "io_startup.h"

#include "config/device_parameters.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

namespace {

// The physical address is read back from the mapping; since the memory is contiguous, it gives the
// base of the whole range. On failure NULL comes back and `pa` becomes 0, so pointer and address
// agree.
PVOID alloc_below_4g(ULONG length, PHYSICAL_ADDRESS* pa)
{
    PHYSICAL_ADDRESS highest;
    // The bound is inclusive: 0xFFFFFFFF is the last byte below 4 GiB, so each address of the
    // buffer fits in 32 bits.
    highest.QuadPart = 0xFFFFFFFF;
    PVOID va = MmAllocateContiguousMemory(length, highest);
    pa->QuadPart = va != nullptr ? MmGetPhysicalAddress(va).QuadPart : 0;
    return va;
}

// Accepts an entry that holds no buffer, and clears pointer and address together so that a second
// call finds nothing to free.
void free_entry(PVOID* va, PHYSICAL_ADDRESS* pa)
{
    if (*va != nullptr)
        MmFreeContiguousMemory(*va);
    *va = nullptr;
    pa->QuadPart = 0;
}

} // namespace

NTSTATUS tav_alloc_tdma_buffer(fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    const ULONG sets = fdx->CurrentPara->tdma_size < TAV_TDMA_MAX_SETS ? fdx->CurrentPara->tdma_size
                                                                        : TAV_TDMA_MAX_SETS;
    const ULONG length = fdx->CurrentPara->max_transfer_len;
    // Recorded before the loop because tav_free_tdma_buffer walks TdmaSets: a failure at i = 1
    // still frees set 0, and a ping buffer of set 1 that got no pong buffer.
    io.TdmaSets = sets;
    io.TdmaSetLen = length;
    for (ULONG i = 0; i < sets; i++) {
        // A transfer length of 0 takes the same road as a failed allocation: the entry stays NULL
        // and the function returns STATUS_UNSUCCESSFUL.
        io.pPingBuffer[i] = length != 0 ? alloc_below_4g(length, &io.TDMAPingPhyAddr[i]) : nullptr;
        if (io.pPingBuffer[i] != nullptr) {
            TAV_TRACE(TAV_DBG_CACHE, "fdx->pPingBuffer[%d]=%p\n", i, io.pPingBuffer[i]);
            TAV_TRACE(TAV_DBG_CACHE, "fdx->TDMAPingPhyAddr[%d]=%#x\n", i, io.TDMAPingPhyAddr[i].LowPart);
            io.pPongBuffer[i] = alloc_below_4g(length, &io.TDMAPongPhyAddr[i]);
        }
        if (io.pPingBuffer[i] == nullptr || io.pPongBuffer[i] == nullptr) {
            tav_free_tdma_buffer(fdx);
            TAV_TRACE(TAV_DBG_ERROR, "MmAllocateContiguousMemory failed for pPingBuffer \n");
            return STATUS_UNSUCCESSFUL;
        }
        TAV_TRACE(TAV_DBG_CACHE, "fdx->pPongBuffer[%d]=%p\n", i, io.pPongBuffer[i]);
        TAV_TRACE(TAV_DBG_CACHE, "fdx->TDMAPongPhyAddr[%d]=%#x\n", i, io.TDMAPongPhyAddr[i].LowPart);
    }
    io.pCurBuffer = io.pPingBuffer[0];
    return STATUS_SUCCESS;
}

void tav_free_tdma_buffer(fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    for (ULONG i = 0; i < io.TdmaSets; i++) {
        free_entry(&io.pPingBuffer[i], &io.TDMAPingPhyAddr[i]);
        free_entry(&io.pPongBuffer[i], &io.TDMAPongPhyAddr[i]);
    }
    io.TdmaSets = 0;
    // Only an alias of a buffer from the sets, so it is cleared and not freed.
    io.pCurBuffer = nullptr;
}

NTSTATUS tav_alloc_4k_align_buffer(fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    io.pBufferFor4kAlign = alloc_below_4g(TAV_BOUNCE_SIZE, &io.PhyAddrFor4kAlign);
    if (io.pBufferFor4kAlign == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "MmAllocateContiguousMemory failed for pBufferFor4kAlign \n");
        return STATUS_UNSUCCESSFUL;
    }
    // The transfers of a block command that goes through the bounce buffer map it, not the
    // request's buffer: its own MDL stands in for the request's while the command runs.
    io.MdlFor4kAlign = IoAllocateMdl(io.pBufferFor4kAlign, TAV_BOUNCE_SIZE, FALSE, FALSE, nullptr);
    if (io.MdlFor4kAlign == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "IoAllocateMdl failed for pBufferFor4kAlign \n");
        tav_free_4k_align_buffer(fdx);
        return STATUS_UNSUCCESSFUL;
    }
    // Contiguous memory is nonpaged, so the MDL's page list can be filled in without locking
    // pages, and IoFreeMdl later needs no unlock before it.
    MmBuildMdlForNonPagedPool(io.MdlFor4kAlign);
    TAV_TRACE(TAV_DBG_TRANSPORT, "fdx->pBufferFor4kAlign=%p\n", io.pBufferFor4kAlign);
    TAV_TRACE(TAV_DBG_TRANSPORT, "fdx->PhyAddrFor4kAlign=%#x\n", io.PhyAddrFor4kAlign.LowPart);
    return STATUS_SUCCESS;
}

// The MDL goes before the memory it describes. Either may be missing, which lets
// tav_alloc_4k_align_buffer call this when only the buffer was allocated.
void tav_free_4k_align_buffer(fdx* fdx)
{
    if (fdx->Io.MdlFor4kAlign != nullptr)
        IoFreeMdl(fdx->Io.MdlFor4kAlign);
    fdx->Io.MdlFor4kAlign = nullptr;
    free_entry(&fdx->Io.pBufferFor4kAlign, &fdx->Io.PhyAddrFor4kAlign);
}
