#include "kc_fixture.h"

namespace kctest {
namespace {

using KcBatch = KcTest;

// Rule: the value of read entry n lands at command-buffer byte n + 1; byte 0 is untouched.
TEST_F(KcBatch, ReadBackBytesLandFromByteOne)
{
    chip.regs().poke(0xFD52, 0x11);
    chip.regs().poke(0xFD5C, 0x22);
    send({rd(0xFD52), wr(0xFD55, 0xFF, 0x33), rd(0xFD5C), rd(0xFD55)});
    EXPECT_EQ(bipr() & irq::kDone, 0u) << "a batch takes time";
    sched.run_all();
    EXPECT_EQ(at(cmdbuf)[0], 0x00) << "byte 0 keeps the first word's low byte";
    EXPECT_EQ(at(cmdbuf)[1], 0x11);
    EXPECT_EQ(at(cmdbuf)[2], 0x22);
    EXPECT_EQ(at(cmdbuf)[3], 0x33);
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
}

TEST_F(KcBatch, FullBatchOf256ReadsPlacesEveryByte)
{
    std::vector<uint32_t> words;
    for (unsigned n = 0; n < 256; n++) {
        chip.regs().poke(uint16_t(0xFA00 + n), uint8_t(n ^ 0xA5));
        words.push_back(rd(uint16_t(0xFA00 + n)));
    }
    send(words);
    sched.run_all();
    for (unsigned n = 0; n < 256; n++)
        ASSERT_EQ(at(cmdbuf)[1 + n], uint8_t(n ^ 0xA5)) << n;
}

// Rule: a check that does not hold fails the batch at once when nothing runs
// that could still change the register.
TEST_F(KcBatch, CheckEntries)
{
    struct Case {
        uint8_t reg, mask, value;
        uint32_t expect;
    };
    chip.regs().poke(0xFD60, 0x0C);
    for (Case c : {Case{0x0C, 0x0C, 0x0C, irq::kDone}, Case{0x0C, 0x04, 0x04, irq::kDone},
                   Case{0x0C, 0x03, 0x01, irq::kBatchFail}, Case{0x0C, 0xFF, 0x00, irq::kBatchFail}}) {
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        send({ck(0xFD60, c.mask, c.value), wr(0xFD61, 0xFF, 0x77)});
        sched.run_all();
        EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), c.expect) << int(c.mask);
    }
    // The write behind a failed check never ran.
    EXPECT_EQ(chip.regs().peek(0xFD61), 0x77) << "ran only behind the passing checks";
}

// Rule: a check that does not hold waits while the SD engine runs and passes
// when the engine sets the bit.
TEST_F(KcBatch, CheckWaitsForRunningSdTransfer)
{
    power_sd();
    send(sd_cmd_words(13, 0x10000, 0x01, 0x88));
    sched.advance_by(BatchEngine::kFetchDelay + StubCard::kCmdTime / 2);
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), 0u) << "still waiting on SD_TRANSFER";
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
    EXPECT_EQ(chip.regs().peek(0xFDB3) & 0x60, 0x60);
}

TEST_F(KcBatch, InjectedFailAndHang)
{
    chip.set_batch_fault(Chip::BatchFault::fail);
    send({wr(0xFD60, 0xFF, 1)});
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kBatchFail);

    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    chip.set_batch_fault(Chip::BatchFault::hang);
    send({wr(0xFD60, 0xFF, 2)});
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), 0u);
    // The stop ends the hung batch without an interrupt; the next batch runs.
    chip.host_write(host::kCmdCtrl, 4, host::kStop);
    send({wr(0xFD60, 0xFF, 3)});
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
}

TEST_F(KcBatch, CommandBufferOutsideMemoryFails)
{
    chip.host_write(host::kCmdAddr, 4, 0x100);
    chip.host_write(host::kCmdCtrl, 4, 0xC0000004);
    sched.run_all();
    EXPECT_EQ(bipr() & irq::kBatchFail, irq::kBatchFail);
}

} // namespace
} // namespace kctest
