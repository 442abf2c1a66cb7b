// Configuration space through the bus driver's path, ECAM and ports
// 0xCF8/0xCFC: the same bytes, absent functions, the multi-function bit and
// the capability lists.
#include "pci_fixture.h"

namespace hwsim::test {
namespace {

// Sends the same configuration accesses down three routes and expects the same bytes from each:
// the machine's bus calls, the memory-mapped ECAM window, and the address and data ports. The read
// helper can aim at any function, while the write helper stays on the test device at 01:00.0.
// Further tests cover where the routes differ, what absent functions return, how the capability
// lists link up and which bits a write can change. The port route needs its address write before
// each data access, and that address stays latched between accesses.
enum class Path { Bus, Ecam, Ports };
constexpr Path ALL_PATHS[] = {Path::Bus, Path::Ecam, Path::Ports};

class PciConfigAccessTest : public PciMachineTest {
protected:
    uint32_t read(Path path, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset, unsigned size)
    {
        switch (path) {
        case Path::Bus:
            return machine->config_read(bus, dev, fn, offset, size);
        case Path::Ecam:
            return uint32_t(machine->mmio_read(machine->ecam_address(bus, dev, fn) + offset, size));
        case Path::Ports:
            // Bit 31 enables the access, bits 23:8 name the function and bits 7:2 the dword. For
            // 01:00.0 and offset 0x2C this is 0x8001002C. The mask drops offset bits 8 and up, so
            // this path suits offsets below 0x100 only.
            machine->port_write(0xCF8, 4, 0x80000000u | uint32_t(pci::make_bdf(bus, dev, fn)) << 8 | (offset & 0xFC));
            // The low two offset bits pick the byte within the data dword: offset 0x0E latches
            // 0x0C and reads from 0xCFE.
            return machine->port_read(uint16_t(0xCFC + (offset & 3)), size);
        }
        return 0;
    }
    void write(Path path, uint16_t offset, unsigned size, uint32_t value)
    {
        switch (path) {
        case Path::Bus:
            machine->config_write(BUS, 0, 0, offset, size, value);
            break;
        case Path::Ecam:
            machine->mmio_write(machine->ecam_address(BUS, 0, 0) + offset, size, value);
            break;
        case Path::Ports:
            machine->port_write(0xCF8, 4, 0x80000000u | uint32_t(pci::make_bdf(BUS, 0, 0)) << 8 | (offset & 0xFC));
            machine->port_write(uint16_t(0xCFC + (offset & 3)), size, value);
            break;
        }
    }
};

TEST_F(PciConfigAccessTest, ThreePathsReadTheSameBytes)
{
    struct Case { uint16_t offset; unsigned size; uint32_t expected; };
    const Case cases[] = {
        {0x00, 4, uint32_t(PciTestDevice::DEVICE) << 16 | PciTestDevice::VENDOR},
        {0x02, 2, PciTestDevice::DEVICE},
        {0x08, 4, 0xFF000001},                                   // class code, revision
        {0x0E, 1, 0x00},                                         // single-function type 0
        {0x2C, 4, uint32_t(PciTestDevice::DEVICE) << 16 | PciTestDevice::VENDOR},
        {0x34, 1, PciTestDevice::PM},
        {0x3D, 1, 0x01},                                         // INTA
        {PciTestDevice::PM, 2, uint32_t(PciTestDevice::MSI) << 8 | pci::CAP_ID_PM},
        {PciTestDevice::MSI + 2, 2, pci::MSI_CONTROL_64BIT},
        {PciTestDevice::PCIE + 2, 2, 0x0002},                       // version 2 endpoint
        {PciTestDevice::PCIE + 0x11, 1, 0x00},                      // odd byte of Link Control
    };
    for (const Case& c : cases)
        for (Path path : ALL_PATHS)
            EXPECT_EQ(read(path, BUS, 0, 0, c.offset, c.size), c.expected)
                << "offset " << std::hex << c.offset << " size " << c.size << " path " << int(path);
}

TEST_F(PciConfigAccessTest, WriteThroughOnePathReadsBackThroughAll)
{
    // With the 64-bit MSI layout the message data sits 0x0C into the capability.
    const uint16_t msi_data = PciTestDevice::MSI + 0x0C;
    uint16_t value = 0x1230;
    for (Path writer : ALL_PATHS) {
        // Counting up gives each writer its own value, 0x1231, 0x1232 and 0x1233, so bytes left by
        // the previous path can't pass for a successful write.
        write(writer, msi_data, 2, ++value);
        for (Path reader : ALL_PATHS)
            EXPECT_EQ(read(reader, BUS, 0, 0, msi_data, 2), value) << int(writer) << " -> " << int(reader);
    }
}

TEST_F(PciConfigAccessTest, ExtendedSpaceIsReachableByBusAndEcamOnly)
{
    // An extended capability header holds the ID in bits 15:0, the version in 19:16 and the next
    // offset in 31:20. Version 1 with LTR at 0x110 makes the upper half 0x1101.
    const uint32_t l1ss_header = pci::EXT_CAP_ID_L1SS | 1u << 16 | uint32_t(PciTestDevice::LTR) << 20;
    EXPECT_EQ(read(Path::Bus, BUS, 0, 0, 0x100, 4), l1ss_header);
    EXPECT_EQ(read(Path::Ecam, BUS, 0, 0, 0x100, 4), l1ss_header);
    // Bits 27:24 of 0xCF8 are ignored: the access lands on offset 0x00.
    machine->port_write(0xCF8, 4, 0x81000000u | uint32_t(pci::make_bdf(BUS, 0, 0)) << 8);
    EXPECT_EQ(machine->port_read(0xCFC, 4), read(Path::Bus, BUS, 0, 0, 0, 4));
}

TEST_F(PciConfigAccessTest, PortRules)
{
    const uint32_t address = 0x80000000u | uint32_t(pci::make_bdf(BUS, 0, 0)) << 8;
    machine->port_write(0xCF8, 4, address);
    EXPECT_EQ(machine->port_read(0xCF8, 4), address);
    // Four bytes from 0xCFE would run to 0xD01, past the last data port 0xCFF.
    EXPECT_EQ(machine->port_read(0xCFE, 4), 0xFFFFFFFFu) << "an access must fit in the data dword";
    machine->port_write(0xCF8, 4, address & ~0x80000000u);
    EXPECT_EQ(machine->port_read(0xCFC, 4), 0xFFFFFFFFu) << "enable bit clear";
    machine->port_write(0xCF8, 2, 0);   // not a configuration address write
    EXPECT_EQ(machine->port_read(0xCF8, 4), address & ~0x80000000u);
}

TEST_F(PciConfigAccessTest, AbsentFunctionsReadAllOnesAndIgnoreWrites)
{
    struct Where { uint8_t bus, dev, fn; };
    // Covers free functions beside the reader and beside the root port, free device numbers on
    // buses 1 and 0, and a bus with nothing on it.
    const Where absent[] = {{BUS, 0, 1}, {BUS, 1, 0}, {2, 0, 0}, {0, 0, 0}, {0, 0x1C, 1}};
    for (const Where& w : absent) {
        machine->config_write(w.bus, w.dev, w.fn, 0x04, 2, 0x0006);
        for (Path path : ALL_PATHS) {
            EXPECT_EQ(read(path, w.bus, w.dev, w.fn, 0, 4), 0xFFFFFFFFu);
            // All ones is cut to the access size, so a single byte reads 0xFF.
            EXPECT_EQ(read(path, w.bus, w.dev, w.fn, 0x0E, 1), 0xFFu);
        }
    }
}

TEST_F(PciConfigAccessTest, SecondFunctionSetsTheMultiFunctionBit)
{
    EXPECT_EQ(cfg(pci::HEADER_TYPE, 1), 0x00u);
    // Plugging function 3 changes what function 0 reports: bit 7 of its header type tells software
    // to probe the other functions.
    machine->plug_new<PciTestDevice>(BUS, 0, 3);
    EXPECT_EQ(cfg(pci::HEADER_TYPE, 1), 0x80u);
    EXPECT_EQ(machine->config_read(BUS, 0, 3, 0, 2), PciTestDevice::VENDOR);
    EXPECT_THROW(machine->plug_new<PciTestDevice>(BUS, 5, 1), std::invalid_argument) << "function 0 first";
    EXPECT_THROW(machine->plug_new<PciTestDevice>(BUS, 0, 3), std::invalid_argument) << "slot taken";
}

TEST_F(PciConfigAccessTest, EcamDecodesOnlyTheBusesOfTheWindow)
{
    MachineConfig config;
    config.ecam = {0xE0000000, 0, BUS, 4};
    // Replaces the machine that SetUp made. The window base is where bus 0 would sit although
    // decoding starts at bus 1, so bus 1 is found at 0xE0100000.
    build(config);
    // The root port on bus 0 lies below the decoded range; bus 1 sits at base + 1 MiB.
    EXPECT_EQ(machine->mmio_read(0xE0000000 + (0x1C << 15), 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(0xE0000000 + (1u << 20), 2), PciTestDevice::VENDOR);
    EXPECT_EQ(machine->config_read(0, 0x1C, 0, 0, 2), ROOT_PORT_VENDOR_ID);
}

TEST_F(PciConfigAccessTest, CapabilityListsWalkToTheEnd)
{
    std::vector<uint8_t> ids;
    // The byte after each capability ID is the offset of the next one, and 0 ends the list: 0x40,
    // 0x50, 0x70, 0.
    for (uint8_t at = uint8_t(cfg(pci::CAPABILITIES_POINTER, 1)); at != 0; at = uint8_t(cfg(at + 1, 1)))
        ids.push_back(uint8_t(cfg(at, 1)));
    EXPECT_EQ(ids, (std::vector<uint8_t>{pci::CAP_ID_PM, pci::CAP_ID_MSI, pci::CAP_ID_PCIE}));
    EXPECT_TRUE(cfg(pci::STATUS, 2) & pci::STATUS_CAPABILITY_LIST);

    std::vector<uint16_t> ext;
    // Here the link is the top 12 bits of the header dword, again with 0 as the end: 0x100, 0x110,
    // 0.
    for (uint16_t at = pci::EXT_CAP_START; at != 0; at = uint16_t(cfg(at) >> 20))
        ext.push_back(uint16_t(cfg(at) & 0xFFFF));
    EXPECT_EQ(ext, (std::vector<uint16_t>{pci::EXT_CAP_ID_L1SS, pci::EXT_CAP_ID_LTR}));
}

TEST_F(PciConfigAccessTest, WriteMasksAndWriteOneToClear)
{
    struct Case { uint16_t offset; unsigned size; uint32_t write; uint32_t expected; };
    const Case cases[] = {
        {0x00, 4, 0x12345678, uint32_t(PciTestDevice::DEVICE) << 16 | PciTestDevice::VENDOR},   // read-only IDs
        {PciTestDevice::LTR + pci::LTR_MAX_SNOOP, 2, 0xFFFF, 0x1FFF},
        {PciTestDevice::L1SS + pci::L1SS_CONTROL1, 4, 0xFFFFFFFF, 0xE3FFFF0F},
        {PciTestDevice::L1SS + pci::L1SS_CAPS, 4, 0, 0x1F},
        {PciTestDevice::PCIE + pci::PCIE_LINK_CONTROL, 2, 0xFFFF, 0x0FCB},
        {PciTestDevice::MSI + pci::MSI_ADDRESS, 4, 0xFEE00003, 0xFEE00000},
    };
    // Bits that can't be written keep their own value. 0xFEE00003 loses its low two bits in the
    // MSI address, and writing 0 to L1SS_CAPS leaves the 0x1F set by the device's constructor.
    for (const Case& c : cases) {
        set_cfg(c.offset, c.size, c.write);
        EXPECT_EQ(cfg(c.offset, c.size), c.expected) << std::hex << c.offset;
    }
    // Status: the error bits clear when one is written, other bits stay.
    device->config().store(pci::STATUS, 2, cfg(pci::STATUS, 2) | 0x8000 | 0x0100);
    // Bit 15 goes because a one is written to it. Bit 8 was set too but gets a zero and stays, as
    // does the capability list bit 0x10, which leaves 0x0110.
    set_cfg(pci::STATUS, 2, 0x8000);
    EXPECT_EQ(cfg(pci::STATUS, 2) & 0x8110, 0x0110u);
}

TEST_F(PciConfigAccessTest, ModelSeesVendorDwordReads)
{
    // BAR offset 0x10 is main_reg, which on_config_read puts in place of the stored dword.
    reg_write(0x10, 0xCAFE0001);
    EXPECT_EQ(cfg(PciTestDevice::VENDOR_DWORD), 0xCAFE0001u);
    EXPECT_EQ(machine->mmio_read(machine->ecam_address(BUS, 0, 0) + PciTestDevice::VENDOR_DWORD, 4), 0xCAFE0001u);
}

} // namespace
} // namespace hwsim::test
