// A card pulled in the middle of its sampling-phase scan: the scan stops at the next
// phase, the identification gives up without waiting out the sweeps, the disk reports no
// medium, and the card put back is identified in its mode and serves data.
#include "e2e_sd_fixture.h"

namespace e2e_sd {
namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;

struct PullCase {
    const char* name;
    const char* card;
    uint8_t command; // the probe the card leaves before
    bool app;
    unsigned occurrence;
    ULONG mode;
};

const PullCase pull_cases[] = {
    {"Sdr104FirstSweep", "uhs-sdr104", 19, false, 5, SD_TYPE_SDR104},
    {"Sdr104LastSweep", "uhs-sdr104", 19, false, 80, SD_TYPE_SDR104},
};

class E2eSdTuningRemoval : public SdReaderTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(E2eSdTuningRemoval, ScanStopsAndTheCardComesBack)
{
    const PullCase& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.card = c.card;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            Fault pull;
            pull.kind = FaultKind::Removal;
            pull.command = c.command;
            pull.app = c.app;
            pull.occurrence = c.occurrence;
            card().faults().add(pull);
        }
        insert_card();
        EXPECT_FALSE(wait_ready(3000)) << "the card left during its tuning";
        const ntsim_test::SrbResult r = test_unit_ready();
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
        EXPECT_EQ(r.sense[12], 0x3A);

        remove_card(); // the slot follows the card that left; the driver sees it empty
        tav_delay_ms(1000);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().insert();
        }
        insert_card();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode);
        const std::vector<UCHAR> data = pattern(4096, 6);
        ASSERT_EQ(write(128, data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(128, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, E2eSdTuningRemoval, ::testing::ValuesIn(pull_cases),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
} // namespace e2e_sd
