// BAR sizing as the bus driver probes it, and memory dispatch to the model.
#include "pci_fixture.h"

namespace hwsim::test {
namespace {

using PciBarTest = PciMachineTest;

TEST_F(PciBarTest, SizingReadsBackTheAddressMaskAndTypeBits)
{
    struct Case { uint16_t reg; uint32_t probe; };
    const Case cases[] = {
        {0x10, 0xFFFFF000},          // BAR0: 4 KiB, 32-bit
        {0x14, 0x00000000},          // BAR1: not implemented
        {0x18, 0xFFFF0004},          // BAR2: 64 KiB, 64-bit
        {0x1C, 0xFFFFFFFF},          // BAR2's upper half
        {0x20, 0x00000000},
    };
    for (const Case& c : cases) {
        const uint32_t saved = cfg(c.reg);
        set_cfg(c.reg, 4, 0xFFFFFFFF);
        EXPECT_EQ(cfg(c.reg), c.probe) << std::hex << c.reg;
        set_cfg(c.reg, 4, saved);
        EXPECT_EQ(cfg(c.reg), saved);
    }
}

TEST_F(PciBarTest, FirmwareAssignsNaturallyAlignedAddressesInTheWindow)
{
    const MachineConfig& config = machine->config();
    for (unsigned bar : {0u, 2u}) {
        const PhysAddr at = device->bar_address(bar);
        EXPECT_GE(at, config.bar_window_base);
        EXPECT_LT(at, config.bar_window_end);
        EXPECT_EQ(at % device->bar_size(bar), 0u);
    }
    EXPECT_EQ(cfg(pci::COMMAND, 2) & 0x6, 0x6u) << "memory space and bus master enabled";
}

TEST_F(PciBarTest, MemoryReachesTheModelOnlyThroughADecodingBar)
{
    reg_write(0x10, 0x11223344);
    EXPECT_EQ(reg_read(0x10), 0x11223344u);
    EXPECT_EQ(machine->mmio_read(device->bar_address(2) + 0x100, 8), 0x2BA2u);
    EXPECT_EQ(machine->mmio_read(bar0() + 0x10, 1), 0x44u) << "size masks the model's value";

    // Moved BAR: the old address decodes nothing.
    const PhysAddr old = bar0();
    set_cfg(0x10, 4, uint32_t(old + 0x100000));
    EXPECT_EQ(machine->mmio_read(old + 0x10, 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(old + 0x100000 + 0x10, 4), 0x11223344u);

    // Memory Space Enable off: nothing decodes.
    set_cfg(pci::COMMAND, 2, 0);
    EXPECT_EQ(reg_read(0x10), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(0xD0000000, 8), ~uint64_t(0)) << "an address nothing decodes";
}

TEST_F(PciBarTest, AccessStraddlingTheEndOfABarIsNotDecoded)
{
    EXPECT_EQ(machine->mmio_read(bar0() + 4096 - 2, 4), 0xFFFFFFFFu);
    EXPECT_EQ(machine->mmio_read(bar0() + 4096 - 4, 4), 0u);
}

} // namespace
} // namespace hwsim::test
