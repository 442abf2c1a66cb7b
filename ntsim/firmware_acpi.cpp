// The firmware-table query of the host build: ACPI tables found by walking the
// machine's RSDP -> XSDT (or RSDT) -> tables in simulated physical memory.
// Tables are checked as they are read: a pointer outside RAM, a length shorter
// than a table header, or a bad RSDP signature ends the walk with "not found".
#include <cstring>

#include "core.h"
#include "hal_machine.h"

namespace ntsim::hal {

namespace {

uint64_t g_rsdp = 0;

constexpr size_t kHeaderLength = 36;  // common header of the system description tables

bool read(uint64_t pa, void* to, size_t length)
{
    const uint8_t* p = platform().memory().host(pa, length);
    if (!p)
        return false;
    std::memcpy(to, p, length);
    return true;
}

uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t u64(const uint8_t* p) { return u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32; }

// The physical address and length of the table whose signature is `signature`; false when none.
bool find_table(uint32_t signature, uint64_t* table, uint32_t* table_length)
{
    uint8_t rsdp[36] = {};
    if (g_rsdp == 0 || !read(g_rsdp, rsdp, 20) || std::memcmp(rsdp, "RSD PTR ", 8) != 0)
        return false;
    const bool extended = rsdp[15] >= 2 && read(g_rsdp, rsdp, 36) && u64(rsdp + 24) != 0;
    const uint64_t root = extended ? u64(rsdp + 24) : u32(rsdp + 16);
    const size_t entry = extended ? 8 : 4;
    uint8_t header[kHeaderLength];
    if (!read(root, header, kHeaderLength) || u32(header + 4) < kHeaderLength)
        return false;
    const uint32_t count = static_cast<uint32_t>((u32(header + 4) - kHeaderLength) / entry);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t pointer[8] = {};
        if (!read(root + kHeaderLength + i * entry, pointer, entry))
            return false;
        const uint64_t pa = extended ? u64(pointer) : u32(pointer);
        uint8_t sdt[kHeaderLength];
        if (!read(pa, sdt, kHeaderLength) || u32(sdt) != signature)
            continue;
        const uint32_t length = u32(sdt + 4);
        if (length < kHeaderLength || !platform().memory().host(pa, length))
            return false;
        *table = pa;
        *table_length = length;
        return true;
    }
    return false;
}

} // namespace

void set_acpi_root(uint64_t rsdp) { g_rsdp = rsdp; }

} // namespace ntsim::hal

using namespace ntsim;

NTSTATUS nt_get_firmware_table(ULONG provider, ULONG table_id, PVOID buffer, ULONG length, PULONG returned)
{
    Call c = enter("nt_get_firmware_table");
    if (c.irql() != PASSIVE_LEVEL)
        c.fail("called at IRQL " + std::to_string(c.irql()) + ", not PASSIVE_LEVEL");
    if (!returned)
        return STATUS_INVALID_PARAMETER;
    *returned = 0;
    uint64_t table;
    uint32_t table_length;
    if (provider != NT_FIRMWARE_PROVIDER_ACPI || !hal::find_table(table_id, &table, &table_length))
        return STATUS_NOT_FOUND;
    if (!buffer || length < table_length) {
        *returned = table_length;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, hal::platform().memory().host(table, table_length), table_length);
    *returned = table_length;
    return STATUS_SUCCESS;
}
