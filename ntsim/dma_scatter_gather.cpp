// Scatter/gather DMA: GetScatterGatherList, BuildScatterGatherList,
// PutScatterGatherList and CalculateScatterGatherList.
//
// The list's elements point at bounce pages in simulated physical memory, one
// element per page the transfer touches (the first and last may be partial).
// For a transfer to the device the data is copied in before the execution
// routine runs; for a transfer from the device PutScatterGatherList copies it
// back into the MDL's memory, so a driver that never puts the list loses it.
#include <cstring>
#include <new>

#include "core.h"
#include "dma_internal.h"

namespace ntsim::hal {

namespace {

// Carries scatter/gather transfers through bounce pages. The shared path checks the range and the
// adapter's limit, allocates pages, copies outgoing data in, describes the pages in a list and
// registers it with the adapter before calling the driver's routine. ntsim_PutScatterGatherList
// later takes the registration back, copies incoming data out and frees the pages. dma_lock()
// covers just the adapter lookups and the updates of its `lists` map, not the copying or the
// routine.
ULONG list_size(ULONG elements)
{
    return static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + elements * sizeof(SCATTER_GATHER_ELEMENT));
}

// Counts pages touched, not pages' worth of bytes: 0x400 bytes starting at page offset 0xE00 cross
// a boundary and give 2.
ULONG span_pages(PVOID current_va, ULONG length) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(current_va, length); }

// Fills `list` with the page-sized pieces of [physical + offset, + length).
void fill_elements(PSCATTER_GATHER_LIST list, uint64_t physical, ULONG offset, ULONG length)
{
    // The first piece ends at the next page boundary, and later ones start on one. With physical
    // 0x10000, offset 0xE00 and length 0x1400 the pieces are 0x200 at 0x10E00, 0x1000 at 0x11000
    // and 0x200 at 0x12000. The caller must have sized the list for that many elements, as nothing
    // here checks n.
    ULONG n = 0;
    uint64_t address = physical + offset;
    while (length > 0) {
        const ULONG in_page = PAGE_SIZE - static_cast<ULONG>(address & (PAGE_SIZE - 1));
        const ULONG piece = in_page < length ? in_page : length;
        list->Elements[n].Address.QuadPart = static_cast<LONGLONG>(address);
        list->Elements[n].Length = piece;
        list->Elements[n].Reserved = 0;
        n++;
        address += piece;
        length -= piece;
    }
    list->NumberOfElements = n;
    list->Reserved = 0;
}

