// How the legacy SD engine ends a card transfer that goes wrong, and what the batch that
// started it sees: a data command whose card does not answer, whose block or response
// arrives with a CRC error, fails the batch; a response CRC error on a command without
// data leaves the batch to the driver's response check.
#include "kc_fixture.h"

namespace kctest {
namespace {

struct error_case {
    const char* name;
    bool silent, response_crc, data_crc;
    uint8_t mode;        // SD_TRANSFER
    uint8_t check;       // SD_TRANSFER bits the batch waits for
    bool batch_fails;
    uint8_t stat1, stat2;
    unsigned blocks_read;
};

const error_case kErrorCases[] = {
    {"CleanRead", false, false, false, 0x8C, 0x40, false, 0x00, 0x00, 1},
    {"DataCrcFailsTheBatch", false, false, true, 0x8C, 0x40, true, 0x40, 0x00, 1},
    {"NoResponseFailsTheBatch", true, false, false, 0x8C, 0x40, true, 0x00, 0x01, 0},
    // The card still sends its block after a response the host could not read.
    {"ResponseCrcStillMovesTheBlock", false, true, false, 0x8C, 0x40, true, 0x80, 0x00, 1},
    {"ResponseCrcWithoutDataLeavesTheBatch", false, true, false, 0x88, 0x60, false, 0x80, 0x00, 0},
};

class KcSdErrors : public KcTest, public ::testing::WithParamInterface<error_case> {};

TEST_P(KcSdErrors, EndOfTheTransferAndTheBatch)
{
    const error_case& c = GetParam();
    power_sd();
    card.silent = c.silent;
    card.response_crc = c.response_crc;
    card.data_crc = c.data_crc;
    std::vector<uint32_t> w = sd_cmd_words(17, 0, 0x01, c.mode, 512, 1);
    w.back() = ck(0xFDB3, c.check, c.check);
    w.insert(w.end() - 2, wr(0xFD5B, 0x01, 0x01)); // ping-pong buffer
    w.push_back(rd(0xFDA3));
    send(w);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), c.batch_fails ? irq::kBatchFail : irq::kDone);
    EXPECT_EQ(chip.regs().peek(0xFDA3) & 0xE0, c.stat1);
    EXPECT_EQ(chip.regs().peek(0xFDA4) & 0x01, c.stat2);
    EXPECT_EQ(card.blocks_read, c.blocks_read);
}

INSTANTIATE_TEST_SUITE_P(Cases, KcSdErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<error_case>& info) { return info.param.name; });

} // namespace
} // namespace kctest
