// System sleep and runtime D3 on the kc41 family, kc32/kc53 and kc51, through their chips'
// power-down and power-up: the card's data reads back byte for byte, the card is identified
// anew after the power loss, and writes go on afterwards.
#include "e2e_power_fixture.h"

namespace {

using reader_test::ChipId;

class E2eKc41Sleep : public power_test::PowerReaderTest, public ::testing::WithParamInterface<ChipId> {
protected:
    // Virtual time with no request until the reader is in runtime D3.
    bool idle_until_d3(ULONG ms = 20000)
    {
        return wait_for([&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; }, ms);
    }
};

TEST_P(E2eKc41Sleep, S3RoundTripKeepsTheCardsData)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "sdhc";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> before = pattern(16 * 512, 1);
        ASSERT_EQ(write(64, before).srb_status, SRB_STATUS_SUCCESS);
        const size_t identified = identifications();

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_FALSE(function().powered());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);

        std::vector<UCHAR> back;
        ASSERT_EQ(read(64, 16, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, before);
        EXPECT_GT(identifications(), identified);
        const std::vector<UCHAR> after = pattern(8 * 512, 2);
        ASSERT_EQ(write(200, after).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(200, 8 * 512), after);
    });
}

// An idle reader goes to runtime D3 (D3cold on this platform) through the chip's
// power-down; a read brings it back through the power-up and the card answers again.
TEST_P(E2eKc41Sleep, RuntimeD3RoundTripKeepsTheCardsData)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "sdhc";
    setup.parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 3);
        ASSERT_EQ(write(500, data).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_TRUE(idle_until_d3()) << "the idle reader stayed in D0";
        EXPECT_FALSE(function().powered());

        std::vector<UCHAR> back;
        ASSERT_EQ(read(500, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
        const std::vector<UCHAR> after = pattern(4 * 512, 4);
        ASSERT_EQ(write(600, after).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(600, 4 * 512), after);
    });
}

std::string chip_name(const ::testing::TestParamInfo<ChipId>& info)
{
    static const char* const names[] = {"kc41", "kc41a", "kc42", "kc42a", "kc32", "kc53", "kc51"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Sleep,
                         ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a, ChipId::kc32,
                                           ChipId::kc53, ChipId::kc51),
                         chip_name);

// A UHS-II card across system sleep and runtime D3: the chip's power loss resets the
// host's settings image, and the link is brought up again with both sides agreeing (kc51
// in range D), so the data read back and later writes arrive.
struct uhs2_sleep_case {
    const char* name;
    ChipId chip;
    const char* card;
    const char* parameters;
};

void PrintTo(const uhs2_sleep_case& c, std::ostream* os) { *os << c.name; }

const uhs2_sleep_case uhs2_sleep_cases[] = {
    {"Kc42S3", ChipId::kc42, "uhs2-b", ""},
    {"Kc51RangeDS3", ChipId::kc51, "uhs2-d", ""},
    {"Kc42RuntimeD3", ChipId::kc42, "uhs2-b", "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n"},
    {"Kc51RangeDRuntimeD3", ChipId::kc51, "uhs2-d",
     "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n"},
};

class E2eUhs2Sleep : public power_test::PowerReaderTest, public ::testing::WithParamInterface<uhs2_sleep_case> {};

TEST_P(E2eUhs2Sleep, LinkComesBackAgreeingAndKeepsTheData)
{
    const uhs2_sleep_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = c.card;
    setup.parameters = c.parameters;
    const bool runtime = *c.parameters != 0;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> before = pattern(16 * 512, 5);
        ASSERT_EQ(write(64, before).srb_status, SRB_STATUS_SUCCESS);
        if (runtime) {
            ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; },
                                 20000))
                << "the idle reader stayed in D0";
        } else {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            ASSERT_TRUE(wait_ready());
        }
        std::vector<UCHAR> back;
        ASSERT_EQ(read(64, 16, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, before);
        EXPECT_TRUE(card().uhs2_link()->configured());
        EXPECT_EQ(card().uhs2_link()->lanes().range,
                  c.chip == ChipId::kc51 ? hwsim::cards::Uhs2Range::D : hwsim::cards::Uhs2Range::B);
        const std::vector<UCHAR> after = pattern(64 * 512, 6);
        ASSERT_EQ(write(2000, after).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(2000, 64 * 512), after);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUhs2Sleep, ::testing::ValuesIn(uhs2_sleep_cases),
                         [](const ::testing::TestParamInfo<uhs2_sleep_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
