// Physically contiguous memory: blocks of the machine's simulated physical
// memory (below 4 GiB), which the device can reach by their physical address.
// MmGetPhysicalAddress answers for simulated physical memory only; pool and
// other host memory have no address a device could use, so it returns zero.
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core.h"
#include "hal_machine.h"

namespace ntsim::hal {

namespace {

struct Block {
    uint64_t physical;
    SIZE_T length;
    PDRIVER_OBJECT owner;
};

// Guards g_blocks; the physical memory itself is allocated and released outside this lock.
std::mutex g_lock;
// Keyed by the host address given to the driver, so only the exact start of a block can be freed.
// Memory from physical_allocate is not entered here.
std::map<PVOID, Block> g_blocks;

constexpr uint64_t kBelow4G = 0xFFFFFFFFull;

// Common body of the MmAllocateContiguousMemory routines; call is the name that failures are
// reported under. Only a wrong IRQL is a verifier failure: a zero length, an impossible boundary
// or a lack of memory just returns null, which the driver has to handle.
PVOID allocate(const char* call, SIZE_T length, uint64_t lowest, uint64_t highest, uint64_t boundary)
{
    Call c = enter(call);
    if (c.irql() > DISPATCH_LEVEL) {
        c.fail("called above DISPATCH_LEVEL");
        return nullptr;
    }
    if (length == 0)
        return nullptr;
    // A block no larger than the boundary never crosses one when aligned to it.
    size_t align = PAGE_SIZE;
    // Zero means no boundary. With a boundary of 0x10000, a request of 0x10000 bytes fits exactly,
    // while 0x10001 bytes would cross one wherever they lay and are refused.
    if (boundary != 0) {
        if (length > boundary)
            return nullptr;
        align = static_cast<size_t>(boundary);
    }
    hwsim::PhysicalMemory& memory = platform().memory();
    uint64_t pa;
    // A driver that accepts any address, for instance by passing all ones, is still held below 4
    // GiB.
    if (!memory.allocate(length, align, highest < kBelow4G ? highest : kBelow4G, &pa))
        return nullptr;
    // The allocator is not told the lower limit, so it is checked afterwards; the block goes back
    // before the request fails, or it would stay allocated with no record of it.
    if (pa < lowest) {
        memory.release(pa);
        return nullptr;
    }
    PVOID p = memory.host(pa, length);
    std::lock_guard<std::mutex> guard(g_lock);
    // The owner is noted now because contiguous_check_unload later looks for leaks by driver.
    g_blocks[p] = Block{pa, length, caller_driver()};
    return p;
}

// The record is copied and erased under the lock before the physical memory is released. The other
// way round, another thread could be given the same block in between and have its new record
// erased here.
void release(const char* call, PVOID base)
{
    Call c = enter(call);
    Block block;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_blocks.find(base);
        if (it == g_blocks.end()) {
            c.fail("freeing " + hex(base) + ", which is not contiguous memory");
            return;
        }
        block = it->second;
        g_blocks.erase(it);
    }
    platform().memory().release(block.physical);
}

} // namespace

// Allocation and release of simulated physical memory for other parts of the HAL
// (common buffers, bounce pages); the caller keeps its own records.
bool physical_allocate(SIZE_T length, uint64_t* pa, PVOID* host)
{
    hwsim::PhysicalMemory& memory = platform().memory();
    // On failure *host is left unset. These blocks are unknown to MmFreeContiguousMemory and to
    // the unload check, so the caller must return them through physical_release.
    if (!memory.allocate(length, PAGE_SIZE, kBelow4G, pa))
        return false;
    *host = memory.host(*pa, length);
    return true;
}

// Takes the physical address, not the host pointer. A driver's block must go through release
// instead, or its record would stay in g_blocks.
void physical_release(uint64_t pa) { platform().memory().release(pa); }

// Forgets the records without releasing the physical memory behind them; an older pointer freed
// afterwards is reported as not contiguous memory.
void contiguous_reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_blocks.clear();
}

// Reports each block the driver still holds and returns how many there are. The blocks are copied
// first so that the reports are made without g_lock; they stay recorded.
size_t contiguous_check_unload(PDRIVER_OBJECT driver)
{
    std::vector<Block> held;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& [p, b] : g_blocks)
            if (b.owner == driver)
                held.push_back(b);
    }
    for (const Block& b : held)
        enter("DriverUnload").fail("contiguous memory still allocated: physical " + hex64(b.physical) + ", " +
                                   std::to_string(b.length) + " bytes");
    return held.size();
}

} // namespace ntsim::hal

using namespace ntsim;
using namespace ntsim::hal;

extern "C" {

// No lower limit and no boundary: both are passed as zero.
PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress)
{
    return allocate("MmAllocateContiguousMemory", NumberOfBytes, 0, HighestAcceptableAddress.QuadPart, 0);
}

PVOID NTAPI MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                   PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                   PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                   MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    return allocate("MmAllocateContiguousMemorySpecifyCache", NumberOfBytes, LowestAcceptableAddress.QuadPart,
                    HighestAcceptableAddress.QuadPart, BoundaryAddressMultiple.QuadPart);
}

PVOID NTAPI MmAllocateContiguousMemorySpecifyCacheNode(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                       PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                       MEMORY_CACHING_TYPE CacheType, NODE_REQUIREMENT PreferredNode)
{
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(PreferredNode);
    return allocate("MmAllocateContiguousMemorySpecifyCacheNode", NumberOfBytes, LowestAcceptableAddress.QuadPart,
                    HighestAcceptableAddress.QuadPart, BoundaryAddressMultiple.QuadPart);
}

VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress) { release("MmFreeContiguousMemory", BaseAddress); }

// The size is ignored, so unlike in MmUnmapIoSpace a wrong one is not reported.
VOID NTAPI MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(NumberOfBytes);
    UNREFERENCED_PARAMETER(CacheType);
    release("MmFreeContiguousMemorySpecifyCache", BaseAddress);
}

PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS result;
    uint64_t pa = 0;
    // attached() is asked first so that platform() is not used without a machine.
    if (!attached() || !platform().memory().phys(BaseAddress, &pa))
        pa = 0;
    result.QuadPart = static_cast<LONGLONG>(pa);
    return result;
}

} // extern "C"
