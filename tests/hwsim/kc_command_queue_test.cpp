// The ADMA3 chips' command-queue hardware: status descriptors that repeat
// CMD13, and the parallel new-task list behind host registers 0x20/0x24.
#include "hwsim/kc/task_engine.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

class KcQueue : public KcTest {
protected:
    KcQueue() : KcTest(ChipId::kc53) {}
    const PhysAddr area = cmdbuf + kDescAreaOffset;

    std::vector<uint8_t> thirteens() const
    {
        std::vector<uint8_t> v;
        for (const auto& c : card.commands)
            if (c.first == 13)
                v.push_back(c.first);
        return v;
    }
    void put_be32(PhysAddr pa, uint32_t v)
    {
        for (unsigned i = 0; i < 4; i++)
            at(pa + i)[0] = uint8_t(v >> (24 - 8 * i));
    }
};

// Byte 20 of a CMD13 descriptor: 0x20 sends it once, 0x30 repeats it until
// the card is ready for data, 0x38 until the task-status answer names a task.
TEST_F(KcQueue, StatusDescriptorRepeatsUntilItsCondition)
{
    struct Case {
        uint8_t byte20;
        uint32_t arg;
        unsigned task_polls, busy_polls;
        size_t cmd13s;
        uint32_t answer; // 0xFDAA..0xFDAD after the chain
    };
    const Case cases[] = {
        {0x20, 0x00010000, 0, 3, 1, 0x00000800},
        {0x30, 0x00010000, 0, 3, 4, 0x00000900},
        {0x38, 0x00018000, 5, 0, 6, 0x00000024},
    };
    power_chip_slot();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte20));
        card.commands.clear();
        card.task_polls = c.task_polls;
        card.busy_polls = c.busy_polls;
        card.task_status = 0x24;
        const PhysAddr d = area + kAdma3CmdOffset;
        put32(area, kAdma3Last);
        put32(area + 4, uint32_t(d));
        const uint8_t desc[24] = {0, 0, 0, 0, 0, 0x02, 0, 0, 0x40 | 13, 0x01, 0, 0,
                                  uint8_t(c.arg >> 24), uint8_t(c.arg >> 16), uint8_t(c.arg >> 8), uint8_t(c.arg),
                                  0, 0, 0, 0, c.byte20, 0x01, 0x88, 0};
        std::copy(desc, desc + 24, at(d, 24));
        chip.host_write(host::kDataAddr, 4, area);
        chip.host_write(host::kDataCtrl, 4, 0x8C000000);
        sched.run_all();
        EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError | irq::kBatchFail), irq::kDone);
        EXPECT_EQ(thirteens().size(), c.cmd13s);
        uint32_t answer = 0;
        for (unsigned i = 0; i < 4; i++)
            answer = answer << 8 | port_read(uint16_t(0xFDAA + i));
        EXPECT_EQ(answer, c.answer);
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    }
}

// The data engine's stop ends a status descriptor that would repeat for ever.
TEST_F(KcQueue, StopEndsARepeatingDescriptor)
{
    power_chip_slot();
    card.task_polls = 1000000;
    const PhysAddr d = area + kAdma3CmdOffset;
    put32(area, kAdma3Last);
    put32(area + 4, uint32_t(d));
    const uint8_t desc[24] = {0, 0, 0, 0, 0, 0x02, 0, 0, 0x40 | 13, 0x01, 0, 0, 0, 1, 0x80, 0,
                              0, 0, 0, 0, 0x38, 0x01, 0x88, 0};
    std::copy(desc, desc + 24, at(d, 24));
    chip.host_write(host::kDataAddr, 4, area);
    chip.host_write(host::kDataCtrl, 4, 0x8C000000);
    sched.advance_by(2000000);
    EXPECT_GT(thirteens().size(), 10u);
    chip.host_write(host::kDataCtrl, 4, host::kStop);
    const size_t sent = thirteens().size();
    EXPECT_TRUE(sched.run_all());
    EXPECT_EQ(thirteens().size(), sent);
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), 0u);
}

