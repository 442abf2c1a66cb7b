// The root port above the reader: its type-1 header and the PCI Express
// control registers that keep what a driver writes.
#include "pci_fixture.h"

namespace hwsim::test {
namespace {

// Reads and writes the root port's own configuration space at 00:1c.0, on bus 0, while the
// inherited cfg helper still addresses the reader on bus 1. The tests check the identity and
// capability fields a bridge shows, then which written bits read back, and then the record the
// port keeps of those writes. That record takes its times from the fixture's scheduler, so a test
// moves the clock before each write it wants to tell apart.
class RootPortTest : public PciMachineTest {
protected:
    uint32_t port_cfg(uint16_t offset, unsigned size) { return machine->config_read(0, 0x1C, 0, offset, size); }
    void set_port_cfg(uint16_t offset, unsigned size, uint32_t value) { machine->config_write(0, 0x1C, 0, offset, size, value); }
};

TEST_F(RootPortTest, HeaderDescribesABridgeToTheReadersBus)
{
    EXPECT_EQ(port_cfg(pci::VENDOR_ID, 2), ROOT_PORT_VENDOR_ID);
    // The dword at 0x08 holds the revision in its low byte and the class code above it, so the
    // shift leaves base class and subclass.
    EXPECT_EQ(port_cfg(0x08, 4) >> 16, 0x0604u);                      // base class 6, subclass 4
    EXPECT_EQ(port_cfg(pci::HEADER_TYPE, 1), pci::HEADER_TYPE_BRIDGE);
    // The mask drops the top byte, which is not a bus number.
    EXPECT_EQ(port_cfg(0x18, 4) & 0xFFFFFF, 0x010100u);               // primary 0, secondary 1, subordinate 1
    EXPECT_EQ(port_cfg(pci::CAPABILITIES_POINTER, 1), ROOT_PORT_PCIE_CAP);
    EXPECT_EQ(port_cfg(ROOT_PORT_PCIE_CAP, 1), pci::CAP_ID_PCIE);
    // Bits 7:4 of this register hold the device or port type.
    EXPECT_EQ((port_cfg(ROOT_PORT_PCIE_CAP + pci::PCIE_CAPS, 2) >> 4) & 0xF, unsigned(pci::PcieType::RootPort));
    EXPECT_EQ(port_cfg(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CAPS, 4) >> 24, 1u) << "port number";
    EXPECT_TRUE(port_cfg(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_STATUS, 2) & pci::LINK_STATUS_DLL_ACTIVE);
}

TEST_F(RootPortTest, ControlRegistersKeepWhatIsWritten)
{
    struct Case { uint16_t offset; unsigned size; uint32_t write; uint32_t expected; };
    const uint16_t cap = ROOT_PORT_PCIE_CAP;
    const Case cases[] = {
        {uint16_t(cap + pci::PCIE_LINK_CONTROL), 1, 0x43, 0x43},       // ASPM L0s+L1, common clock
        {uint16_t(cap + pci::PCIE_LINK_CONTROL), 2, 0x0123, 0x0103},   // Retrain Link reads 0
        {uint16_t(cap + pci::PCIE_DEVICE_CONTROL), 2, 0xFFFF, 0x7FFF},
        {uint16_t(cap + pci::PCIE_LINK_CONTROL2), 2, 0x0003, 0x0003},
        {uint16_t(cap + pci::PCIE_DEVICE_CONTROL2), 2, 0x0400, 0x0400},  // LTR enable
        {pci::SECONDARY_BUS, 1, 0x05, 0x05},
        {pci::SUBORDINATE_BUS, 1, 0x07, 0x07},
    };
    // The rows act on one port in turn. The second Link Control row replaces the 0x43 of the
    // first: 0x0123 without bit 5 (0x20) reads 0x0103, which is also what link_control() returns
    // below.
    for (const Case& c : cases) {
        set_port_cfg(c.offset, c.size, c.write);
        EXPECT_EQ(port_cfg(c.offset, c.size), c.expected) << std::hex << c.offset;
    }
    EXPECT_EQ(port->link_control(), 0x0103);
    EXPECT_EQ(port->device_control(), 0x7FFF);
    EXPECT_EQ(port->link_control2(), 0x0003);
    EXPECT_EQ(port->secondary_bus(), 5);
    // Bus numbers are recorded only: the reader stays where firmware put it.
    EXPECT_EQ(cfg(pci::VENDOR_ID, 2), PciTestDevice::VENDOR);
}

TEST_F(RootPortTest, WritesAreJournalledWithTheirTime)
{
    scheduler.advance_to(1500);
    set_port_cfg(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL, 2, 0x0002);
    scheduler.advance_to(2500);
    set_port_cfg(ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL, 1, 0x00);
    const auto& writes = port->config_writes();
    // Exactly two entries also means that building the fixture left none in the record.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].time, 1500u);
    EXPECT_EQ(writes[0].offset, ROOT_PORT_PCIE_CAP + pci::PCIE_LINK_CONTROL);
    EXPECT_EQ(writes[0].value, 0x0002u);
    EXPECT_EQ(writes[1].time, 2500u);
    EXPECT_EQ(writes[1].size, 1);
}

} // namespace
} // namespace hwsim::test
