// Simulated RAM: allocation below a limit, host/physical conversion, and the
// same bytes seen by the processor (memory reads) and by bus-master DMA.
#include "pci_fixture.h"

#include "hwsim/physical_memory.h"

namespace hwsim::test {
namespace {

// Checks a 1 MiB simulated RAM first on its own and then inside a machine. The standalone tests
// each build a HostMemory and call allocate, release, host and phys directly. The machine tests
// take a block from the machine's own RAM and reach it from two sides: mmio_read and mmio_write
// stand for the processor, dma_read and dma_write for the device. Blocks stay taken until
// released, so the order of allocations within a test decides what still fits.
constexpr PhysAddr BASE = 0x10000000;
constexpr size_t SIZE = 1 << 20;

TEST(PhysicalMemory, AllocationsRespectAlignmentAndTheHighestAddress)
{
    HostMemory ram(BASE, SIZE);
    struct Case { size_t len; size_t align; PhysAddr highest; bool ok; };
    const Case cases[] = {
        {100, 0, 0xFFFFFFFF, true},
        {4096, 4096, 0xFFFFFFFF, true},
        {8192, 65536, 0xFFFFFFFF, true},
        {4096, 4096, BASE + 0x1FFFF, true},           // still fits below the limit
        {SIZE, 4096, 0xFFFFFFFF, false},              // no room left for the whole RAM
        {4096, 4096, BASE + 0x0FFF, false},           // the only range that low is taken
        {16, 3, 0xFFFFFFFF, false},                   // alignment not a power of two
        {0, 16, 0xFFFFFFFF, false},
    };
    // All rows draw on the same RAM and nothing is released, so their order matters. With highest
    // at BASE + 0x0FFF a 4096-byte block could start only at BASE, because a page any higher ends
    // past the limit.
    for (const Case& c : cases) {
        PhysAddr pa = 0;
        EXPECT_EQ(ram.allocate(c.len, c.align, c.highest, &pa), c.ok) << c.len << " " << c.align;
        if (!c.ok)
            continue;
        // An alignment of 0 asks for none; taking 1 instead avoids a division by zero.
        EXPECT_EQ(pa % (c.align ? c.align : 1), 0u);
        // highest is the last address the block may touch, not one past it, hence the - 1.
        EXPECT_LE(pa + c.len - 1, c.highest);
        EXPECT_GE(pa, BASE);
        EXPECT_LE(pa + c.len, BASE + SIZE);
    }
}

TEST(PhysicalMemory, ReleaseMakesRoomAgainAndRejectsStrayAddresses)
{
    HostMemory ram(BASE, SIZE);
    PhysAddr a = 0, b = 0;
    ASSERT_TRUE(ram.allocate(SIZE, 4096, 0xFFFFFFFF, &a));
    EXPECT_FALSE(ram.allocate(16, 16, 0xFFFFFFFF, &b));
    EXPECT_EQ(ram.allocated_bytes(), SIZE);
    ram.release(a);
    EXPECT_EQ(ram.allocated_bytes(), 0u);
    EXPECT_TRUE(ram.allocate(16, 16, 0xFFFFFFFF, &b));
    // release takes the start of a live block only. b + 16 is the first byte after the 16-byte
    // block, and b itself is refused once it has been released.
    EXPECT_THROW(ram.release(b + 16), std::invalid_argument);
    ram.release(b);
    EXPECT_THROW(ram.release(b), std::invalid_argument);
}

TEST(PhysicalMemory, HostAndPhysicalAddressesConvert)
{
    HostMemory ram(BASE, SIZE);
    uint8_t* p = ram.host(BASE + 0x1234, 16);
    ASSERT_NE(p, nullptr);
    PhysAddr pa = 0;
    ASSERT_TRUE(ram.phys(p, &pa));
    EXPECT_EQ(pa, BASE + 0x1234);
    // The last 16 bytes still convert, and their end lies exactly SIZE after the start of the host
    // buffer. Starting one byte later, at SIZE - 15, runs one byte over and gives null.
    EXPECT_EQ(ram.host(BASE + SIZE - 16, 16) + 16, ram.host(BASE, 1) + SIZE);
    EXPECT_EQ(ram.host(BASE + SIZE - 15, 16), nullptr);
    EXPECT_EQ(ram.host(BASE - 1, 1), nullptr);
    uint8_t outside = 0;
    EXPECT_FALSE(ram.phys(&outside, &pa));
    // 0xFFF00000 plus 2 MiB is 0x100100000, which is past 4 GiB.
    EXPECT_THROW(HostMemory(0xFFF00000, 2 << 20), std::invalid_argument) << "must end below 4 GiB";
}

using MachineMemoryTest = PciMachineTest;

TEST_F(MachineMemoryTest, ProcessorAndDeviceSeeTheSameRam)
{
    PhysAddr pa = 0;
    ASSERT_TRUE(machine->memory().allocate(64, 64, 0xFFFFFFFF, &pa));
    // The value is stored low byte first, so the device finds 1 at pa and 8 at pa + 7.
    machine->mmio_write(pa, 8, 0x0807060504030201ull);
    uint8_t bytes[8] = {};
    ASSERT_TRUE(device->dma_read(pa, bytes, sizeof(bytes)));
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[7], 8);

    const uint8_t reply[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    ASSERT_TRUE(device->dma_write(pa + 8, reply, sizeof(reply)));
    EXPECT_EQ(machine->mmio_read(pa + 8, 4), 0xDDCCBBAAu);
    EXPECT_EQ(machine->memory().host(pa, 16)[9], 0xBB);
}

TEST_F(MachineMemoryTest, DmaNeedsBusMasterAndRam)
{
    PhysAddr pa = 0;
    ASSERT_TRUE(machine->memory().allocate(64, 64, 0xFFFFFFFF, &pa));
    uint8_t bytes[16] = {};
    const PhysAddr ram_end = machine->config().ram_base + machine->config().ram_size;
    // Only the first 8 of the 16 bytes lie in RAM; the transfer is refused as a whole.
    EXPECT_FALSE(device->dma_read(ram_end - 8, bytes, sizeof(bytes))) << "runs past the end of RAM";
    EXPECT_FALSE(device->dma_write(bar0(), bytes, sizeof(bytes))) << "not RAM";
    // Leaves out the bus master bit. pa is a valid block, so the refusal that follows comes from
    // that bit alone.
    set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE);
    EXPECT_FALSE(device->dma_read(pa, bytes, sizeof(bytes)));
}

} // namespace
} // namespace hwsim::test
