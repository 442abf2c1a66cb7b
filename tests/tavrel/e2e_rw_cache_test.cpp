// The read-ahead and write-back cache of UHS-II cards through the whole stack: sequential
// full-size READs served from sets read ahead, full-size WRITEs gathered and written back,
// and what the card holds compared with what was written, byte for byte, after every
// event that must write the cache back.
#include "e2e_sd_fixture.h"

#include "ntsim/io_host.h"
#include "ntsim/pnp_manager.h"
#include "ntsim/power_host.h"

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
    // `count` full-size WRITEs from `lba` with the data of `data` (count x S blocks).
    void write_run(ULONG lba, const std::vector<UCHAR>& data, ULONG count)
    {
        for (ULONG i = 0; i < count; i++) {
            const std::vector<UCHAR> piece(data.begin() + i * S * BLK, data.begin() + (i + 1) * S * BLK);
            ASSERT_EQ(write(lba + i * S, piece).srb_status, SRB_STATUS_SUCCESS) << i;
        }
    }
    // The last full-size request of a run of `count` from `lba` is only in the cache.
    bool held_in_cache(ULONG lba, const std::vector<UCHAR>& data, ULONG count)
    {
        const ULONG last = count - 1;
        const std::vector<UCHAR> piece(data.begin() + last * S * BLK, data.begin() + count * S * BLK);
        return tav_cache_holds_writes(ext()) && card_bytes(lba + last * S, S * BLK) != piece;
    }
    ntsim_test::SrbResult synchronize_cache()
    {
        return disk()->execute({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    }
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

// What must write the cache back, each after a run whose last WRITE is held in a set.
enum class Flush { srb_flush, synchronize_cache, idle, stop, removal, sleep, hibernate, shutdown };
struct flush_case {
    const char* name;
    Flush how;
};
void PrintTo(const flush_case& c, std::ostream* os) { *os << c.name; }
const flush_case flush_cases[] = {
    {"SrbFlush", Flush::srb_flush}, {"SynchronizeCache", Flush::synchronize_cache},
    {"Idle", Flush::idle},          {"Stop", Flush::stop},
    {"Removal", Flush::removal},    {"Sleep", Flush::sleep},
    {"Hibernate", Flush::hibernate}, {"Shutdown", Flush::shutdown},
};

class E2eRwCacheFlush : public E2eRwCache, public ::testing::WithParamInterface<flush_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, E2eRwCacheFlush, ::testing::ValuesIn(flush_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eRwCacheFlush, WrittenDataReachTheCardInOrder)
{
    run_cache(ChipId::kc41a, [&] {
        const ULONG base = 16384, count = 5;
        // What the run overwrites was written before, so an old copy would show.
        fill_card(base, pattern(count * S * BLK, 1));
        const std::vector<UCHAR> data = pattern(count * S * BLK, 40);
        write_run(base, data, count);
        ASSERT_TRUE(held_in_cache(base, data, count)) << "nothing left to write back";
        switch (GetParam().how) {
        case Flush::srb_flush:
            EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
            break;
        case Flush::synchronize_cache:
            EXPECT_EQ(SRB_STATUS(synchronize_cache().srb_status), SRB_STATUS_SUCCESS);
            break;
        case Flush::idle:
            tav_delay_ms(TAV_CACHE_IDLE_FLUSH_MS + 200);
            break;
        case Flush::stop:
            ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
            break;
        case Flush::removal:
            ASSERT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
            break;
        case Flush::sleep:
        case Flush::hibernate:
            ASSERT_EQ(ntsim::power::set_system_state(GetParam().how == Flush::sleep ? PowerSystemSleeping3
                                                                                     : PowerSystemHibernate),
                      STATUS_SUCCESS);
            break;
        case Flush::shutdown:
            ntsim::io::send_shutdown();
            break;
        }
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
        if (GetParam().how == Flush::removal)
            return;
        EXPECT_FALSE(tav_cache_holds_writes(ext()));
        EXPECT_EQ(cache().cacheBufferFlag, 0);
        if (GetParam().how == Flush::stop) {
            ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
            ASSERT_TRUE(wait_ready());
        } else if (GetParam().how == Flush::sleep || GetParam().how == Flush::hibernate) {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            ASSERT_TRUE(wait_ready());
        }
        std::vector<UCHAR> got;
        ASSERT_EQ(read(base, S, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    });
}

} // namespace
