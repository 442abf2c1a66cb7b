#include "kc_fixture.h"

namespace kctest {
namespace {

using KcPort = KcTest;

TEST_F(KcPort, MaskedWriteReadsBackWholeRegister)
{
    chip.regs().poke(0xFE60, 0x80);
    // The read-back is the register after the masked write, bits outside the mask included.
    EXPECT_EQ(port_write(0xFE60, 0x03, 0x01), 0x81);
    EXPECT_EQ(port_read(0xFE60), 0x81);
    // The port carries 14 address bits: 0x3E60 is the same register.
    EXPECT_EQ(port_read(0x3E60), 0x81);
}

TEST_F(KcPort, BusyBitEchoesThenClearsAfterSettableReads)
{
    struct Case {
        unsigned reads;
    };
    for (Case c : {Case{0}, Case{1}, Case{3}}) {
        chip.regs().set_busy_reads(0xFE3B, c.reads);
        // Echo: the write's read-back shows the busy bit.
        EXPECT_EQ(port_write(0xFE3B, 0xFF, 0x80) & 0x80, c.reads ? 0x80 : 0x00) << c.reads;
        unsigned busy = 0;
        while ((port_read(0xFE3B) & 0x80) && busy < 10)
            busy++;
        EXPECT_EQ(busy, c.reads);
    }
}

TEST_F(KcPort, InjectedBusyBitNeverClears)
{
    chip.regs().set_busy_reads(0xFE3C, RegisterFile::kNeverClears);
    port_write(0xFE3C, 0xFF, 0x80);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(port_read(0xFE3C) & 0x80, 0x80);
}

TEST_F(KcPort, StuckPortNeverClearsBit31)
{
    chip.set_port_stuck(true);
    chip.host_write(host::kPort, 4, 0x80000000u | 0x3D50u << 16);
    EXPECT_NE(chip.host_read(host::kPort) & 0x80000000u, 0u);
}

// A stalled register keeps the port busy for its reads only: a write to it and a read of
// another register complete.
TEST_F(KcPort, StalledRegisterReadNeverCompletesOthersAnswer)
{
    chip.set_port_read_stall(0xFE3D);
    EXPECT_EQ(port_write(0xFE3D, 0xFF, 0x12), 0x12);
    chip.host_write(host::kPort, 4, 0x80000000u | 0x3E3Du << 16);
    for (int i = 0; i < 100; i++)
        ASSERT_NE(chip.host_read(host::kPort) & 0x80000000u, 0u);
    port_write(0xFE3E, 0xFF, 0x34);
    EXPECT_EQ(port_read(0xFE3E), 0x34);
    chip.set_port_read_stall(0);
    EXPECT_EQ(port_read(0xFE3D), 0x12);
}

TEST_F(KcPort, JournalStampsEveryAccess)
{
    sched.advance_to(5000);
    port_write(0xFD52, 0x0F, 0x04);
    const auto& e = chip.journal().entries();
    auto it = std::find_if(e.begin(), e.end(), [](const JournalEntry& j) { return j.access == Access::port_write; });
    ASSERT_NE(it, e.end());
    EXPECT_EQ(it->addr, 0xFD52u);
    EXPECT_EQ(it->value, 0x04u);
    EXPECT_EQ(it->time, 5000u);
}

TEST_F(KcPort, RemovedReaderReadsAllOnes)
{
    chip.remove_reader();
    for (uint32_t off = 0; off < host::kWindowSize; off += 4)
        EXPECT_EQ(chip.host_read(off), 0xFFFFFFFFu) << off;
    EXPECT_EQ(chip.host_read(0x1F, 1), 0xFFu);
}

TEST_F(KcPort, HostWindowDwordsReadWithoutSideEffects)
{
    chip.host_write(host::kCmdAddr, 4, 0x12345678);
    chip.host_write(host::kTaskList, 4, 0x1000);
    chip.host_write(0x1F, 1, 0xFF); // analyser trigger byte
    EXPECT_EQ(chip.host_read(host::kCmdAddr), 0x12345678u);
    EXPECT_EQ(chip.host_read(host::kTaskList), 0x1000u);
    EXPECT_EQ(chip.host_read(host::kMisc), 0xFF000000u);
    EXPECT_EQ(chip.host_read(host::kMisc) & 0x10, 0u) << "bit 4 clear: not an FPGA board";
}

} // namespace
} // namespace kctest
