// A cached run slows the polling thread to 5000 ms so that its passes stay out of the
// streaming transfers. When the callers go quiet with the run still open (its last request
// cached), the run ends after the idle period: the polling returns to its RUN interval,
// the chip's power ladder steps down in its usual time and the idle reader reaches
// runtime D3 within its idle interval; a later request starts a new run.
#include "e2e_rw_cache_fixture.h"

namespace {

using namespace rw_cache_test;

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

enum class Run { read, write };
struct idle_case {
    const char* name;
    Run run;
    ULONG requests; // full-size requests of the run; the last is cached
};
void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }
// A write run always holds its last requests in a set, which the idle period writes back;
// a read run holds only what was read ahead.
const idle_case idle_cases[] = {
    {"ReadRun", Run::read, 6},
    {"WriteRun", Run::write, 5},
};

class E2eRwCacheIdle : public E2eRwCache, public ::testing::WithParamInterface<idle_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, E2eRwCacheIdle, ::testing::ValuesIn(idle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eRwCacheIdle, IdleReaderWithAnOpenRunReachesRuntimeD3)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 8192, n = GetParam().requests;
        const std::vector<UCHAR> data = pattern(n * S * BLK, 21);
        std::vector<UCHAR> got;
        if (GetParam().run == Run::read) {
            fill_card(base, data);
            for (ULONG i = 0; i < n; i++)
                ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
        } else {
            write_run(base, data, n);
        }
        ASSERT_NE(cache().curCacheMode, TAV_CACHE_MODE_NONE) << "the run was not cached";
        ASSERT_EQ(bool(tav_cache_holds_writes(ext())), GetParam().run == Run::write);
        ASSERT_EQ(ext()->cr->polling_interval, 5000);
        // The ladder's steps (15 RUN passes, then the 10 s SS hold time), two idle intervals
        // and the idle period of the cache: inside 20 s (with the slowed polling the RUN
        // passes alone would take 75 s).
        ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; },
                             20000))
            << "the idle reader stayed in D0, polling every " << ext()->cr->polling_interval << " ms";
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_NONE);
        EXPECT_EQ(cache().cacheBufferFlag, 0);
        // What the run read or wrote is the card's, and a read wakes the reader.
        EXPECT_EQ(card_bytes(base, n * S * BLK), data);
        ASSERT_EQ(read(base, S, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
    }, rtd3_parameters);
}

} // namespace
