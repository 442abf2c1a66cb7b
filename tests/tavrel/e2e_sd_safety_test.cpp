// What a card keeps and what it loses across the driver's recovery and a card change: an
// eMMC cache is flushed before a recovery reset power-cycles the card (a flush that fails
// ends the request failed and leaves the cache alone), and a card taken down to a slower
// mode is not held there once it leaves the slot.
#include <hwsim/cards/faults.h>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;

class E2eSdSafety : public e2e_sd::SdReaderTest {
protected:
    void arm(const Fault& f)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        card().faults().add(f);
    }
    void disarm()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        card().faults().clear();
    }
};

struct flush_case {
    const char* name;
    bool flush_fails;
};

class E2eSdCacheFlush : public E2eSdSafety, public ::testing::WithParamInterface<flush_case> {};

// A write the card holds in its cache, then a read whose command goes unanswered: the
// recovery flushes the cache before it resets the card. When the flush fails the read
// fails, the card is not reset and the cache still holds the write.
TEST_P(E2eSdCacheFlush, BeforeTheRecoveryReset)
{
    const flush_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.card = "emmc51";
    run_sd(
        setup,
        [&] {
            ASSERT_TRUE(sd()->cache_on);
            const std::vector<UCHAR> data = pattern(4096, 1);
            ASSERT_EQ(write(100, data).srb_status, SRB_STATUS_SUCCESS);
            ASSERT_NE(card_bytes(100, 4096), data) << "the write waits in the card's cache";
            const size_t from = mark();
            arm(Fault{FaultKind::NoResponse, 18, false, 1, 1});
            if (c.flush_fails)
                arm(Fault{FaultKind::NoResponse, 6, false, 1, 0});
            std::vector<UCHAR> got;
            const ntsim_test::SrbResult r = read(5000, 8, &got);
            const std::vector<e2e_sd::SdCommand> seen = commands_since(from, {0, 6});
            disarm();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.front(), (e2e_sd::SdCommand{6, 0x03200100})) << "FLUSH_CACHE comes first";
            if (c.flush_fails) {
                EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
                EXPECT_EQ(commands_since(from, {0}).size(), 0u) << "no power cycle";
                ASSERT_EQ(read(100, 8, &got).srb_status, SRB_STATUS_SUCCESS);
                EXPECT_EQ(got, data) << "the cache still holds the write";
            } else {
                EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
                EXPECT_NE(commands_since(from, {0}).size(), 0u) << "the card was reset";
                EXPECT_EQ(card_bytes(100, 4096), data) << "flushed before the power cycle";
            }
        },
        [](cr* c) { c->option.cq_cache_enable = 1; });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdCacheFlush, ::testing::Values(flush_case{"Flushed", false}, flush_case{"FlushFails", true}),
                         [](const ::testing::TestParamInfo<flush_case>& info) { return info.param.name; });

// An SDR104 card stepped down to high speed by CRC errors comes back at SDR104 once it has
// left the slot: the marks of one card do not pass to the next.
TEST_F(E2eSdSafety, DegradationDoesNotOutliveTheCard)
{
    reader_test::ReaderSetup setup;
    setup.card = "uhs-sdr104";
    run_sd(setup, [&] {
        arm(Fault{FaultKind::DataCrc, 18, false, 1, 0, FaultPhase::Data, 0});
        std::vector<UCHAR> got;
        EXPECT_EQ(SRB_STATUS(read(100, 8, &got).srb_status), SRB_STATUS_ERROR);
        disarm();
        ASSERT_TRUE(sd_record()->fallback_flags & SD_FB_NO_UHS1);
        ASSERT_EQ(read(100, 8, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(sd()->sd_type & 0x7F01, SD_TYPE_HS) << "the card stays down while it is in the slot";

        remove_card();
        for (int i = 0; i < 50 && sd_record()->fallback_flags != 0; i++)
            tav_delay_ms(100);
        EXPECT_EQ(sd_record()->fallback_flags, 0u) << "the release forgets the marks";
        insert_card();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(sd()->sd_type & 0x7F01, SD_TYPE_SDR104);
        EXPECT_EQ(card().conditions().clock_hz, 203000000u);
    });
}

} // namespace
