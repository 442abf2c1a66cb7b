/*
 * Builds the firmware tables as byte vectors, then copies them into one block of simulated RAM.
 * Each table goes through make_table, which puts a header before the body and sets the checksum.
 * install_acpi_tables works out all offsets first, because the block's size must be known before
 * allocation and the pointer tables need the block's address. The RSDP sits at the block's start,
 * so the address returned is both the block's and the RSDP's.
 */
#include "acpi_tables.h"

#include <cstring>
#include <stdexcept>

namespace hwsim {

namespace {

constexpr char OEM_ID[6] = {'H', 'W', 'S', 'I', 'M', ' '};
constexpr char OEM_TABLE_ID[8] = {'H', 'W', 'S', 'I', 'M', 'P', 'C', '1'};
constexpr char CREATOR_ID[4] = {'H', 'W', 'S', 'M'};

// Appends the value's raw bytes in host byte order, so T must be trivially copyable and free of
// padding.
template <typename T>
void append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// A table of `body` bytes after a header with this signature, checksum set.
std::vector<uint8_t> make_table(const char signature[4], uint8_t revision, const std::vector<uint8_t>& body)
{
    AcpiHeader header{};
    std::memcpy(header.signature, signature, 4);
    header.length = uint32_t(sizeof(AcpiHeader) + body.size());
    header.revision = revision;
    std::memcpy(header.oem_id, OEM_ID, sizeof(OEM_ID));
    std::memcpy(header.oem_table_id, OEM_TABLE_ID, sizeof(OEM_TABLE_ID));
    header.oem_revision = 1;
    std::memcpy(header.creator_id, CREATOR_ID, sizeof(CREATOR_ID));
    header.creator_revision = 1;
    std::vector<uint8_t> table(header.length);
    std::memcpy(table.data(), &header, sizeof(header));
    if (!body.empty())
        std::memcpy(table.data() + sizeof(header), body.data(), body.size());
    // Must come last: the sum covers header and body while the checksum byte is still zero. A sum
    // of 0x2C stores 0xD4, and the total wraps to 0.
    table[offsetof(AcpiHeader, checksum)] = uint8_t(-acpi_checksum(table.data(), table.size()));
    return table;
}

} // namespace

uint8_t acpi_checksum(const uint8_t* bytes, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum = uint8_t(sum + bytes[i]);
    return sum;
}

std::vector<uint8_t> build_mcfg(const EcamWindow& ecam)
{
    // The 44 - 36 = 8 reserved bytes; with the 16-byte allocation the table comes to 60 bytes.
    std::vector<uint8_t> body(MCFG_ALLOCATIONS_OFFSET - sizeof(AcpiHeader), 0);
    append(body, McfgAllocation{ecam.base, ecam.segment, ecam.start_bus, ecam.end_bus, 0});
    return make_table("MCFG", 1, body);
}

// Layout in one block: RSDP, then each table 16-byte aligned.
PhysAddr install_acpi_tables(PhysicalMemory& memory, const AcpiLayout& layout)
{
    std::vector<std::vector<uint8_t>> tables;
    for (const auto& signature : layout.other_tables)
        tables.push_back(make_table(signature.data(), 1, {}));
    if (layout.with_mcfg)
        tables.push_back(build_mcfg(layout.ecam));

    // Rounds up to a multiple of 16: the 36-byte RSDP takes 48 bytes, so the first table starts at
    // offset 48.
    auto aligned = [](size_t n) { return (n + 15) & ~size_t(15); };
    size_t size = aligned(sizeof(AcpiRsdp));
    std::vector<size_t> offsets;
    for (const auto& table : tables) {
        offsets.push_back(size);
        size += aligned(table.size());
    }
    const size_t rsdt_offset = size;
    size += aligned(sizeof(AcpiHeader) + 4 * tables.size());
    const size_t xsdt_offset = size;
    size += aligned(sizeof(AcpiHeader) + 8 * tables.size());

    PhysAddr block = 0;
    // RSDT entries and rsdt_address hold 32 bits, so the block has to lie below 4 GiB or the casts
    // below would cut its addresses.
    if (!memory.allocate(size, 16, 0xFFFFFFFF, &block))
        throw std::runtime_error("no room for the ACPI tables");
    uint8_t* host = memory.host(block, size);
    std::memset(host, 0, size);

    std::vector<uint8_t> rsdt_body, xsdt_body;
    for (size_t i = 0; i < tables.size(); i++) {
        std::memcpy(host + offsets[i], tables[i].data(), tables[i].size());
        append(rsdt_body, uint32_t(block + offsets[i]));
        append(xsdt_body, uint64_t(block + offsets[i]));
    }
    const auto rsdt = make_table("RSDT", 1, rsdt_body);
    const auto xsdt = make_table("XSDT", 1, xsdt_body);
    std::memcpy(host + rsdt_offset, rsdt.data(), rsdt.size());
    std::memcpy(host + xsdt_offset, xsdt.data(), xsdt.size());

    AcpiRsdp rsdp{};
    std::memcpy(rsdp.signature, "RSD PTR ", 8);
    std::memcpy(rsdp.oem_id, OEM_ID, sizeof(OEM_ID));
    rsdp.revision = 2;
    rsdp.rsdt_address = uint32_t(block + rsdt_offset);
    rsdp.length = sizeof(AcpiRsdp);
    rsdp.xsdt_address = block + xsdt_offset;
    auto* bytes = reinterpret_cast<uint8_t*>(&rsdp);
    // The order matters: the extended sum covers this byte too, so it has to be final before the
    // second checksum is taken.
    rsdp.checksum = uint8_t(-acpi_checksum(bytes, 20));
    rsdp.extended_checksum = uint8_t(-acpi_checksum(bytes, sizeof(rsdp)));
    std::memcpy(host, &rsdp, sizeof(rsdp));
    return block;
}

} // namespace hwsim
