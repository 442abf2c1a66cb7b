// The read-ahead and write-back cache of UHS-II cards through the whole stack: sequential
// full-size READs served from sets read ahead, full-size WRITEs gathered and written back,
// and what the card holds compared with what was written, byte for byte, after every
// event that must write the cache back.
#include "e2e_sd_fixture.h"

#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/io/cache.h"

namespace {

using hwsim::kc::ChipId;

// Buffers of 64 KiB (S = 128 sectors), two buffers per set (L = 256 sectors): a run is
// cached from its third full-size request on.
constexpr USHORT S = 128;
constexpr ULONG L = 256;
constexpr ULONG BLK = reader_test::BLOCK;
const char* const kCacheParameters = "\"TDMASize\"=dword:00000002\n\"MaxTransferLength\"=dword:00010000\n";

class E2eRwCache : public e2e_sd::SdReaderTest {
protected:
    void run_cache(ChipId chip, const std::function<void()>& body, const std::string& extra = "")
    {
        reader_test::ReaderSetup setup;
        setup.chip = chip;
        setup.card = "uhs2-b";
        setup.parameters = std::string(kCacheParameters) + extra;
        run_sd(setup, [&] {
            ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
            body();
        });
    }
    tav_cache_fields& cache() { return ext()->Cache; }
    size_t data_commands_since(size_t from) { return commands_since(from, {17, 18, 24, 25}).size(); }
};

TEST_F(E2eRwCache, SequentialReadsAreServedFromReadAhead)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 8192, requests = 12;
        const std::vector<UCHAR> data = pattern(requests * S * BLK, 5);
        fill_card(base, data);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 6; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_READ);
        // The set of requests 6 and 7 was read ahead: once it is in, what the card holds
        // there no longer matters to those two requests.
        ASSERT_TRUE(wait_for([&] {
            for (ULONG i = 0; i < TAV_CACHE_SETS; i++)
                if (cache().cacheLba[i] == base + 6 * S && (cache().cacheFinishFlag & (1 << i)))
                    return true;
            return false;
        }));
        fill_card(base + 6 * S, pattern(2 * S * BLK, 99));
        for (ULONG i = 6; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
    });
}

} // namespace
