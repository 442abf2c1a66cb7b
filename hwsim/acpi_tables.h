// The firmware tables the drivers look for: RSDP, RSDT, XSDT and MCFG, laid out
// with the layouts ACPI defines, placed in simulated RAM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform.h"

namespace hwsim {

#pragma pack(push, 1)
struct AcpiRsdp {              // revision 2 (ACPI 2.0 and later)
    char signature[8];         // "RSD PTR "
    uint8_t checksum;          // over the first 20 bytes
    char oem_id[6];
    uint8_t revision;
    uint32_t rsdt_address;
    uint32_t length;
    uint64_t xsdt_address;
    uint8_t extended_checksum; // over all 36 bytes
    uint8_t reserved[3];
};
static_assert(sizeof(AcpiRsdp) == 36);
static_assert(offsetof(AcpiRsdp, rsdt_address) == 16);
static_assert(offsetof(AcpiRsdp, xsdt_address) == 24);
static_assert(offsetof(AcpiRsdp, extended_checksum) == 32);

struct AcpiHeader {            // the header every system description table starts with
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;          // the whole table sums to zero
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char creator_id[4];
    uint32_t creator_revision;
};
static_assert(sizeof(AcpiHeader) == 36);
static_assert(offsetof(AcpiHeader, checksum) == 9);
static_assert(offsetof(AcpiHeader, oem_table_id) == 16);

struct McfgAllocation {        // one ECAM window
    uint64_t base_address;     // the address bus 0 of the segment would have
    uint16_t segment;
    uint8_t start_bus;
    uint8_t end_bus;
    uint32_t reserved;
};
static_assert(sizeof(McfgAllocation) == 16);

constexpr size_t MCFG_ALLOCATIONS_OFFSET = 44;   // header + 8 reserved bytes
#pragma pack(pop)

struct EcamWindow {
    PhysAddr base;             // as the MCFG allocation states it (bus 0)
    uint16_t segment;
    uint8_t start_bus;
    uint8_t end_bus;
};

struct AcpiLayout {
    EcamWindow ecam;
    bool with_mcfg = true;
    // Signatures of header-only tables listed before MCFG in the RSDT and XSDT,
    // so a search must skip entries that are not MCFG.
    std::vector<std::array<char, 4>> other_tables = {{'F', 'A', 'C', 'P'}};
};

// The bytes of the MCFG table for one ECAM window (60 bytes), as the firmware
// table in memory and the registry copy hold it.
std::vector<uint8_t> build_mcfg(const EcamWindow& ecam);

// Writes the tables into RAM (in one allocation) and returns the RSDP address.
PhysAddr install_acpi_tables(PhysicalMemory& memory, const AcpiLayout& layout);

// Sum of the bytes, modulo 256 (zero for a table with a correct checksum).
uint8_t acpi_checksum(const uint8_t* bytes, size_t length);

} // namespace hwsim