// Builds the list (in `buffer` when given), bounces the data and runs the routine.
NTSTATUS scatter_gather(const char* call, PDMA_ADAPTER adapter, PDEVICE_OBJECT device, PMDL mdl, PVOID current_va,
                        ULONG length, PDRIVER_LIST_CONTROL routine, PVOID context, BOOLEAN write_to_device,
                        PVOID buffer, ULONG buffer_length)
{
    Call c = enter(call);
    if (c.irql() > DISPATCH_LEVEL) {
        c.fail("called above DISPATCH_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    BouncedList bounced{};
    // An empty transfer is refused up front, so at least one page is allocated and Elements[0]
    // exists when the list is put.
    if (length == 0 || !mdl_segments(mdl, current_va, length, &bounced.segments)) {
        c.fail(std::to_string(length) + " bytes at " + hex(current_va) + " are not inside the MDL chain");
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG pages = span_pages(current_va, length);
    {
        std::lock_guard<std::mutex> guard(dma_lock());
        Adapter* a = find_adapter(call, adapter);
        if (!a)
            return STATUS_INVALID_PARAMETER;
        if (pages > a->max_map_registers)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Checked before the bounce pages are allocated, so this return has nothing to release.
    if (buffer && buffer_length < list_size(pages))
        return STATUS_BUFFER_TOO_SMALL;
    PVOID host;
    if (!physical_allocate(static_cast<SIZE_T>(pages) * PAGE_SIZE, &bounced.physical, &host))
        return STATUS_INSUFFICIENT_RESOURCES;
    bounced.host = static_cast<uint8_t*>(host);
    bounced.caller_buffer = buffer != nullptr;
    // The data keeps its page offset inside the bounce pages, so page breaks fall at the same
    // places as in the caller's range and `pages` pages are enough.
    const ULONG offset = BYTE_OFFSET(current_va);
    if (write_to_device) {
        uint8_t* to = bounced.host + offset;
        for (const Segment& s : bounced.segments) {
            std::memcpy(to, s.host, s.length);
            to += s.length;
        }
    }
    // A list allocated here belongs to the adapter's entry until it is put; caller_buffer records
    // which case applies, so that a driver's own buffer is not deleted.
    auto* list = static_cast<PSCATTER_GATHER_LIST>(buffer ? buffer : ::operator new(list_size(pages)));
    fill_elements(list, bounced.physical, offset, length);
    {
        // The list must be registered before the routine runs, because the routine may put it
        // straight away. The guard's scope ends first as well: putting the list takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> guard(dma_lock());
        Adapter* a = find_adapter(call, adapter);
        a->lists[list] = std::move(bounced);
    }
    // The list may already be put, and its memory freed, when the routine returns, so it is not
    // touched afterwards.
    at_dispatch([&] { routine(device, device->CurrentIrp, list, context); });
    return STATUS_SUCCESS;
}

} // namespace

} // namespace ntsim::hal

using namespace ntsim;
using namespace ntsim::hal;

extern "C" {

NTSTATUS NTAPI ntsim_GetScatterGatherList(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                          PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                          PVOID Context, BOOLEAN WriteToDevice)
{
    return scatter_gather("GetScatterGatherList", DmaAdapter, DeviceObject, Mdl, CurrentVa, Length, ExecutionRoutine,
                          Context, WriteToDevice, nullptr, 0);
}

NTSTATUS NTAPI ntsim_BuildScatterGatherList(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                            PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                            PVOID Context, BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                            ULONG ScatterGatherLength)
{
    // A null buffer tells scatter_gather to allocate the list itself, so it has to be caught
    // before the call.
    if (!ScatterGatherBuffer) {
        enter("BuildScatterGatherList").fail("no buffer for the list");
        return STATUS_INVALID_PARAMETER;
    }
    return scatter_gather("BuildScatterGatherList", DmaAdapter, DeviceObject, Mdl, CurrentVa, Length,
                          ExecutionRoutine, Context, WriteToDevice, ScatterGatherBuffer, ScatterGatherLength);
}

VOID NTAPI ntsim_PutScatterGatherList(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                      BOOLEAN WriteToDevice)
{
    Call c = enter("PutScatterGatherList");
    if (c.irql() != DISPATCH_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not DISPATCH_LEVEL");
    BouncedList bounced;
    {
        std::lock_guard<std::mutex> guard(dma_lock());
        Adapter* a = find_adapter(c.name, DmaAdapter);
        if (!a)
            return;
        auto it = a->lists.find(ScatterGather);
        if (it == a->lists.end()) {
            c.fail("scatter/gather list " + hex(ScatterGather) + " is not held on this adapter");
            return;
        }
        // Taking the entry out under the lock gives this call sole ownership of the bounce pages.
        // A second put of the same list no longer finds it and is reported instead of releasing
        // the pages twice.
        bounced = std::move(it->second);
        a->lists.erase(it);
    }
    if (!WriteToDevice) {
        // The first element's address minus the base gives back the starting page offset, for
        // example 0x10E00 - 0x10000 = 0xE00. The direction is not stored with the list, so the
        // flag passed to this call alone decides whether data is copied back.
        const uint8_t* from = bounced.host + (ScatterGather->Elements[0].Address.QuadPart - bounced.physical);
        for (const Segment& s : bounced.segments) {
            std::memcpy(s.host, from, s.length);
            from += s.length;
        }
    }
    physical_release(bounced.physical);
    if (!bounced.caller_buffer)
        ::operator delete(ScatterGather);
}

NTSTATUS NTAPI ntsim_CalculateScatterGatherList(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                                PULONG ScatterGatherListSize, PULONG pNumberOfMapRegisters)
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(Mdl);
    if (!ScatterGatherListSize)
        return STATUS_INVALID_PARAMETER;
    // Uses the same arithmetic as the buffer check in scatter_gather, so a buffer of the reported
    // size passes that check for the same address and length. The range is not compared with the
    // MDL or with the adapter's register limit.
    const ULONG pages = span_pages(CurrentVa, Length);
    *ScatterGatherListSize = list_size(pages);
    if (pNumberOfMapRegisters)
        *pNumberOfMapRegisters = pages;
    return STATUS_SUCCESS;
}

// No driver here describes a list by an MDL; the operation reports that it is not offered.
NTSTATUS NTAPI ntsim_BuildMdlFromScatterGatherList(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                                   PMDL OriginalMdl, PMDL* TargetMdl)
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    UNREFERENCED_PARAMETER(ScatterGather);
    UNREFERENCED_PARAMETER(OriginalMdl);
    if (TargetMdl)
        *TargetMdl = nullptr;
    return STATUS_NOT_SUPPORTED;
}

} // extern "C"
