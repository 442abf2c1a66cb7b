// Identification of every built-in card: the state, address mode, capacity
// and signalling it ends in.
#include "card_host.h"

namespace cardtest {
namespace {

// One row holds what a built-in profile must show once identification is over; capacity is in
// bytes.
struct IdCase {
    const char* profile;
    bool block_addressed;
    uint64_t capacity;
    Voltage signalling;
};

// The ull suffix keeps the shifts in 64 bits: 1 << 40 does not fit a 32-bit int.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

// Cards of 2 GiB and less are byte addressed here, larger ones block addressed. The UHS and
// Express cards are expected to have moved to 1.8 V by the end of identification.
const IdCase kCases[] = {
    {"sdsc-v1", false, 512 * MiB, Voltage::V3_3},
    {"sdsc-v2", false, 2 * GiB, Voltage::V3_3},
    {"sdhc", true, 8 * GiB, Voltage::V3_3},
    {"sdxc", true, 64 * GiB, Voltage::V3_3},
    {"sduc", true, 4 * TiB, Voltage::V3_3},
    {"uhs-sdr50", true, 32 * GiB, Voltage::V1_8},
    {"uhs-sdr104", true, 64 * GiB, Voltage::V1_8},
    {"uhs-ddr50", true, 64 * GiB, Voltage::V1_8},
    {"uhs-ddr200", true, 128 * GiB, Voltage::V1_8},
    {"sd-express", true, 128 * GiB, Voltage::V1_8},
    {"mmc3", false, 128 * MiB, Voltage::V3_3},
    {"emmc4", true, 4 * GiB, Voltage::V3_3},
    {"emmc51", true, 16 * GiB, Voltage::V3_3},
};

class Identification : public ::testing::TestWithParam<IdCase> {};

TEST_P(Identification, EndsSelectedInTransferState)
{
    const IdCase& c = GetParam();
    Host h(c.profile);
    const uint32_t ocr_word = h.identify();
    const CardProfile& p = h.card->profile();
    EXPECT_EQ(p.block_addressed(), c.block_addressed);
    // SD and MMC report the address mode in different OCR fields, a single CCS bit against a
    // two-bit access mode, so the same expectation is checked in two ways.
    if (p.is_sd())
        EXPECT_EQ(bool(ocr_word & ocr::kCcs), c.block_addressed);
    else
        EXPECT_EQ((ocr_word & ocr::kAccessModeMask) == ocr::kSectorMode, c.block_addressed);
    EXPECT_EQ(p.capacity(), c.capacity);
    EXPECT_EQ(h.card->signalling(), c.signalling);
    const uint32_t s = h.status();
    EXPECT_EQ(state_of(s), CardState::Tran);
    EXPECT_TRUE(s & status::kReadyForData);
    // The mask covers bits 15 to 31, where the error flags and the locked flag sit. The state and
    // the ready bit lie below it, so a normal transfer-state status passes.
    EXPECT_FALSE(s & 0xFFFF8000u) << std::hex << s;
    // RCA 0 is the address a host deselects cards with, so a selected card needs another one.
    EXPECT_NE(h.card->rca(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, Identification, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in a parameter
                             // name, so "uhs-sdr50" becomes "uhs_sdr50".
                             std::string n = info.param.profile;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// A card that ignores a command has no response to put the error in, so the flag has to ride on
// the next one, here the R1 of CMD55.
TEST(Identification, VersionOneCardIgnoresCmd8AndReportsIllegalCommandNext)
{
    Host h("sdsc-v1");
    h.cmd(0, 0);
    EXPECT_EQ(h.cmd(8, 0x1AA).status, CommandStatus::Timeout);
    const CommandResult r55 = h.cmd(55, 0);
    ASSERT_EQ(r55.status, CommandStatus::Ok);
    EXPECT_TRUE(r55.word() & status::kIllegalCommand);
}

// In 0x1AA the 1 is the 2.7-3.6 V range and 0xAA the check pattern. In the answer, byte 0 is the
// command index, the low half of byte 3 the voltage and byte 4 the pattern.
TEST(Identification, Cmd8EchoesCheckPatternAndVoltage)
{
    Host h("sdhc");
    const CommandResult r = h.cmd(8, 0x1AA);
    ASSERT_EQ(r.status, CommandStatus::Ok);
    EXPECT_EQ(r.bytes[0], 8);
    EXPECT_EQ(r.bytes[3] & 0x0F, 1);
    EXPECT_EQ(r.bytes[4], 0xAA);
    EXPECT_EQ(h.cmd(8, 0x2AA).status, CommandStatus::Timeout); // a voltage it does not take
}

TEST(Identification, HighCapacityCardStaysBusyForHostWithoutHcs)
{
    Host h("sdhc");
    h.cmd(0, 0);
    h.cmd(8, 0x1AA);
    // The argument leaves HCS (bit 30) clear. Twenty polls 20 ms apart let 400 ms go by, so the
    // busy answer is tied to the missing bit and not to a slow start.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(h.acmd(41, 0x00FF8000).word() & ocr::kBusy);
        h.clock.advance_by(20'000'000);
    }
}

TEST(Identification, SducNeedsHo2t)
{
    Host h("sduc");
    h.start_sd_init();
    // 0x40FF8000 sets HCS alone; 0x48FF8000 adds bit 27, HO2T. That bit is the only difference
    // between the two polls, so it alone must turn the answer to ready.
    EXPECT_FALSE(h.acmd(41, 0x40FF8000).word() & ocr::kBusy);
    const uint32_t o = h.acmd(41, 0x48FF8000).word();
    EXPECT_TRUE(o & ocr::kBusy);
    EXPECT_TRUE(o & ocr::kCo2t);
}

TEST(Identification, OcrBusyBitWaitsForInitTime)
{
    Host h("sdhc");
    h.cmd(0, 0);
    h.cmd(8, 0x1AA);
    // The first ACMD41 with a voltage window starts the initialization, so the wait is added after
    // it and the second poll finds the card ready.
    EXPECT_FALSE(h.acmd(41, 0x40FF8000).word() & ocr::kBusy);
    h.clock.advance_by(h.card->profile().init_time);
    EXPECT_TRUE(h.acmd(41, 0x40FF8000).word() & ocr::kBusy);
    EXPECT_EQ(h.card->state(), CardState::Ready);
}

TEST(Identification, R3CarriesNoCrcAndR2CarriesRegisterWithCrc)
{
    Host h("sdhc");
    h.start_sd_init();
    const CommandResult r3 = h.acmd(41, 0x40FF8000);
    // R3 has all ones where other responses carry the command index and the CRC. R2 also begins
    // with 0x3F, but its 16 register bytes end in the CID's own CRC, so the comparison with the
    // profile covers that too.
    EXPECT_EQ(r3.bytes[0], 0x3F);
    EXPECT_EQ(r3.bytes[5], 0xFF);
    const CommandResult r2 = h.cmd(2, 0);
    ASSERT_EQ(r2.length, 17u);
    EXPECT_EQ(r2.bytes[0], 0x3F);
    EXPECT_TRUE(std::equal(r2.bytes + 1, r2.bytes + 17, h.card->profile().cid.begin()));
}

TEST(Identification, MmcTakesAssignedRcaAndR6PublishesSdRca)
{
    Host mmc("emmc4");
    mmc.identify_mmc();
    EXPECT_EQ(mmc.card->rca(), 0x0010);

    Host sd("sdhc");
    sd.sd_ready(false);
    sd.cmd(2, 0);
    // R6 has the new RCA in its upper half and a shortened status in the lower. Bits 13 to 15
    // there are error flags moved down from higher positions, so 0x1FFF drops them before the
    // state is read.
    const CommandResult r6 = sd.cmd(3, 0);
    EXPECT_EQ(r6.word() >> 16, sd.card->profile().rca);
    EXPECT_EQ(state_of(r6.word() & 0x1FFF), CardState::Ident); // state when CMD3 arrived
}

TEST(Identification, CommandOutsideItsStatesIsIgnoredAndFlaggedNext)
{
    Host h("sdhc");
    h.identify_sd();
    EXPECT_EQ(h.cmd(2, 0).status, CommandStatus::Timeout); // CMD2 in transfer state
    EXPECT_TRUE(h.status() & status::kIllegalCommand);
    EXPECT_FALSE(h.status() & status::kIllegalCommand); // cleared once reported
}

} // namespace
} // namespace cardtest
