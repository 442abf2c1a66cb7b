// SD CMD6 switch function and MMC CMD6 SWITCH, EXT_CSD and the bus test.
#include "card_host.h"

namespace cardtest {
namespace {

// The 64-byte status block has to be read before the mode is checked, because a switch takes
// effect only after that block.
std::vector<uint8_t> switch_status(Host& h, uint32_t arg)
{
    h.r1(6, arg);
    return h.read(64);
}

// The low half of byte 16 holds the function selected in group 1; 0xF means the request was
// refused.
unsigned group1_result(const std::vector<uint8_t>& s) { return s[16] & 0x0Fu; }

// Bit 31 of arg separates a switch from a query, and the lowest hex digit picks the group 1
// function; an F digit leaves its group alone. 0x80FFFFF2 therefore switches group 1 to function
// 2.
struct SwitchCase {
    const char* what;
    uint32_t arg;
    unsigned result;
    Timing mode_after;
};

class SdSwitch : public ::testing::TestWithParam<SwitchCase> {};

// uhs-sdr50 at 1.8 V: SDR12, SDR25 and SDR50 offered; group 1 function 1 busy.
TEST_P(SdSwitch, AnswerAndMode)
{
    CardProfile p = profile("uhs-sdr50");
    // Bit 1 stands for function 1. The cases show that busy blocks only the switch: a query still
    // answers 1, while the switch answers 0xF and the mode stays Sdr12.
    p.switch_status[29] = 0x02; // group 1 function 1 busy
    Host h(p);
    h.identify_sd();
    const SwitchCase& c = GetParam();
    const auto s = switch_status(h, c.arg);
    EXPECT_EQ(group1_result(s), c.result) << c.what;
    EXPECT_EQ(h.card->mode(), c.mode_after) << c.what;
    EXPECT_EQ(s[17], 1);
    // Bytes 12 and 13 are the group 1 support bits, high byte first. 0x0007 offers functions 0, 1
    // and 2, which is why function 3 is answered with 0xF.
    EXPECT_EQ(unsigned(s[12] << 8 | s[13]), 0x0007u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdSwitch,
    ::testing::Values(SwitchCase{"query SDR50", 0x00FFFFF2, 2, Timing::Sdr12},
                      SwitchCase{"switch SDR50", 0x80FFFFF2, 2, Timing::Sdr50},
                      SwitchCase{"query unsupported SDR104", 0x00FFFFF3, 0xF, Timing::Sdr12},
                      SwitchCase{"switch unsupported SDR104", 0x80FFFFF3, 0xF, Timing::Sdr12},
                      SwitchCase{"query busy SDR25", 0x00FFFFF1, 1, Timing::Sdr12},
                      SwitchCase{"switch busy SDR25", 0x80FFFFF1, 0xF, Timing::Sdr12}));

// The status block of a switch still goes out in the old mode; the new one starts after it.
TEST(SdSwitchFunction, NewModeStartsAfterTheStatusBlock)
{
    Host h("uhs-ddr50");
    h.identify_sd();
    h.four_bit();
    h.r1(6, 0x80FFFFF4);
    EXPECT_EQ(h.card->mode(), Timing::Sdr12);
    h.read(64); // legacy SDR timing on the host: the block arrives clean
    EXPECT_EQ(h.card->mode(), Timing::Ddr50);
}

TEST(SdSwitchFunction, UhsModesHiddenAt33V)
{
    Host h("uhs-sdr104");
    h.identify_sd(false);
    const auto s = switch_status(h, 0x80FFFFF3);
    // Only functions 0 and 1 are offered without 1.8 V signalling, so the request for function 3
    // fails.
    EXPECT_EQ(s[13], 0x03);
    EXPECT_EQ(group1_result(s), 0xFu);
    EXPECT_EQ(h.card->mode(), Timing::DefaultSpeed);
}

TEST(SdSwitchFunction, InvalidGroupRefusesWholeSwitch)
{
    Host h("uhs-sdr104");
    h.identify_sd();
    // Group 1 asks for function 3 here, but the 9 in another group spoils the whole argument, so
    // group 1 is answered with 0xF too.
    const auto s = switch_status(h, 0x80FF9FF3); // group 3 function 9 does not exist
    EXPECT_EQ(group1_result(s), 0xFu);
    EXPECT_EQ(h.card->mode(), Timing::Sdr12);
}

TEST(SdSwitchFunction, CardWithoutClass10RefusesCmd6)
{
    Host h("sdsc-v1");
    h.identify_sd();
    EXPECT_EQ(h.cmd(6, 0x00FFFFF1).status, CommandStatus::Timeout);
}

TEST(SdStatus, ReportsBusWidthAndScr)
{
    Host h("sdxc");
    h.identify_sd();
    h.four_bit();
    h.acmd(13, 0);
    // The top two bits of the first byte give the bus width; binary 10 means four lines.
    EXPECT_EQ(h.read(64)[0] >> 6, 2);
    h.acmd(51, 0);
    EXPECT_EQ(h.read(8), std::vector<uint8_t>(h.card->profile().scr.begin(), h.card->profile().scr.end()));
}

TEST(MmcSwitch, ExtCsdReflectsSwitches)
{
    Host h("emmc51");
    h.identify_mmc();
    h.r1(8, 0);
    const auto ext = h.read(512);
    // The count is in 512-byte sectors, of which 1 << 21 make 1 GiB, so the card reports 16 GiB.
    EXPECT_EQ(get_le32(&ext[ext_csd::kSecCount]), 16u << 21);
    EXPECT_EQ(ext[ext_csd::kHsTiming], 0);

    // The argument packs access mode 3 (write byte), EXT_CSD index 0xB9 (185, HS_TIMING) and value
    // 1. The full result is kept because the busy time is checked as well.
    const CommandResult r = h.cmd(6, 0x03B90100);
    EXPECT_FALSE(r.word() & status::kSwitchError);
    EXPECT_EQ(r.busy_time, h.card->profile().switch_busy);
    EXPECT_EQ(h.card->state(), CardState::Prg);
    // The card is still programming after the response, so the mode and a freshly read EXT_CSD are
    // checked only once it is idle.
    h.wait_idle();
    EXPECT_EQ(h.card->mode(), Timing::HighSpeed);
    h.r1(8, 0);
    EXPECT_EQ(h.read(512)[ext_csd::kHsTiming], 1);
}

struct MmcSwitchCase {
    const char* what;
    const char* card;
    uint32_t arg;
    bool error;
};

class MmcSwitchError : public ::testing::TestWithParam<MmcSwitchCase> {};

// The error bit must show both in the switch's own response and in the status read after the busy
// time; for accepted switches it must be clear in both.
TEST_P(MmcSwitchError, ReportedInResponseAndNextStatus)
{
    const MmcSwitchCase& c = GetParam();
    Host h(c.card);
    h.identify_mmc();
    EXPECT_EQ(bool(h.r1(6, c.arg) & status::kSwitchError), c.error) << c.what;
    h.wait_idle();
    EXPECT_EQ(bool(h.status() & status::kSwitchError), c.error) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MmcSwitchError,
    ::testing::Values(MmcSwitchCase{"HS200 at 3.3 V", "emmc51", 0x03B90200, true},
                      MmcSwitchCase{"HS200 without support", "emmc4", 0x03B90200, true},
                      MmcSwitchCase{"8-bit DDR", "emmc4", 0x03B70600, false},
                      MmcSwitchCase{"bus width 3", "emmc4", 0x03B70300, true},
                      MmcSwitchCase{"read-only byte", "emmc4", 0x03C40100, true},
                      MmcSwitchCase{"cache on a card without one", "emmc4", 0x03210100, true},
                      MmcSwitchCase{"command queue", "emmc51", 0x030F0100, false},
                      MmcSwitchCase{"command queue unsupported", "emmc4", 0x030F0100, true}));

TEST(MmcSwitch, Hs200AfterOneEightVoltsAndTuning)
{
    Host h("emmc51");
    // The order matters: signalling is set before identification, and the 8-bit width is switched
    // on the card and then set on the bus before HS200 is requested. The HS200 timing, clock and
    // phases follow only after the card has entered the mode.
    h.card->set_signalling(Voltage::V1_8);
    h.identify_mmc();
    h.r1(6, 0x03B70200);
    h.wait_idle();
    h.card->set_bus_width(8);
    EXPECT_FALSE(h.r1(6, 0x03B90200) & status::kSwitchError);
    h.wait_idle();
    EXPECT_EQ(h.card->mode(), Timing::Hs200);
    h.card->set_timing(Timing::Hs200);
    h.card->set_clock(200'000'000);
    h.card->set_sample_phase(0);  // inside the wrapping window 28..4
    h.card->set_drive_phase(10);
    h.r1(21, 0);
    // The tuning block is 128 bytes on an 8-bit bus.
    h.read(128);
}

TEST(MmcSwitch, Cmd6OnMmc3IsIllegal)
{
    Host h("mmc3");
    h.identify_mmc();
    EXPECT_EQ(h.cmd(6, 0x03B90100).status, CommandStatus::Timeout);
    EXPECT_EQ(h.cmd(8, 0).status, CommandStatus::Timeout);
}

// expect_head may be shorter than the answer; only that many leading bytes are compared.
struct BusTestCase {
    const char* card;
    unsigned width;
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> expect_head;
};

class BusTest : public ::testing::TestWithParam<BusTestCase> {};

// CMD19 takes the pattern and leaves the card in Btst, and CMD14 reads the answer back and returns
// it to Tran, so the two must come in this order.
TEST_P(BusTest, ReturnsInvertedPatternOnLinesTheCardHas)
{
    const BusTestCase& c = GetParam();
    Host h(c.card);
    h.identify_mmc();
    h.r1(19, 0);
    h.card->set_bus_width(c.width);
    EXPECT_EQ(h.write(c.pattern).status, DataStatus::Ok);
    EXPECT_EQ(h.card->state(), CardState::Btst);
    h.r1(14, 0);
    const auto got = h.read(c.width);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + long(c.expect_head.size())), c.expect_head);
    EXPECT_EQ(h.card->state(), CardState::Tran);
}

// On mmc3 only DAT0 is driven. With four lines, 0x5A puts 1 and then 0 on DAT0; inverted that is 0
// and then 1, and with the other lines high the nibbles read E and F, giving 0xEF.
INSTANTIATE_TEST_SUITE_P(Cases, BusTest,
                         ::testing::Values(BusTestCase{"emmc4", 8, {0x55, 0xAA}, {0xAA, 0x55}},
                                           BusTestCase{"emmc4", 4, {0x5A}, {0xA5}},
                                           BusTestCase{"mmc3", 4, {0x5A}, {0xEF}}, // DAT1-3 float high
                                           BusTestCase{"mmc3", 8, {0x55, 0xAA}, {0xFE, 0xFF}}));

} // namespace
} // namespace cardtest
