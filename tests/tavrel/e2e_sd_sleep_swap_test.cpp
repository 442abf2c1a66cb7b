// A UHS-I card taken out while the reader is in runtime D3 or the system sleeps, and put
// back, is identified again in its UHS-I mode and serves its data: the previous card's
// signalling and timing do not carry over into the new identification.
#include <ntsim/power_host.h>

#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

using hwsim::kc::ChipId;

// Drives one test body from a table: a card is identified, its mode is checked and 32 blocks are
// written, then the reader loses power and the card is swapped. Away picks how the power goes.
// With runtime_d3 the card leaves and returns with no system power change; with system_sleep it
// leaves during S3 and returns after the wake. Both paths then meet in the same checks of mode,
// old data and new data.
enum class Away { runtime_d3, system_sleep };

struct SwapCase {
    const char* name;
    ChipId chip;
    const char* card;
    Away away;
    // Compared with sd_type masked by 0x7F01, before and after the swap, so it must hold no bit
    // outside that mask.
    ULONG mode;
};

const SwapCase swap_cases[] = {
    {"Kc32Sdr104RuntimeD3", ChipId::kc32, "uhs-sdr104", Away::runtime_d3, SD_TYPE_SDR104},
    {"Kc32Sdr50Sleep", ChipId::kc32, "uhs-sdr50", Away::system_sleep, SD_TYPE_SDR50},
    {"Kc53Sdr104Sleep", ChipId::kc53, "uhs-sdr104", Away::system_sleep, SD_TYPE_SDR104},
    {"Kc53A2Sdr104RuntimeD3", ChipId::kc53, "a2-sdr104", Away::runtime_d3, SD_TYPE_SDR104},
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class E2eSdSleepSwap : public SdReaderTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(E2eSdSleepSwap, CardPutBackIsIdentifiedInItsModeAndServesData)
{
    const SwapCase& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = c.card;
    setup.parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->sd_type & 0x7F01, c.mode) << "the first identification";
        write_and_read_back(2048, 1, 32);
        if (c.away == Away::runtime_d3) {
            // The removal must wait for D3; from a powered reader this would be an ordinary card
            // swap.
            ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3; }, 30000)) << "an idle reader";
            remove_card();
            tav_delay_ms(500);
            insert_card();
        } else {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            tav_delay_ms(300);
            remove_card();
            tav_delay_ms(300);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            tav_delay_ms(100);
            // Inserted only after the wake, so the reader resumes with an empty slot.
            insert_card();
        }
        ASSERT_TRUE(wait_ready(10000)) << "the card put back";
        EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode) << "the identification after the swap";
        std::vector<UCHAR> got;
        ASSERT_EQ(read(2048, 32, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, pattern(32 * reader_test::BLOCK, 1)) << "the data written before the swap";
        // Another sector and seed, so data left from before the swap cannot match.
        write_and_read_back(4096, 2, 32);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdSleepSwap, ::testing::ValuesIn(swap_cases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e_sd
