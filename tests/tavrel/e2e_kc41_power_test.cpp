// System sleep on the kc41 family: the chip's power-up after S3 runs its initialisation
// again, the card is identified anew and its data reads back byte for byte.
#include "e2e_power_fixture.h"

namespace {

using reader_test::ChipId;

class E2eKc41Sleep : public power_test::PowerReaderTest, public ::testing::WithParamInterface<ChipId> {};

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

std::string chip_name(const ::testing::TestParamInfo<ChipId>& info)
{
    static const char* const names[] = {"kc41", "kc41a", "kc42", "kc42a"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Sleep,
                         ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a), chip_name);

} // namespace
