// The firmware tables in RAM: RSDP, RSDT, XSDT and MCFG, their checksums, and
// an ECAM window found through them that reaches the reader.
#include <cstring>

#include "pci_fixture.h"

namespace hwsim::test {
namespace {

// Reads the tables in place through host pointers into the machine's RAM, so the references these
// helpers return belong to the current machine and must be fetched again after a new build.
class AcpiTest : public PciMachineTest {
protected:
    const uint8_t* at(PhysAddr pa, size_t len) { return machine->ram().host(pa, len); }
    const AcpiHeader& header(PhysAddr pa) { return *reinterpret_cast<const AcpiHeader*>(at(pa, sizeof(AcpiHeader))); }
    // The checksum byte is chosen so that the table's bytes, over the length its header states,
    // sum to zero modulo 256.
    bool checksum_ok(PhysAddr pa) { return acpi_checksum(at(pa, header(pa).length), header(pa).length) == 0; }

    // Entries of the RSDT (4 bytes each) or XSDT (8 bytes each).
    std::vector<PhysAddr> entries(PhysAddr table, size_t width)
    {
        std::vector<PhysAddr> out;
        // The header is 36 bytes, so an XSDT of 52 bytes holds (52 - 36) / 8 = 2 entries.
        const size_t count = (header(table).length - sizeof(AcpiHeader)) / width;
        for (size_t i = 0; i < count; i++) {
            // Starts at zero because a 4-byte RSDT entry fills only the low half; the upper half
            // must be clear for the two lists to compare equal.
            PhysAddr entry = 0;
            std::memcpy(&entry, at(table + sizeof(AcpiHeader) + i * width, width), width);
            out.push_back(entry);
        }
        return out;
    }
    // The four characters have no terminating NUL, hence the explicit length.
    std::string signature(PhysAddr table) { return std::string(header(table).signature, 4); }
};

TEST_F(AcpiTest, RsdpPointsToChecksummedRsdtAndXsdt)
{
    const PhysAddr pa = machine->rsdp_address();
    const auto& rsdp = *reinterpret_cast<const AcpiRsdp*>(at(pa, sizeof(AcpiRsdp)));
    EXPECT_EQ(std::string(rsdp.signature, 8), "RSD PTR ");
    EXPECT_EQ(rsdp.revision, 2);
    // The first 20 bytes carry their own checksum, kept from ACPI 1.0; the extended one covers all
    // 36.
    EXPECT_EQ(acpi_checksum(at(pa, 20), 20), 0);
    EXPECT_EQ(acpi_checksum(at(pa, 36), 36), 0);
    EXPECT_EQ(signature(rsdp.rsdt_address), "RSDT");
    EXPECT_EQ(signature(rsdp.xsdt_address), "XSDT");
    EXPECT_TRUE(checksum_ok(rsdp.rsdt_address));
    EXPECT_TRUE(checksum_ok(rsdp.xsdt_address));
    // Both tables must list the same addresses in the same order.
    EXPECT_EQ(entries(rsdp.rsdt_address, 4), entries(rsdp.xsdt_address, 8));
}

TEST_F(AcpiTest, McfgDescribesTheEcamWindowAndMatchesTheRegistryCopy)
{
    struct Case { EcamWindow ecam; bool with_mcfg; std::vector<std::string> signatures; };
    const Case cases[] = {
        {{0xE0000000, 0, 0, 0xFF}, true, {"FACP", "MCFG"}},
        {{0xE0000000, 0, 1, 0x3F}, true, {"FACP", "MCFG"}},
        {{0xE0000000, 0, 0, 0xFF}, false, {"FACP"}},
    };
    for (const Case& c : cases) {
        MachineConfig config;
        config.ecam = c.ecam;
        config.acpi_with_mcfg = c.with_mcfg;
        build(config);
        const auto& rsdp = *reinterpret_cast<const AcpiRsdp*>(at(machine->rsdp_address(), sizeof(AcpiRsdp)));
        std::vector<std::string> signatures;
        PhysAddr mcfg = 0;
        for (PhysAddr entry : entries(rsdp.xsdt_address, 8)) {
            signatures.push_back(signature(entry));
            EXPECT_TRUE(checksum_ok(entry)) << signatures.back();
            if (signatures.back() == "MCFG")
                mcfg = entry;
        }
        EXPECT_EQ(signatures, c.signatures);
        // Zero means no MCFG was listed, as the third case expects; its signature check has
        // already run.
        if (!mcfg)
            continue;

        // 36 bytes of header, 8 reserved and one 16-byte allocation. The reads below rely on this
        // size, so a mismatch ends the test.
        ASSERT_EQ(header(mcfg).length, 60u);
        const std::vector<uint8_t> copy = machine->mcfg_bytes();
        EXPECT_EQ(copy, std::vector<uint8_t>(at(mcfg, 60), at(mcfg, 60) + 60));
        McfgAllocation alloc;
        std::memcpy(&alloc, at(mcfg + MCFG_ALLOCATIONS_OFFSET, sizeof(alloc)), sizeof(alloc));
        EXPECT_EQ(alloc.base_address, c.ecam.base);
        EXPECT_EQ(alloc.segment, c.ecam.segment);
        EXPECT_EQ(alloc.start_bus, c.ecam.start_bus);
        EXPECT_EQ(alloc.end_bus, c.ecam.end_bus);

        // The window found through the table reaches the reader.
        const PhysAddr reader = alloc.base_address + (PhysAddr(BUS) << 20);
        // Each bus takes 1 MiB of the window and the base address belongs to bus 0, even when
        // start_bus is 1, so BUS is shifted without subtracting start_bus. The first two bytes of
        // configuration space are the vendor ID.
        EXPECT_EQ(machine->mmio_read(reader, 2), PciTestDevice::VENDOR);
    }
}

} // namespace
} // namespace hwsim::test