// Host 0x24 = 0x80010000 | 2: the two list entries become CMD44/CMD45 pairs
// (arguments most significant byte first), then CMD13 polls until a task is
// ready; bit 31 reads set meanwhile. The ready bits and the announced ids land
// in 0xFDC6..C9 and 0xFDC2..C5, which are cleared by writing ones.
TEST_F(KcQueue, ParallelTaskListAnnouncesTasksAndPollsForReadiness)
{
    power_chip_slot();
    port_write(0xFEC9, 0xFF, 0x07);
    port_write(0xFECA, 0xFF, 0x00);
    const PhysAddr list = area + kAdma3TaskOffset;
    const uint32_t args[2][2] = {{0x40050008, 0x00001000}, {0x000A0010, 0x00002000}};
    for (unsigned i = 0; i < 2; i++) {
        put_be32(list + 8 * i, args[i][0]);
        put_be32(list + 8 * i + 4, args[i][1]);
    }
    card.task_polls = 2;
    card.task_status = 1u << 5 | 1u << 10;
    chip.host_write(host::kTaskList, 4, uint32_t(list));
    chip.host_write(host::kTaskCtrl, 4, 0x80010002);
    EXPECT_TRUE(chip.host_read(host::kTaskCtrl) & TaskEngine::kStart);
    sched.run_all();
    EXPECT_FALSE(chip.host_read(host::kTaskCtrl) & TaskEngine::kStart);
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {44, args[0][0]}, {45, args[0][1]}, {44, args[1][0]}, {45, args[1][1]},
        {13, 0x00078000}, {13, 0x00078000}, {13, 0x00078000}};
    EXPECT_EQ(card.commands, expected);
    const uint8_t status[4] = {port_read(0xFDC6), port_read(0xFDC7), port_read(0xFDC8), port_read(0xFDC9)};
    EXPECT_EQ(status[2], 0x04);
    EXPECT_EQ(status[3], 0x20);
    EXPECT_EQ(port_read(0xFDC5), 0x20) << "task 5 announced";
    EXPECT_EQ(port_read(0xFDC4), 0x04) << "task 10 announced";
    for (uint16_t a = 0xFDC6; a <= 0xFDC9; a++)
        port_write(a, 0xFF, 0xFF);
    EXPECT_EQ(port_read(0xFDC8) | port_read(0xFDC9), 0) << "re-armed";
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), 0u) << "the parallel hardware raises no interrupt";
}

// Bit 31 is an enable, not a trigger: the hardware CMD13 is asked by writing back what
// 0x24 reads with bit 17 added, bit 31 included while the list runs. That write sends
// its one CMD13 and leaves the running list alone: each task is announced once.
TEST_F(KcQueue, RewritingTheEnableWhileTheListRunsDoesNotRestartIt)
{
    power_chip_slot();
    const PhysAddr list = area + kAdma3TaskOffset;
    const uint32_t args[2][2] = {{0x40050008, 0x00001000}, {0x000A0010, 0x00002000}};
    for (unsigned i = 0; i < 2; i++) {
        put_be32(list + 8 * i, args[i][0]);
        put_be32(list + 8 * i + 4, args[i][1]);
    }
    card.task_status = 1u << 5;
    chip.host_write(host::kTaskList, 4, uint32_t(list));
    chip.host_write(host::kTaskCtrl, 4, 0x80000002);
    ASSERT_EQ(card.commands.size(), 1u) << "the first CMD44 is on its way";
    chip.host_write(host::kTaskCtrl, 4, chip.host_read(host::kTaskCtrl) | 0x00020000);
    sched.run_all();
    std::vector<std::pair<uint8_t, uint32_t>> announced;
    for (const auto& c : card.commands)
        if (c.first != 13)
            announced.push_back(c);
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {44, args[0][0]}, {45, args[0][1]}, {44, args[1][0]}, {45, args[1][1]}};
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(port_read(0xFEC3) & 0x80, 0) << "no command of the list failed";
    // Idle again, the same write starts the list anew.
    card.commands.clear();
    chip.host_write(host::kTaskCtrl, 4, 0x80000001);
    sched.run_all();
    ASSERT_GE(card.commands.size(), 2u);
    EXPECT_EQ(card.commands[0], std::make_pair(uint8_t(44), args[0][0]));
}

TEST_F(KcQueue, ParallelTaskListStopsWhenTheCardCannotAnswer)
{
    power_chip_slot();
    const PhysAddr list = area + kAdma3TaskOffset;
    put_be32(list, 0x40050008);
    chip.host_write(host::kTaskList, 4, uint32_t(list));
    port_write(0xFD55, 0x04, 0x00); // output disabled: the card never sees a command
    chip.host_write(host::kTaskCtrl, 4, 0x80000001);
    sched.run_all();
    EXPECT_FALSE(chip.host_read(host::kTaskCtrl) & TaskEngine::kStart);
    EXPECT_TRUE(card.commands.empty());
    EXPECT_EQ(port_read(0xFEC3) & 0x80, 0x80);
}

} // namespace
} // namespace kctest
