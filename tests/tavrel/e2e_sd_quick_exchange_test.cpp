// A card exchanged for another between two polling passes: the interrupt has reported the
// removal, but only the next pass releases the old card and identifies the new one. Until
// then TEST UNIT READY must not answer for the card that left (the disk class would go on
// sending the old card's requests to a card nobody identified); once the pass is done the
// new card serves: SYNCHRONIZE CACHE succeeds and a write lands on it.
#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

using hwsim::kc::ChipId;

struct ExchangeCase {
    const char* name;
    ChipId chip;
    const char* card;
};

const ExchangeCase exchange_cases[] = {
    {"Kc32A2", ChipId::kc32, "a2-sdr104"},
    {"Kc41aDdr50", ChipId::kc41a, "uhs-ddr50"},
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class E2eSdQuickExchange : public SdReaderTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(E2eSdQuickExchange, RemovalSeenBeforeThePassIsNotAnsweredForTheOldCard)
{
    const ExchangeCase& c = GetParam();
    hwsim::cards::CardProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_profile(c.card, &profile));
    profile.cid[12] = uint8_t(profile.cid[12] + 1); // another serial number
    hwsim::cards::seal_crc(profile.cid);
    hwsim::cards::SdCard other(machine.scheduler(), profile);
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = c.card;
    run_sd(setup, [&] {
        write_and_read_back(2048, 1, 16);
        remove_card();
        tav_delay_ms(1);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().insert_sd(&other);
        }
        tav_delay_ms(1);
        EXPECT_NE(test_unit_ready().srb_status, SRB_STATUS_SUCCESS) << "the card that left was answered for";
        ASSERT_TRUE(wait_ready(10000)) << "the other card";
        EXPECT_EQ(disk()->execute({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status,
                  SRB_STATUS_SUCCESS)
            << "SYNCHRONIZE CACHE on the other card";
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 2);
        ASSERT_EQ(write(4096, data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> on_card(data.size());
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        other.read_through_cache(4096ull * reader_test::BLOCK, on_card.data(), on_card.size());
        EXPECT_EQ(on_card, data) << "the write on the other card";
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdQuickExchange, ::testing::ValuesIn(exchange_cases),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e_sd
