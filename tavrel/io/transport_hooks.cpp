// The init and release hooks of the "PCIe" transport class: the 4 KiB host command
// buffer, a common buffer of the reader's DMA adapter, and the transport's private record.
#include "io_startup.h"

#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/trace.h"

// Returns 0 on success and 1 on failure. The buffer's addresses, its MDL and the transport record
// are filled in only after both allocations have succeeded, so a failure records nothing that the
// release hook would have to free.
int init_transport_pcie(transport* tr, fdx* fdx)
{
    tav_io_fields& io = fdx->Io;
    PDMA_ADAPTER adapter = fdx->Xfer.DmaAdapter;
    if (adapter == nullptr)
        return 1;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0;
    auto* va = static_cast<PUCHAR>(
        adapter->DmaOperations->AllocateCommonBuffer(adapter, HOST_CMD_BUF_SIZE, &pa, FALSE));
    if (va == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Allocate cmd buffer failed \n");
        return 1;
    }
    RtlZeroMemory(va, HOST_CMD_BUF_SIZE);
    PMDL mdl = IoAllocateMdl(va, HOST_CMD_BUF_SIZE, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't allocate mdl for cmd buffer \n");
        // No field refers to the buffer yet, so the release hook could not find it; it has to be
        // freed here.
        adapter->DmaOperations->FreeCommonBuffer(adapter, HOST_CMD_BUF_SIZE, pa, va, FALSE);
        return 1;
    }
    MmBuildMdlForNonPagedPool(mdl);
    io.CmdBufferVa = va;
    // Kept at full width because FreeCommonBuffer needs the same logical address that
    // AllocateCommonBuffer gave out.
    io.CmdBufferPa = pa.QuadPart;
    io.CmdBufferMdl = mdl;

    tr_pcie_extra* x = tr_pcie(tr);
    x->fdx = fdx;
    x->reg_base = fdx->RegisterWindow;
    x->cmd_buf = va;
    x->cmd_buf_pa = pa.LowPart;
    x->desc_area = va + HOST_DESC_AREA_OFFSET;
    x->desc_area_pa = pa.LowPart + HOST_DESC_AREA_OFFSET;
    x->function = fdx->funcNum;
    tr->cmd_buf = va;

    // A 4 KiB buffer that does not start on a page boundary touches two pages and so costs two map
    // registers: 0x12345800 gives 2, 0x12345000 gives 1.
    io.cmdBufRegNum = (pa.LowPart & 0xFFF) != 0 ? 2 : 1;
    fdx->Xfer.NumberOfMapRegisters -= io.cmdBufRegNum;
    TAV_TRACE(TAV_DBG_TRANSPORT,
              "cmd buf 0x%p(physical addr 0x%x),cmdBufRegNum is %i,NumberOfMapRegisters adjuest to %i \n", va,
              pa.LowPart, io.cmdBufRegNum, fdx->Xfer.NumberOfMapRegisters);
    return 0;
}

int release_transport_pcie(transport* tr)
{
    tr_pcie_extra* x = tr_pcie(tr);
    fdx* fdx = x->fdx;
    // CmdBufferVa marks a recorded buffer and is cleared below, so a second call returns 0 here
    // and frees nothing twice.
    if (fdx == nullptr || fdx->Io.CmdBufferVa == nullptr)
        return 0;
    tav_io_fields& io = fdx->Io;
    IoFreeMdl(io.CmdBufferMdl);
    io.CmdBufferMdl = nullptr;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = io.CmdBufferPa;
    fdx->Xfer.DmaAdapter->DmaOperations->FreeCommonBuffer(fdx->Xfer.DmaAdapter, HOST_CMD_BUF_SIZE, pa,
                                                          io.CmdBufferVa, FALSE);
    io.CmdBufferVa = nullptr;
    io.CmdBufferPa = 0;
    x->cmd_buf = nullptr;
    x->desc_area = nullptr;
    tr->cmd_buf = nullptr;
    TAV_TRACE(TAV_DBG_TRANSPORT, "Free cmd buffer \n");
    return 0;
}
