// SD Express (CMD8 with the PCI Express bits, the hand-over) and DDR200 by the
// vendor function of group 2.
#include "card_host.h"

namespace cardtest {
namespace {

constexpr uint32_t kIfCond = 0x1AA, kIfCondPcie = 0x31AA;

struct ExpressCase {
    const char* card;
    uint32_t cmd8_arg; // 0: no CMD8 before the hand-over
    uint32_t r7;     // the CMD8 answer's payload
    bool takes_link; // start_pcie after that CMD8
};

class SdExpress : public ::testing::TestWithParam<ExpressCase> {};

// The PCI Express bits are answered only by an Express card asked with them; an
// Express card takes the link after such an answer or before any CMD8, never
// after a CMD8 without them. Once it has, it is off the SD bus until it loses
// power.
TEST_P(SdExpress, AnswerAndHandOver)
{
    const ExpressCase& c = GetParam();
    Host h(c.card);
    h.cmd(0, 0);
    if (c.cmd8_arg) {
        const CommandResult r = h.cmd(8, c.cmd8_arg);
        ASSERT_EQ(r.status, CommandStatus::Ok);
        EXPECT_EQ(r.word(), c.r7);
    }
    EXPECT_EQ(h.card->start_pcie(), c.takes_link);
    EXPECT_EQ(h.card->on_pcie(), c.takes_link);
    const CommandResult again = h.cmd(8, kIfCond);
    EXPECT_EQ(again.status, c.takes_link ? CommandStatus::Timeout : CommandStatus::Ok);
    if (!c.takes_link)
        return;
    EXPECT_EQ(h.cmd(0, 0).status, CommandStatus::Timeout) << "not even a reset reaches it";
    EXPECT_TRUE(h.card->lines().cmd);
    h.card->set_power(false, Voltage::V3_3);
    h.power_on();
    EXPECT_FALSE(h.card->on_pcie());
    h.identify_sd();
    EXPECT_EQ(h.card->state(), CardState::Tran) << "an SD card again after a power cycle";
}

INSTANTIATE_TEST_SUITE_P(Cases, SdExpress,
                         ::testing::Values(ExpressCase{"sd-express", kIfCondPcie, kIfCondPcie, true},
                                           ExpressCase{"sd-express", kIfCond, kIfCond, false},
                                           ExpressCase{"sd-express", 0, 0, true},
                                           ExpressCase{"uhs-sdr104", kIfCondPcie, kIfCond, false},
                                           ExpressCase{"uhs-sdr104", 0, 0, false}),
                         [](const ::testing::TestParamInfo<ExpressCase>& i) {
                             const uint32_t a = i.param.cmd8_arg;
                             return std::string(i.param.card[0] == 's' ? "Express" : "Plain") +
                                    (a == kIfCondPcie ? "AskedForPcie" : a ? "NotAsked" : "NoCmd8");
                         });

// Group 2 function 14 switches a DDR200 card into DDR200 at 1.8 V; at 3.3 V it is
// not offered. The card carries the CID readers know DDR200 cards by.
TEST(DdrVendorFunction, Group2Function14SelectsDdr200)
{
    Host h("uhs-ddr200");
    EXPECT_EQ(h.card->profile().cid[1], 'S');
    EXPECT_EQ(h.card->profile().cid[2], 'D');
    EXPECT_EQ(h.card->profile().cid[3], 'S');
    EXPECT_EQ(h.card->profile().cid[4], 'F');
    h.identify_sd(false);
    h.r1(6, 0x00FFFFFF);
    EXPECT_EQ(h.read(64)[10] & 0x40, 0) << "not offered at 3.3 V";

    Host v18("uhs-ddr200");
    v18.identify_sd();
    v18.four_bit();
    v18.r1(6, 0x00FFFFFF);
    EXPECT_EQ(v18.read(64)[10] & 0x40, 0x40) << "support bit 14 of group 2";
    v18.r1(6, 0x80FFFFEF);
    const std::vector<uint8_t> s = v18.read(64);
    EXPECT_EQ(s[16] >> 4, 14) << "group 2 result";
    EXPECT_EQ(v18.card->mode(), Timing::Ddr200);

    Host plain("uhs-sdr104");
    plain.identify_sd();
    plain.r1(6, 0x80FFFFEF);
    EXPECT_EQ(plain.read(64)[16] >> 4, 0xF);
    EXPECT_EQ(plain.card->mode(), Timing::Sdr12);
}

} // namespace
} // namespace cardtest
