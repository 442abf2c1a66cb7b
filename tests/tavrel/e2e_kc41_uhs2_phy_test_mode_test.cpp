// The UHS-II PHY test mode of the kc41 family (sd40_ctl bit 11): the chip start leaves the
// PHY in its test set-up and the UHS-II block powered, gated on and clocked with its link
// stopped; a card inserted meanwhile is not initialised (nothing reaches it on the lanes
// or the legacy bus), and the disk reports no medium.
#include "e2e_sd_fixture.h"

namespace {

using reader_test::ChipId;

constexpr uint16_t SD40_CTRL = 0xEC2C, SD40_MISC = 0xEC34, SD40_TMOUT_1 = 0xEC49;
constexpr uint16_t REG_CLK_CTL = 0xFC02, REG_CHIP_PWR = 0xFC00, REG_CARD_PWR_CTL = 0xFD50, REG_CARD_SELECT = 0xFD5C,
                   REG_CARD_PULL_CTL2 = 0xFD61, REG_CARD_CLK_EN = 0xFD69, REG_PAD_LEVEL = 0xFE7C;

struct test_mode_case {
    const char* name;
    ChipId chip;
    bool remap;          // kc41a answers PHY registers 0x80 and up at 0x40-0x7F
    uint8_t pad_level;   // 0xFE7C after the start (kc42a keeps its own)
};

void PrintTo(const test_mode_case& c, std::ostream* os) { *os << c.name; }

const test_mode_case cases[] = {
    {"kc41", ChipId::kc41, false, 0xEB},
    {"kc41a", ChipId::kc41a, true, 0xEB},
    {"kc42", ChipId::kc42, false, 0xEB},
    {"kc42a", ChipId::kc42a, false, 0x00},
};

class E2eKc41PhyTestMode : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<test_mode_case> {
protected:
    uint16_t phy(uint16_t reg) { return chip().phy(GetParam().remap && reg >= 0x80 ? uint16_t((reg & 0x3F) | 0x40) : reg); }
    uint8_t reg(uint16_t addr) { return chip().regs().peek(addr); }
};

TEST_P(E2eKc41PhyTestMode, ChipStartsInTheTestAndNoCardIsInitialised)
{
    const test_mode_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs2-b";
    setup.card_inserted = false;
    setup.parameters = "\"Sd40Ctrl\"=dword:91821800\n";
    run_reader(setup, [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            const struct {
                uint16_t reg, value;
            } phy_values[] = {{0x86, 0x554F}, {0x90, 0x09A8}, {0x91, 0x0041}, {0x87, 0x7C63}, {0x08, 0x4FE4}};
            for (const auto& p : phy_values)
                EXPECT_EQ(phy(p.reg), p.value) << std::hex << p.reg;
            EXPECT_EQ(reg(REG_CHIP_PWR) & 0x03, 0) << "chip power on";
            EXPECT_EQ(reg(REG_PAD_LEVEL), c.pad_level);
            EXPECT_EQ(reg(REG_CARD_PULL_CTL2), 0x50);
            EXPECT_EQ(reg(REG_CARD_PWR_CTL) & 0x80, 0x80);
            EXPECT_EQ(reg(REG_CARD_CLK_EN) & 0x14, 0x10);
            EXPECT_EQ(reg(REG_CARD_SELECT) & 0x07, 5);
            EXPECT_EQ(reg(SD40_CTRL), 0x60) << "link stopped";
            EXPECT_EQ(reg(SD40_MISC) & 0x04, 0x04);
            EXPECT_EQ(reg(SD40_TMOUT_1), 0);
            EXPECT_EQ(reg(REG_CLK_CTL), 0x02) << "clock running";
        }
        const size_t from = mark();
        insert_card();
        EXPECT_FALSE(wait_ready());
        const ntsim_test::SrbResult r = test_unit_ready();
        EXPECT_NE(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
        EXPECT_EQ(r.sense[12], 0x3A) << "medium not present";
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_TRUE(commands_since(from).empty()) << "nothing reached the card";
        EXPECT_EQ(card().uhs2_link()->packets(), 0u);
        EXPECT_EQ(sd()->rca, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41PhyTestMode, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<test_mode_case>& info) { return std::string(info.param.name); });

} // namespace
