// DMA adapters: IoGetDmaAdapter, common buffers, the adapter channel and map
// registers (packet-based DMA).
//
// Map registers are bounce pages in simulated physical memory. MapTransfer maps
// a piece of an MDL starting at the first map register of the run (as the HAL
// does: each MapTransfer reuses the run from its start) and, for a transfer to
// the device, copies the data into the bounce pages; FlushAdapterBuffers copies
// a transfer from the device back into the MDL's memory. Without the flush the
// data stays in the bounce pages, so a missing flush loses it, as on hardware
// that needs map registers.
#include <cstring>

#include "core.h"
#include "dma_internal.h"

namespace ntsim::hal {

namespace {

// Keyed by the address of the header inside each Adapter, which is the handle the driver gets. The
// map owns the adapters, and dma_lock guards both maps.
std::map<PDMA_ADAPTER, Adapter*> g_adapters;
std::map<PVOID, Adapter*> g_register_owner;  // map register base -> adapter

// Map registers the adapter hands out for one transfer at most: 1 MiB of pages.
constexpr ULONG kMaxMapRegisters = 256;

// Looks the base up by pointer value alone and never dereferences it, so a stale or foreign base
// is reported rather than followed. The caller holds dma_lock.
MapRegisters* find_registers(const char* call, Adapter* a, PVOID base)
{
    auto* r = static_cast<MapRegisters*>(base);
    if (a->registers.count(r) == 0) {
        enter(call).fail("map register base " + hex(base) + " is not held on this adapter");
        return nullptr;
    }
    return r;
}

// The caller holds dma_lock. The run leaves both maps before it is deleted, so r, and any iterator
// at its entry in a->registers, is dead afterwards.
void free_registers(Adapter* a, MapRegisters* r)
{
    a->registers.erase(r);
    g_register_owner.erase(r);
    physical_release(r->physical);
    delete r;
}

// Frees the channel and starts the next request waiting for it (lock held on entry, released).
void release_channel(std::unique_lock<std::mutex>& lk, Adapter* a)
{
    a->channel_busy = false;
    if (a->waiting_for_channel.empty())
        return;
    // The request is moved out and popped before it runs, because it may itself release the
    // channel and start the one behind it.
    std::function<void()> next = std::move(a->waiting_for_channel.front());
    a->waiting_for_channel.pop_front();
    // The lock is dropped while the request runs, since grant_channel takes it itself and the
    // mutex is not recursive. It is held again on return.
    lk.unlock();
    next();
    lk.lock();
}

// Allocates the registers, runs the execution routine and applies its answer.
NTSTATUS grant_channel(Adapter* a, PDEVICE_OBJECT device, ULONG count, PDRIVER_CONTROL routine, PVOID context)
{
    auto* r = new MapRegisters{0, nullptr, count};
    PVOID host;
    if (!physical_allocate(static_cast<SIZE_T>(count) * PAGE_SIZE, &r->physical, &host)) {
        delete r;
        std::lock_guard<std::mutex> guard(dma_lock());
        a->channel_busy = false;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->host = static_cast<uint8_t*>(host);
    {
        std::lock_guard<std::mutex> guard(dma_lock());
        // A queued request arrives here after release_channel has cleared the flag, so it is set
        // again.
        a->channel_busy = true;
        // The value says whether the run goes with the channel: true lets FreeAdapterChannel free
        // it, false keeps it until FreeMapRegisters.
        a->registers[r] = true;
        g_register_owner[r] = a;
    }
    IO_ALLOCATION_ACTION action = KeepObject;
    // Runs with no lock held, so the routine can call MapTransfer and the other adapter
    // operations, which take dma_lock themselves.
    at_dispatch([&] { action = routine(device, device->CurrentIrp, r, context); });
    std::unique_lock<std::mutex> lk(dma_lock());
    // The routine may already have freed the registers itself (FreeMapRegisters).
    const bool still_held = a->registers.count(r) != 0;
    switch (action) {
    // The channel stays busy and the run stays marked true until the driver calls
    // FreeAdapterChannel.
    case KeepObject:
        break;
    case DeallocateObject:
        if (still_held)
            free_registers(a, r);
        release_channel(lk, a);
        break;
    // The test on still_held matters here: assigning through the map for a run already freed would
    // put its dead pointer back.
    case DeallocateObjectKeepRegisters:
        if (still_held)
            a->registers[r] = false;
        release_channel(lk, a);
        break;
    default:
        lk.unlock();
        enter("AllocateAdapterChannel").fail("execution routine returned " + std::to_string(action) +
                                             ", which is no IO_ALLOCATION_ACTION");
        break;
    }
    return STATUS_SUCCESS;
}

// The place in the run of map registers where [current_va, +length) is mapped.
bool map_window(const char* call, MapRegisters* r, PVOID current_va, ULONG length, uint8_t** host,
                uint64_t* logical)
{
    // The page offset of current_va is kept inside the run, so it uses up room. With 4096-byte
    // pages, 512 bytes at offset 3840 end at 4352 and need two map registers. The sum is done in
    // 64 bits so that a large length cannot wrap.
    const ULONG offset = BYTE_OFFSET(current_va);
    if (static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(r->count) * PAGE_SIZE) {
        enter(call).fail(std::to_string(length) + " bytes do not fit the " + std::to_string(r->count) +
                         " map registers allocated");
        return false;
    }
    *host = r->host + offset;
    *logical = r->physical + offset;
    return true;
}

} // namespace

// The mutex is created on first use, which makes it independent of static initialisation order. It
// is not recursive, so code holding it must not call a function that locks it.
std::mutex& dma_lock()
{
    static std::mutex lock;
    return lock;
}

// Compares the handle with the known ones before anything is read through it. The caller holds
// dma_lock and must keep it while using the result, or the adapter could be put back meanwhile.
Adapter* find_adapter(const char* call, PDMA_ADAPTER adapter)
{
    auto it = g_adapters.find(adapter);
    if (it == g_adapters.end()) {
        enter(call).fail("DMA adapter " + hex(adapter) + " is not a live adapter");
        return nullptr;
    }
    return it->second;
}

// Splits a range into host pieces, one per MDL it touches. current_va must lie in the first MDL;
// each later one is entered at its start. A zero length succeeds with no pieces and no check of
// the address.
bool mdl_segments(PMDL mdl, PVOID current_va, ULONG length, std::vector<Segment>* out)
{
    out->clear();
    uintptr_t va = reinterpret_cast<uintptr_t>(current_va);
    for (PMDL m = mdl; m && length > 0; m = m->Next) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(m));
        const uintptr_t end = begin + MmGetMdlByteCount(m);
        if (m != mdl)
            va = begin;
        // An address exactly at the end is accepted: this MDL then adds no piece and the range
        // begins in the next one.
        if (va < begin || va > end)
            return false;
        // Two chained MDLs of 4096 bytes, entered at offset 3000 with length 2000, give pieces of
        // 1096 and 904 bytes.
        const ULONG piece = static_cast<ULONG>(end - va) < length ? static_cast<ULONG>(end - va) : length;
        // The system mapping when there is one; otherwise the buffer's own address.
        uintptr_t host = va;
        if (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
            host = reinterpret_cast<uintptr_t>(m->MappedSystemVa) + (va - begin);
        if (piece > 0)
            out->push_back({reinterpret_cast<uint8_t*>(host), piece});
        length -= piece;
    }
    // False when the chain ends before the length is used up; out may then hold the pieces found
    // so far.
    return length == 0;
}

// Raises the IRQL only from below DISPATCH_LEVEL and restores it afterwards. At or above that
// level fn runs at the current IRQL.
void at_dispatch(const std::function<void()>& fn)
{
    const KIRQL current = KeGetCurrentIrql();
    KIRQL old = current;
    if (current < DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    fn();
    if (current < DISPATCH_LEVEL)
        KeLowerIrql(old);
}

// Handles from before the reset are no longer found, so find_adapter reports their later use.
void dma_reset()
{
    std::lock_guard<std::mutex> guard(dma_lock());
    for (auto& [p, a] : g_adapters)
        delete a;
    g_adapters.clear();
    g_register_owner.clear();
}

size_t dma_check_unload(PDRIVER_OBJECT driver)
{
    // The messages are gathered under the lock and reported once it is released. An adapter counts
    // even if it holds nothing, because it was itself not put back, and it stays in g_adapters.
    std::vector<std::string> held;
    {
        std::lock_guard<std::mutex> guard(dma_lock());
        for (auto& [p, a] : g_adapters) {
            if (a->owner != driver)
                continue;
            held.push_back("DMA adapter " + hex(p) + " not put back (" + std::to_string(a->registers.size()) +
                           " map register runs, " + std::to_string(a->lists.size()) + " scatter/gather lists, " +
                           std::to_string(a->common_buffers.size()) + " common buffers still held)");
        }
    }
    for (const std::string& text : held)
        enter("DriverUnload").fail(text);
    return held.size();
}

} // namespace ntsim::hal

using namespace ntsim;
using namespace ntsim::hal;

namespace {

VOID NTAPI put_dma_adapter(PDMA_ADAPTER DmaAdapter)
{
    Call c = enter("PutDmaAdapter");
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    if (!a)
        return;
    // An adapter with anything outstanding is refused and stays live, so the driver can release
    // the rest and put it back again.
    if (!a->registers.empty() || !a->lists.empty() || !a->common_buffers.empty() || a->channel_busy) {
        lk.unlock();
        c.fail("adapter put back while it still holds " + std::to_string(a->registers.size()) +
               " map register runs, " + std::to_string(a->lists.size()) + " scatter/gather lists and " +
               std::to_string(a->common_buffers.size()) + " common buffers");
        return;
    }
    // The handle points into the Adapter, so the entry must go before the object does.
    g_adapters.erase(DmaAdapter);
    delete a;
}

PVOID NTAPI allocate_common_buffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                   BOOLEAN CacheEnabled)
{
    UNREFERENCED_PARAMETER(CacheEnabled);
    Call c = enter("AllocateCommonBuffer");
    if (c.irql() != PASSIVE_LEVEL) {
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
        return nullptr;
    }
    uint64_t pa;
    PVOID host;
    // The memory is allocated before the adapter is looked up, which is why an unknown adapter has
    // to release it again below. A zero length returns null without a report.
    if (Length == 0 || !physical_allocate(Length, &pa, &host))
        return nullptr;
    std::memset(host, 0, Length);
    std::lock_guard<std::mutex> guard(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    if (!a) {
        physical_release(pa);
        return nullptr;
    }
    // Remembers address and length because free_common_buffer demands both back. The logical
    // address given to the driver is the simulated physical address itself.
    a->common_buffers[host] = {pa, Length};
    LogicalAddress->QuadPart = static_cast<LONGLONG>(pa);
    return host;
}

VOID NTAPI free_common_buffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                              PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
    UNREFERENCED_PARAMETER(CacheEnabled);
    Call c = enter("FreeCommonBuffer");
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    if (!a)
        return;
    auto it = a->common_buffers.find(VirtualAddress);
    // All three values must match the allocation: freeing a 4096-byte buffer with length 2048 is
    // reported and leaves it allocated.
    if (it == a->common_buffers.end() || it->second.first != static_cast<uint64_t>(LogicalAddress.QuadPart) ||
        it->second.second != Length) {
        lk.unlock();
        c.fail("no common buffer of " + std::to_string(Length) + " bytes at " + hex(VirtualAddress) + " (logical " +
               hex64(LogicalAddress.QuadPart) + ") on this adapter");
        return;
    }
    physical_release(it->second.first);
    a->common_buffers.erase(it);
}

NTSTATUS NTAPI allocate_adapter_channel(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                        ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine, PVOID Context)
{
    Call c = enter("AllocateAdapterChannel");
    if (c.irql() != DISPATCH_LEVEL) {
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not DISPATCH_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    if (!a)
        return STATUS_INVALID_PARAMETER;
    if (NumberOfMapRegisters == 0 || NumberOfMapRegisters > a->max_map_registers)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A queued request also returns STATUS_SUCCESS, so success does not mean the execution routine
    // has run. The lambda copies its arguments because this call's frame is gone by then.
    if (a->channel_busy) {
        // Runs when the channel is freed, on the thread that frees it (at DISPATCH_LEVEL).
        a->waiting_for_channel.push_back([=] {
            grant_channel(a, DeviceObject, NumberOfMapRegisters, ExecutionRoutine, Context);
        });
        return STATUS_SUCCESS;
    }
    // Marked busy before the lock is dropped, so a second caller arriving now is queued instead of
    // running its routine as well.
    a->channel_busy = true;
    lk.unlock();
    return grant_channel(a, DeviceObject, NumberOfMapRegisters, ExecutionRoutine, Context);
}

// Returns the logical address the device should use, or 0 on failure. Length is both input and
// output: the caller must read it back and map the rest in further calls.
PHYSICAL_ADDRESS NTAPI map_transfer(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                    PULONG Length, BOOLEAN WriteToDevice)
{
    Call c = enter("MapTransfer");
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    MapRegisters* r = a ? find_registers(c.name, a, MapRegisterBase) : nullptr;
    if (!r)
        return result;
    // A longer piece than the run can hold is cut to what it maps, as the HAL does.
    const uint64_t room = static_cast<uint64_t>(r->count) * PAGE_SIZE - BYTE_OFFSET(CurrentVa);
    // Two registers at page offset 256 leave 8192 - 256 = 7936 bytes, so a request for 10000 is
    // cut to 7936.
    if (*Length > room)
        *Length = static_cast<ULONG>(room);
    std::vector<Segment> pieces;
    // One call must stay within a single MDL of the chain. A zero length yields no piece and is
    // reported too.
    if (!mdl_segments(Mdl, CurrentVa, *Length, &pieces) || pieces.size() != 1) {
        lk.unlock();
        c.fail(std::to_string(*Length) + " bytes at " + hex(CurrentVa) + " are not inside the MDL");
        return result;
    }
    uint8_t* bounce;
    uint64_t logical;
    if (!map_window(c.name, r, CurrentVa, *Length, &bounce, &logical))
        return result;
    // For a read from the device nothing is copied here; the data reaches the MDL's memory only
    // through flush_adapter_buffers.
    if (WriteToDevice)
        std::memcpy(bounce, pieces[0].host, *Length);
    result.QuadPart = static_cast<LONGLONG>(logical);
    return result;
}

// The place in the bounce pages is worked out again from CurrentVa, not remembered, so the flush
// must pass the address that was mapped. It has to come before the next MapTransfer on the run,
// which reuses the same pages.
BOOLEAN NTAPI flush_adapter_buffers(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                    ULONG Length, BOOLEAN WriteToDevice)
{
    Call c = enter("FlushAdapterBuffers");
    if (c.irql() > DISPATCH_LEVEL) {
        c.fail("called above DISPATCH_LEVEL");
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    MapRegisters* r = a ? find_registers(c.name, a, MapRegisterBase) : nullptr;
    if (!r)
        return FALSE;
    std::vector<Segment> pieces;
    // Unlike MapTransfer this accepts a zero length, which gives no pieces; the copy below
    // therefore checks Length before using pieces[0].
    if (!mdl_segments(Mdl, CurrentVa, Length, &pieces) || pieces.size() > 1) {
        lk.unlock();
        c.fail(std::to_string(Length) + " bytes at " + hex(CurrentVa) + " are not inside the MDL");
        return FALSE;
    }
    uint8_t* bounce;
    uint64_t logical;
    if (!map_window(c.name, r, CurrentVa, Length, &bounce, &logical))
        return FALSE;
    if (!WriteToDevice && Length > 0)
        std::memcpy(pieces[0].host, bounce, Length);
    return TRUE;
}

VOID NTAPI free_adapter_channel(PDMA_ADAPTER DmaAdapter)
{
    Call c = enter("FreeAdapterChannel");
    if (c.irql() != DISPATCH_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not DISPATCH_LEVEL");
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    if (!a)
        return;
    if (!a->channel_busy) {
        lk.unlock();
        c.fail("the adapter channel is not allocated");
        return;
    }
    // Registers the channel kept (KeepObject) go with it.
    for (auto it = a->registers.begin(); it != a->registers.end();) {
        // The entry is read and the iterator advanced first, because free_registers erases the
        // entry. Runs marked false survive and still need FreeMapRegisters.
        MapRegisters* r = it->first;
        const bool kept = it->second;
        ++it;
        if (kept)
            free_registers(a, r);
    }
    // The next waiting request's execution routine runs inside this call, before it returns to the
    // driver.
    release_channel(lk, a);
}

VOID NTAPI free_map_registers(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters)
{
    Call c = enter("FreeMapRegisters");
    if (c.irql() != DISPATCH_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not DISPATCH_LEVEL");
    std::unique_lock<std::mutex> lk(dma_lock());
    Adapter* a = find_adapter(c.name, DmaAdapter);
    MapRegisters* r = a ? find_registers(c.name, a, MapRegisterBase) : nullptr;
    if (!r)
        return;
    // A wrong count is reported, but the whole run is still freed. The channel itself is not
    // touched here.
    if (r->count != NumberOfMapRegisters) {
        lk.unlock();
        c.fail("freeing " + std::to_string(NumberOfMapRegisters) + " map registers of a run of " +
               std::to_string(r->count));
        lk.lock();
    }
    free_registers(a, r);
}

// An alignment of 1 means buffers may start at any byte.
ULONG NTAPI get_dma_alignment(PDMA_ADAPTER DmaAdapter)
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    return 1;
}

// A bus-master adapter has no system DMA counter.
ULONG NTAPI read_dma_counter(PDMA_ADAPTER DmaAdapter)
{
    UNREFERENCED_PARAMETER(DmaAdapter);
    return 0;
}

} // namespace

namespace ntsim::hal {

// Drivers reach the operations through this table in the adapter header. The entries are
// positional and must follow the field order of DMA_OPERATIONS.
DMA_OPERATIONS g_dma_operations = {
    sizeof(DMA_OPERATIONS),
    put_dma_adapter,
    allocate_common_buffer,
    free_common_buffer,
    allocate_adapter_channel,
    flush_adapter_buffers,
    free_adapter_channel,
    free_map_registers,
    map_transfer,
    get_dma_alignment,
    read_dma_counter,
    ntsim_GetScatterGatherList,
    ntsim_PutScatterGatherList,
    ntsim_CalculateScatterGatherList,
    ntsim_BuildScatterGatherList,
    ntsim_BuildMdlFromScatterGatherList,
};

} // namespace ntsim::hal

extern "C" PDMA_ADAPTER NTAPI IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                              PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters)
{
    Call c = enter("IoGetDmaAdapter");
    if (c.irql() != PASSIVE_LEVEL) {
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
        return nullptr;
    }
    if (!PhysicalDeviceObject || !DeviceDescription || !NumberOfMapRegisters) {
        c.fail("missing device object, description or map register count");
        return nullptr;
    }
    // Only bus-master adapters exist here: system DMA controllers are not simulated.
    if (DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION3 || !DeviceDescription->Master)
        return nullptr;
    auto* a = new Adapter;
    a->header.Version = 2;
    a->header.Size = sizeof(DMA_ADAPTER);
    a->header.DmaOperations = &g_dma_operations;
    a->pdo = PhysicalDeviceObject;
    // The owner is what dma_check_unload compares to find adapters a driver left behind.
    a->owner = caller_driver();
    // The extra page covers a buffer that starts inside a page: 8192 bytes at offset 100 touch
    // three pages, and 2 + 1 gives 3. A 2 MiB maximum gives 513 and is capped at 256.
    const uint64_t pages = BYTES_TO_PAGES(static_cast<uint64_t>(DeviceDescription->MaximumLength)) + 1;
    a->max_map_registers = static_cast<ULONG>(pages < kMaxMapRegisters ? pages : kMaxMapRegisters);
    *NumberOfMapRegisters = a->max_map_registers;
    std::lock_guard<std::mutex> guard(dma_lock());
    // Entered last, once every field is filled in, because from here on find_adapter accepts the
    // handle.
    g_adapters[&a->header] = a;
    return &a->header;
}
