// Device memory mapped into system space, and register access through it.
//
// MmMapIoSpace hands out a reserved host range that is not accessible memory
// (PROT_NONE): a driver that dereferences it instead of using READ_REGISTER_*
// crashes at once. READ_REGISTER_*/WRITE_REGISTER_* translate an address inside
// a live mapping back to its physical address and reach the machine's MMIO; a
// register access takes no virtual time. An address outside every live mapping
// (never mapped, or unmapped since) is a verifier failure and reads all ones.
// Unmapped ranges stay reserved until the next machine is attached, so a stale
// pointer can never land in a newer mapping.
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <vector>

#include "core.h"
#include "hal_machine.h"

namespace ntsim::hal {

namespace {

// What translate needs to turn a host address back into a physical one. begin keeps the physical
// address's offset within its page, so it need not be page-aligned.
struct Mapping {
    uintptr_t begin;       // host address of the first mapped byte
    SIZE_T length;
    uint64_t physical;
    PDRIVER_OBJECT owner;
};

// The whole pages obtained from mmap, kept apart from Mapping because they outlast it:
// MmUnmapIoSpace drops the mapping and leaves this entry for io_space_reset.
struct Reservation {
    void* base;
    size_t length;
};

// Guards both g_live and g_reserved.
std::mutex g_lock;
std::map<uintptr_t, Mapping> g_live;  // by begin
std::vector<Reservation> g_reserved;

// The physical address of [p, p + size) when it lies inside one live mapping.
bool translate(const volatile void* p, unsigned size, uint64_t* pa)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    std::lock_guard<std::mutex> guard(g_lock);
    // upper_bound finds the first mapping that starts after the address, so the one before it is
    // the only candidate; if there is none before, nothing starts at or below the address.
    auto it = g_live.upper_bound(a);
    if (it == g_live.begin())
        return false;
    --it;
    const Mapping& m = it->second;
    // The whole access must fit: in a mapping of 0x100 bytes, four bytes at offset 0xFC pass, but
    // at 0xFE only two are left and the access fails. Testing the offset against the length first
    // keeps the second subtraction from wrapping.
    if (a < m.begin || a - m.begin > m.length || m.length - (a - m.begin) < size)
        return false;
    *pa = m.physical + (a - m.begin);
    return true;
}

// Common path of all register reads. translate has let go of g_lock by the time the machine is
// reached, so a device model does not run under it. The all-ones result of a failed read is cut to
// the register's width by the callers, giving 0xFF for a UCHAR.
uint64_t read_register(const char* call, const volatile void* p, unsigned size)
{
    stop_point();
    const Call c = enter(call);
    uint64_t pa;
    if (!translate(p, size, &pa)) {
        c.fail("register read through " + hex(const_cast<void*>(p)) + ", which is not a live I/O-space mapping");
        return ~uint64_t(0);
    }
    return platform().mmio_read(pa, size);
}

// Counterpart of read_register: the value arrives widened to 64 bits and size tells the machine
// how many bytes count. A write outside every live mapping is reported and dropped.
void write_register(const char* call, volatile void* p, unsigned size, uint64_t value)
{
    stop_point();
    const Call c = enter(call);
    uint64_t pa;
    if (!translate(p, size, &pa)) {
        c.fail("register write through " + hex(const_cast<void*>(p)) + ", which is not a live I/O-space mapping");
        return;
    }
    platform().mmio_write(pa, size, value);
}

// Common body of MmMapIoSpace and MmMapIoSpaceEx. A wrong IRQL is a verifier failure; an empty
// range, one that wraps or a failed mmap returns null without a report.
PVOID map(const char* call, PHYSICAL_ADDRESS physical, SIZE_T length)
{
    Call c = enter(call);
    if (c.irql() > DISPATCH_LEVEL) {
        c.fail("called above DISPATCH_LEVEL");
        return nullptr;
    }
    const uint64_t pa = static_cast<uint64_t>(physical.QuadPart);
    // The sum is smaller than pa exactly when the range runs past the end of the 64-bit address
    // space.
    if (length == 0 || pa + length < pa)
        return nullptr;
    // The reservation must cover every page touched, not just the length: with 4 KiB pages, 0x200
    // bytes at physical 0xFEBC0F00 have offset 0xF00, and 0x1100 rounds up to two pages. Adding
    // the offset to the base gives the driver a pointer with the same low bits as the physical
    // address.
    const size_t offset = BYTE_OFFSET(pa);
    const size_t reserved = ROUND_TO_PAGES(offset + length);
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(base) + offset;
    std::lock_guard<std::mutex> guard(g_lock);
    g_reserved.push_back({base, reserved});
    // Mapping the same physical range twice gives two independent entries, each of which has to be
    // unmapped.
    g_live[begin] = Mapping{begin, length, pa, caller_driver()};
    return reinterpret_cast<PVOID>(begin);
}

} // namespace

