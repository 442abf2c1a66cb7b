// A stop or a removal that comes while a cached READ waits for its set: the READ's set
// transfer is held back (the test holds the I/O token, standing in for a request the io
// thread is busy with) until the stop has begun. The stop neither hangs on the waiting
// READ nor sits out the cache's wait bound; the READ ends with the card's data or with an
// error, never with other data; the card's data stay as they were.
#include "e2e_rw_cache_fixture.h"

namespace {

using namespace rw_cache_test;

enum class Stop { pnp_stop, surprise_removal, removal };
struct stop_case {
    const char* name;
    Stop how;
    // The token is held as the power path holds it: the stop takes it over at once, with
    // the READ's set still queued behind it.
    bool power_holds_token = false;
};
void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }
const stop_case stop_cases[] = {
    {"PnpStop", Stop::pnp_stop},
    {"SurpriseRemoval", Stop::surprise_removal},
    {"Removal", Stop::removal},
    {"SurpriseRemovalTakingThePowerToken", Stop::surprise_removal, true},
};

class E2eRwCacheStop : public E2eRwCache, public ::testing::WithParamInterface<stop_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, E2eRwCacheStop, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eRwCacheStop, StopWhileAReadWaitsForItsSet)
{
    run_cache(ChipId::kc42a, [&] {
        const ULONG base = 45056, requests = 4;
        const std::vector<UCHAR> data = pattern(requests * S * BLK, 70);
        fill_card(base, data);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 2; i++)
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
        fdx* f = ext();
        tav_lock_device(f);
        ntsim_test::SrbResult cached;
        std::vector<UCHAR> cached_data;
        PKTHREAD reader = kernel.start_thread("reader", [&] { cached = read(base + 2 * S, S, &cached_data); });
        // The READ is cached: its set is queued behind the held token and it waits.
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; i++) {
            waiting = (f->Cache.cacheBufferFlag & ~f->Cache.cacheFinishFlag) != 0 && f->Cache.CacheIrpPending != 0;
            if (!waiting)
                tav_delay_ms(1);
        }
        EXPECT_TRUE(waiting) << "the READ never waited for its set"; // the stop comes all the same
        if (GetParam().power_holds_token)
            InterlockedExchange(&f->PowerTokenHeld, 1);
        const ULONGLONG began = KeQueryInterruptTime();
        PKTHREAD stopper = kernel.start_thread("stop", [&] {
            switch (GetParam().how) {
            case Stop::pnp_stop:
                EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
                break;
            case Stop::surprise_removal:
                ntsim::pnp::surprise_remove(pdo());
                break;
            case Stop::removal:
                EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
                break;
            }
        });
        if (!GetParam().power_holds_token) {
            tav_delay_ms(200); // the stop is under way
            tav_unlock_device(f);
        }
        KeWaitForSingleObject(stopper, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(reader, Executive, KernelMode, FALSE, nullptr);
        const ULONGLONG waited_ms = (KeQueryInterruptTime() - began) / 10000;
        // (A stop or removal during a cached run may wait for the next polling pass, which
        // the run spaces out; it never sits out the cache's own wait bound.)
        EXPECT_LT(waited_ms, TAV_CACHE_WAIT_MS) << "the stop sat out the cache's wait bound";
        if (SRB_STATUS(cached.srb_status) == SRB_STATUS_SUCCESS) {
            EXPECT_TRUE(std::equal(cached_data.begin(), cached_data.end(), data.begin() + 2 * S * BLK))
                << "the READ returned other data";
        }
        if (GetParam().how == Stop::pnp_stop) {
            EXPECT_EQ(SRB_STATUS(cached.srb_status), SRB_STATUS_SUCCESS) << "a stop lets a started READ finish";
        }
        EXPECT_EQ(card_bytes(base, requests * S * BLK), data);
        if (GetParam().how != Stop::pnp_stop)
            return;
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        for (ULONG i = 0; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
    });
}

} // namespace
