// OOBS polling on the kc41 family at start: kc41a and kc42a turn it on when the firmware
// left every L1 PM substate off and the option asks for it, and off otherwise; kc42a
// programs the polling registers alone, kc41a (the core's way) also PHY register 1 bit 9.
// kc41 and kc42 leave OOBS polling alone.
#include "e2e_sd_fixture.h"

namespace {

using reader_test::ChipId;

constexpr uint16_t REG_OOBS_POLLING = 0xFEA6; // four registers
constexpr uint16_t PHY_OOBS = 0x01;
constexpr uint16_t PHY_OOBS_POLLING = 0x0200;

struct oobs_case {
    const char* name;
    ChipId chip;
    uint16_t l1ss_control1;     // where the chip has its L1 PM substates control
    uint8_t firmware_l1ss;      // substate enables the firmware left on
    const char* parameters;
    uint16_t phy_before;        // PHY register 1 as the chip comes up
    uint8_t polling[4];         // 0xFEA6..0xFEA9 after the start
    uint16_t phy_after;
};

void PrintTo(const oobs_case& c, std::ostream* os) { *os << c.name; }

constexpr const char* OOBS_OFF = "\"PollingOOBSEnable\"=dword:00000000\n";

const oobs_case cases[] = {
    {"kc41a_on", ChipId::kc41a, 0x160, 0x00, "", 0x0000, {0x32, 0x05, 0x83, 0xDE}, PHY_OOBS_POLLING},
    {"kc41a_off_for_substates", ChipId::kc41a, 0x160, 0x04, "", PHY_OOBS_POLLING, {0, 0, 0x03, 0x00}, 0x0000},
    {"kc42a_on_registers_only", ChipId::kc42a, 0x168, 0x00, "", 0x0000, {0x32, 0x05, 0x83, 0xDE}, 0x0000},
    {"kc42a_off_for_substates", ChipId::kc42a, 0x168, 0x0F, "", PHY_OOBS_POLLING, {0, 0, 0x03, 0x00},
     PHY_OOBS_POLLING},
    {"kc42a_off_by_option", ChipId::kc42a, 0x168, 0x00, OOBS_OFF, PHY_OOBS_POLLING, {0, 0, 0x03, 0x00},
     PHY_OOBS_POLLING},
    {"kc42_untouched", ChipId::kc42, 0x168, 0x00, "", PHY_OOBS_POLLING, {0, 0, 0, 0}, PHY_OOBS_POLLING},
};

class E2eKc41OobsPolling : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<oobs_case> {};

TEST_P(E2eKc41OobsPolling, FollowsSubstatesAndOption)
{
    const oobs_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.parameters = c.parameters;
    setup.firmware = [&](hwsim::Machine& m) {
        m.config_write(1, 0, 0, c.l1ss_control1, 1, c.firmware_l1ss);
        chip().set_phy(PHY_OOBS, c.phy_before);
    };
    run_sd(setup, [&] {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        for (uint16_t i = 0; i < 4; i++)
            EXPECT_EQ(chip().regs().peek(uint16_t(REG_OOBS_POLLING + i)), c.polling[i]) << i;
        EXPECT_EQ(chip().phy(PHY_OOBS) & PHY_OOBS_POLLING, c.phy_after);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41OobsPolling, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<oobs_case>& info) { return std::string(info.param.name); });

} // namespace
