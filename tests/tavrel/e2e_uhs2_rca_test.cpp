// The address a UHS-II card publishes with CMD3 must be its node id: a card that publishes
// another one is asked three times, is not taken on the UHS-II bus with a wrong address,
// and stays usable on the legacy bus.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd_modes.h"

namespace {

using e2e_sd::SdCommand;
using hwsim::cards::CardProfile;
using hwsim::kc::ChipId;

class E2eUhs2Rca : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ChipId> {};

TEST_P(E2eUhs2Rca, AnAddressOtherThanTheNodeIdIsRefused)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    CardProfile faulty;
    ASSERT_TRUE(hwsim::cards::builtin_profile("uhs2-b", &faulty));
    faulty.uhs2_rca_is_node = false;
    setup.card_profile = faulty;
    run_sd(setup, [&] {
        const std::vector<SdCommand> cmd3 = commands_since(0, {3});
        ASSERT_GE(cmd3.size(), 4u) << "three tries over UHS-II, then the legacy bus";
        EXPECT_NE(sd()->rca, 0u);
        EXPECT_EQ(sd()->rca >> 16, card().rca());
        EXPECT_NE(sd()->rca >> 16, 1u) << "not the node id the card refused to take";
        EXPECT_FALSE(sd_is_uhs2(sd()->sd_type)) << "not kept on the link with a wrong address";
        const std::vector<UCHAR> data = pattern(32 * reader_test::BLOCK, 7);
        ASSERT_EQ(write(512, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(512, ULONG(data.size())), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eUhs2Rca, ::testing::Values(ChipId::kc42, ChipId::kc51),
                         [](const ::testing::TestParamInfo<ChipId>& info) {
                             return std::string(info.param == ChipId::kc42 ? "Kc42" : "Kc51");
                         });

} // namespace
