// SD command queueing end to end on kc32: an A2 card identified with its queue and cache
// on, and the same card with the queue turned off by the settings.
#include <string>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

const char* const queue_on = "\"SdCmdQueueRandEnable\"=dword:00000001\n"
                             "\"SdCmdQueueSeqEnable\"=dword:00000001\n"
                             "\"SdCmdQueueCacheEnable\"=dword:00000001\n";

class E2eSdQueue : public e2e_sd::SdReaderTest {
protected:
};

TEST_F(E2eSdQueue, A2CardIdentifiedWithQueueAndCache)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc32;
    setup.card = "a2-sdr104";
    setup.parameters = queue_on;
    run_sd(setup, [&] {
        EXPECT_EQ(sd()->cq_support, 1u);
        EXPECT_EQ(sd()->cq_depth, 31);
        EXPECT_EQ(sd()->cache_on, 1);
        EXPECT_EQ(ext()->card_cq_info.sdCqSupport, 1u);
        EXPECT_EQ(ext()->card_cq_info.sdCqRandSupport, 1u);
    });
}

TEST_F(E2eSdQueue, SettingsOffLeaveThePlainRoad)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc32;
    setup.card = "a2-sdr104";
    run_sd(setup, [&] {
        EXPECT_EQ(sd()->cq_support, 0u);
        EXPECT_EQ(sd()->cache_on, 0);
        EXPECT_EQ(ext()->card_cq_info.sdCqSupport, 0u);
    });
}

} // namespace
