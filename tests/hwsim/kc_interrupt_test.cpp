#include "kc_fixture.h"

namespace kctest {
namespace {

using KcIrq = KcTest;

TEST_F(KcIrq, LevelFollowsPendingAndEnableMessageOnEdge)
{
    chip.host_write(host::kBier, 4, irq::kDone);
    send({wr(0xFD60, 0xFF, 1)});
    sched.run_all();
    EXPECT_TRUE(irq.level);
    EXPECT_EQ(irq.messages, 1);
    // A second done while still pending is no new edge.
    send({wr(0xFD60, 0xFF, 2)});
    sched.run_all();
    EXPECT_EQ(irq.messages, 1);
    chip.host_write(host::kBipr, 4, irq::kDone); // write one to clear
    EXPECT_FALSE(irq.level);
    EXPECT_EQ(bipr() & irq::kDone, 0u);
}

TEST_F(KcIrq, RewritingEnableRetriggersMessage)
{
    chip.host_write(host::kBier, 4, irq::kDone);
    send({wr(0xFD60, 0xFF, 1)});
    sched.run_all();
    ASSERT_EQ(irq.messages, 1);
    chip.host_write(host::kBier, 4, 0);
    EXPECT_FALSE(irq.level);
    chip.host_write(host::kBier, 4, irq::kDone);
    EXPECT_EQ(irq.messages, 2);
}

TEST_F(KcIrq, PresenceIsLiveAndInsertionLatchesEvent)
{
    EXPECT_EQ(bipr() & irq::kSdPresent, 0u);
    chip.insert_sd(&card);
    EXPECT_EQ(bipr() & (irq::kSdPresent | irq::kSdChange), irq::kSdPresent | irq::kSdChange);
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    EXPECT_EQ(bipr(), irq::kSdPresent) << "writing one never clears the live presence bit";
    chip.remove_sd();
    EXPECT_EQ(bipr(), irq::kSdChange);
}

// A board wired with inverted card-detect and write-protect switches: BIPR shows a card
// and write protection where there are none until 0xFF03 bits 4 and 5 turn the inputs
// round; on a board wired straight the same bits invert what it sees.
TEST_F(KcIrq, InvertedBoardIsTurnedRoundBy0xFF03)
{
    const uint32_t seen = irq::kSdPresent | irq::kWriteProtect;
    chip.set_board_cd_wp_reversed(true);
    EXPECT_EQ(bipr() & seen, irq::kSdPresent) << "an empty slot reads as a card";
    chip.insert_sd(&card);
    EXPECT_EQ(bipr() & seen, irq::kWriteProtect) << "a writable card reads as gone and protected";
    port_write(0xFF03, 0x30, 0x30);
    EXPECT_EQ(bipr() & seen, irq::kSdPresent);
    card.write_protected = true;
    EXPECT_EQ(bipr() & seen, seen);
    port_write(0xFF03, 0x20, 0x00);
    EXPECT_EQ(bipr() & seen, irq::kSdPresent) << "bit 5 turns only the write-protect input";
    chip.remove_sd();
    EXPECT_EQ(bipr() & seen, 0u);
    chip.set_board_cd_wp_reversed(false);
    EXPECT_EQ(bipr() & seen, irq::kSdPresent) << "bit 4 set on a board wired straight";
}

// kc31 sees an over-current only with its slot powered and detection enabled.
TEST_F(KcIrq, OverCurrentLatchesUntilClearPulse)
{
    power_sd();
    port_write(0xFD6A, 0x0C, 0x0C);
    chip.host_write(host::kBier, 4, irq::kOverCurrent);
    chip.inject_over_current();
    EXPECT_TRUE(irq.level);
    EXPECT_EQ(port_read(0xFD6E) & 0x06, 0x06);
    EXPECT_EQ(port_write(0xFD6E, 0xFF, 0x00) & 0x06, 0x06) << "status is read-only";
    EXPECT_EQ(port_write(0xFD6A, 0x03, 0x03) & 0x03, 0x03) << "the clear pulse echoes";
    port_write(0xFD6A, 0x03, 0x00);
    EXPECT_EQ(port_read(0xFD6E), 0);
    EXPECT_FALSE(irq.level);
}

} // namespace
} // namespace kctest
