// User memory: mappings with a guard, so a driver touching what it must not
// faults for real, and the checks behind MmSecureVirtualMemory and user-mode locks.
#include <sys/mman.h>

#include "io_state.h"
#include "io_user.h"

namespace ntsim::io {

namespace {

size_t round_to_pages(size_t n)
{
    return (n + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
}

// The range holding p, or nullptr. Table lock held.
const UserRange* range_of(uintptr_t p)
{
    auto& memory = state().user_memory;
    auto it = memory.upper_bound(p);
    if (it == memory.begin())
        return nullptr;
    --it;
    const UserRange& r = it->second;
    return p >= r.base && p - r.base <= r.size ? &r : nullptr;
}

// A mapping of `size` bytes without access, wholly below 4 GiB when `low` says so. On a
// 32-bit host every mapping is; on a 64-bit host MAP_32BIT gives the lowest 2 GiB.
void* map_inaccessible(size_t size, bool low)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(NT_HOST_64)
    if (low)
        flags |= MAP_32BIT;
#else
    (void)low;
#endif
    void* mapping = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

} // namespace

void* user_alloc(size_t size, size_t accessible, const UserProcess& process)
{
    if (accessible > size)
        accessible = size;
    // [mapping .. mapping+open) read/write, the rest (at least one page) without access;
    // the buffer ends its accessible part exactly at the boundary.
    size_t open = round_to_pages(accessible);
    size_t mapping_size = open + round_to_pages(size - accessible) + PAGE_SIZE;
    void* mapping = map_inaccessible(mapping_size, process.is_32bit);
    if (mapping == nullptr)
        return nullptr;
    if (open && mprotect(mapping, open, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, mapping_size);
        return nullptr;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(mapping) + open - accessible;
    std::lock_guard<std::mutex> lock(table_lock());
    state().user_memory[base] = UserRange{base, size, accessible, mapping, mapping_size};
    return reinterpret_cast<void*>(base);
}

void user_free(void* p)
{
    std::lock_guard<std::mutex> lock(table_lock());
    auto& memory = state().user_memory;
    auto it = memory.find(reinterpret_cast<uintptr_t>(p));
    if (it == memory.end())
        return;
    munmap(it->second.mapping, it->second.mapping_size);
    memory.erase(it);
}

static bool accessible_locked(const void* p, size_t n)
{
    auto start = reinterpret_cast<uintptr_t>(p);
    const UserRange* r = range_of(start);
    if (!r)
        return false;
    size_t offset = start - r->base;
    return offset <= r->accessible && n <= r->accessible - offset;
}

bool user_range_accessible(const void* p, size_t n)
{
    std::lock_guard<std::mutex> lock(table_lock());
    return accessible_locked(p, n);
}

} // namespace ntsim::io

using namespace ntsim::io;

#if defined(NT_HOST_64)
ULONG_PTR MmUserProbeAddress = 0x7FFFFFFF0000ull;
#else
// A 32-bit host process may be given addresses anywhere below 4 GiB.
ULONG_PTR MmUserProbeAddress = 0xFFFF0000u;
#endif

extern "C" {

HANDLE NTAPI MmSecureVirtualMemory(PVOID Address, SIZE_T Size, ULONG ProbeMode)
{
    UNREFERENCED_PARAMETER(ProbeMode); // user memory here is readable and writable or neither
    std::lock_guard<std::mutex> lock(table_lock());
    if (Size == 0 || !accessible_locked(Address, Size))
        return nullptr;
    IoState& s = state();
    HANDLE h = reinterpret_cast<HANDLE>(s.next_secure);
    s.next_secure += 4;
    s.secured.insert(h);
    return h;
}

VOID NTAPI MmUnsecureVirtualMemory(HANDLE SecureHandle)
{
    std::lock_guard<std::mutex> lock(table_lock());
    if (state().secured.erase(SecureHandle) == 0)
        violation("MmUnsecureVirtualMemory", "handle is not a secured range");
}

} // extern "C"