// Mappings and reservations go together under one lock, so translate never accepts an address
// whose range has been given back. From here on the host may hand out those addresses again.
void io_space_reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_live.clear();
    for (const Reservation& r : g_reserved)
        munmap(r.base, r.length);
    g_reserved.clear();
}

// Reports each mapping the driver still holds and returns their number; the entries are copied so
// that the reports are made outside g_lock.
size_t io_space_check_unload(PDRIVER_OBJECT driver)
{
    std::vector<Mapping> held;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& [begin, m] : g_live)
            if (m.owner == driver)
                held.push_back(m);
    }
    for (const Mapping& m : held)
        enter("DriverUnload").fail("I/O space still mapped: physical " + hex64(m.physical) + ", " +
                                   std::to_string(m.length) + " bytes at " + hex(reinterpret_cast<void*>(m.begin)));
    return held.size();
}

} // namespace ntsim::hal

using namespace ntsim;
using namespace ntsim::hal;

extern "C" {

PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    return map("MmMapIoSpace", PhysicalAddress, NumberOfBytes);
}

// Protect has no effect: register writes reach the device whatever protection was asked for.
PVOID NTAPI MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect)
{
    UNREFERENCED_PARAMETER(Protect);
    return map("MmMapIoSpaceEx", PhysicalAddress, NumberOfBytes);
}

// BaseAddress must be the very pointer that mapping returned, page offset included; an address
// further inside the mapping is not found.
VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    Call c = enter("MmUnmapIoSpace");
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_live.find(reinterpret_cast<uintptr_t>(BaseAddress));
    if (it == g_live.end()) {
        c.fail("unmapping " + hex(BaseAddress) + ", which is not the start of a live mapping");
        return;
    }
    // A wrong length is reported but the mapping still goes, so the same mistake does not show up
    // again as a leak at unload.
    if (it->second.length != NumberOfBytes)
        c.fail("unmapping " + std::to_string(NumberOfBytes) + " bytes of a mapping of " +
               std::to_string(it->second.length));
    g_live.erase(it);
}

UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* Register)
{
    return static_cast<UCHAR>(read_register("READ_REGISTER_UCHAR", Register, 1));
}
USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* Register)
{
    return static_cast<USHORT>(read_register("READ_REGISTER_USHORT", Register, 2));
}
ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* Register)
{
    return static_cast<ULONG>(read_register("READ_REGISTER_ULONG", Register, 4));
}
// No narrowing here: a failed read returns all 64 bits set.
ULONG64 NTAPI READ_REGISTER_ULONG64(volatile ULONG64* Register)
{
    return read_register("READ_REGISTER_ULONG64", Register, 8);
}
VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value)
{
    write_register("WRITE_REGISTER_UCHAR", Register, 1, Value);
}
VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value)
{
    write_register("WRITE_REGISTER_USHORT", Register, 2, Value);
}
VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value)
{
    write_register("WRITE_REGISTER_ULONG", Register, 4, Value);
}
VOID NTAPI WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value)
{
    write_register("WRITE_REGISTER_ULONG64", Register, 8, Value);
}

} // extern "C"

namespace {

// Reads the same register count times and does not advance reg, as a device's data port needs: a
// count of 3 with ULONG makes three 4-byte reads at one address. Each element is looked up on its
// own, so a bad address is reported once per element and fills the buffer with ones. A count of
// zero does nothing.
template <typename T>
void read_buffer(const char* call, volatile T* reg, T* buffer, ULONG count)
{
    for (ULONG i = 0; i < count; i++)
        buffer[i] = static_cast<T>(read_register(call, reg, sizeof(T)));
}

// Writes the elements in order to the one register; only buffer advances.
template <typename T>
void write_buffer(const char* call, volatile T* reg, const T* buffer, ULONG count)
{
    for (ULONG i = 0; i < count; i++)
        write_register(call, reg, sizeof(T), buffer[i]);
}

} // namespace

extern "C" {

VOID NTAPI READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count)
{
    read_buffer("READ_REGISTER_BUFFER_UCHAR", Register, Buffer, Count);
}
VOID NTAPI READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count)
{
    read_buffer("READ_REGISTER_BUFFER_USHORT", Register, Buffer, Count);
}
VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count)
{
    read_buffer("READ_REGISTER_BUFFER_ULONG", Register, Buffer, Count);
}
VOID NTAPI WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count)
{
    write_buffer("WRITE_REGISTER_BUFFER_UCHAR", Register, Buffer, Count);
}
VOID NTAPI WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count)
{
    write_buffer("WRITE_REGISTER_BUFFER_USHORT", Register, Buffer, Count);
}
VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count)
{
    write_buffer("WRITE_REGISTER_BUFFER_ULONG", Register, Buffer, Count);
}

} // extern "C"
