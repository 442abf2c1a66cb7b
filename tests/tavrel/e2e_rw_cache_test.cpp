// The read-ahead and write-back cache of UHS-II cards through the whole stack: sequential
// full-size READs served from sets read ahead, full-size WRITEs gathered and written back,
// and what the card holds compared with what was written, byte for byte, after every
// event that must write the cache back.
#include "e2e_rw_cache_fixture.h"

#include <cstring>

#include <support/user_caller.h>

namespace {

using namespace rw_cache_test;
using hwsim::kc::ChipId;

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
        ASSERT_TRUE(wait_read_ahead_in(base + 6 * S));
        fill_card(base + 6 * S, pattern(2 * S * BLK, 99));
        for (ULONG i = 6; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
    });
}

// A TEST UNIT READY between cached READs leaves the run cached; a READ that forces unit
// access is not cached, ends the run and reads the card.
TEST_F(E2eRwCache, TestUnitReadyKeepsTheRunAndForcedUnitAccessEndsIt)
{
    run_cache(ChipId::kc41a, [&] {
        const ULONG base = 49152;
        const std::vector<UCHAR> data = pattern(8 * S * BLK, 8);
        fill_card(base, data);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 3; i++)
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
        ASSERT_EQ(cache().curCacheMode, TAV_CACHE_MODE_READ);
        // Requests 3 (in the set of 2 and 3) and 4 and 5 (read ahead) now come from the sets.
        ASSERT_TRUE(wait_for([&] { return (cache().cacheFinishFlag & 3) == 3; }));
        const std::vector<UCHAR> changed = pattern(3 * S * BLK, 80);
        fill_card(base + 3 * S, changed);
        EXPECT_EQ(SRB_STATUS(test_unit_ready().srb_status), SRB_STATUS_SUCCESS);
        ASSERT_EQ(read(base + 3 * S, S, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 3 * S * BLK)) << "the TEST UNIT READY ended the run";
        const ULONG lba = base + 4 * S;
        const std::vector<UCHAR> fua = {0x28, 0x08, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba),
                                        0, UCHAR(S >> 8), UCHAR(S), 0};
        ASSERT_EQ(SRB_STATUS(disk()->execute(fua, SRB_FLAGS_DATA_IN, &got, S * BLK).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), changed.begin() + S * BLK)) << "served from a set";
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_NONE);
    });
}

// A run up to the card's last block: no read-ahead goes past the end, and every request
// returns the card's data.
TEST_F(E2eRwCache, RunToTheEndOfTheCard)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG requests = 12;
        const ULONG base = ULONG(sd_record()->capacity) - requests * S;
        const std::vector<UCHAR> data = pattern(requests * S * BLK, 9);
        fill_card(base, data);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
        for (ULONG i = 0; i < TAV_CACHE_SETS; i++)
            EXPECT_LE(cache().cacheLba[i] + L, sd_record()->capacity) << i;
    });
}

// The settings: off, on for reads only, on for both; what is cached, and what the LUN's
// write-cache property says.
struct setting_case {
    const char* name;
    const char* parameters;
    bool thread, reads, writes;
};
void PrintTo(const setting_case& c, std::ostream* os) { *os << c.name; }
const setting_case setting_cases[] = {
    {"Off", "\"SD40CacheReadEnable\"=dword:00000000\n\"SD40CacheWriteEnable\"=dword:00000000\n", false, false, false},
    {"ReadsOnly", "\"SD40CacheReadEnable\"=dword:00000001\n\"SD40CacheWriteEnable\"=dword:00000000\n", true, true, false},
    {"Both", "", true, true, true},
    {"NoBuffers", "\"TDMASize\"=dword:00000000\n", false, false, false},
};

class E2eRwCacheSettings : public E2eRwCache, public ::testing::WithParamInterface<setting_case> {};
INSTANTIATE_TEST_SUITE_P(Cases, E2eRwCacheSettings, ::testing::ValuesIn(setting_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eRwCacheSettings, CachesWhatTheSettingsAllow)
{
    const setting_case& c = GetParam();
    run_cache(ChipId::kc42a, [&] {
        EXPECT_EQ(cache().CacheRWThread != nullptr, c.thread);
        const ULONG base = 4096, count = 5;
        const std::vector<UCHAR> old = pattern(count * S * BLK, 2);
        fill_card(base, old);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < count; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), old.begin() + i * S * BLK)) << i;
        }
        EXPECT_EQ(cache().curCacheMode == TAV_CACHE_MODE_READ, c.reads);
        const std::vector<UCHAR> data = pattern(count * S * BLK, 30);
        write_run(base, data, count);
        EXPECT_EQ(held_in_cache(base, data, count), c.writes);
        STORAGE_PROPERTY_QUERY q = {};
        q.PropertyId = StorageDeviceWriteCacheProperty;
        q.QueryType = PropertyStandardQuery;
        STORAGE_WRITE_CACHE_PROPERTY p = {};
        ULONG_PTR information = 0;
        ASSERT_EQ(disk()->device_control(IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), &p, sizeof(p), &information),
                  STATUS_SUCCESS);
        EXPECT_EQ(information, sizeof(p));
        EXPECT_EQ(p.WriteCacheType, c.writes ? WriteCacheTypeWriteBack : WriteCacheTypeNone);
        EXPECT_EQ(p.FlushCacheSupported, c.writes ? TRUE : FALSE);
        EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
    }, c.parameters);
}

// A mixed workload against a reference copy of the card: sequential read and write runs
// long enough to be cached, short and random requests, runs that break, overlap or turn
// around, TEST UNIT READY between; every READ and, at the end, the card itself byte for
// byte.
TEST_F(E2eRwCache, MixedWorkloadMatchesAReferenceDisk)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 32768, span = 64 * S;
        std::vector<UCHAR> ref = pattern(span * BLK, 7);
        fill_card(base, ref);
        uint32_t seed = 12345;
        auto next = [&](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % n;
        };
        std::vector<UCHAR> got;
        for (int op = 0; op < 60; op++) {
            const uint32_t kind = next(5);
            const ULONG runs = 1 + next(7);
            const ULONG at = next(span / S - runs) * S;
            if (kind == 0 || kind == 1) { // sequential full-size reads
                for (ULONG i = 0; i < runs; i++) {
                    ASSERT_EQ(read(base + at + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << op;
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + (at + i * S) * BLK)) << op << " " << i;
                }
            } else if (kind == 2) { // sequential full-size writes
                for (ULONG i = 0; i < runs; i++) {
                    const std::vector<UCHAR> piece = pattern(S * BLK, int(100 + op * 8 + i));
                    ASSERT_EQ(write(base + at + i * S, piece).srb_status, SRB_STATUS_SUCCESS) << op;
                    std::copy(piece.begin(), piece.end(), ref.begin() + (at + i * S) * BLK);
                }
            } else if (kind == 3) { // a short write, then a short read of it
                const ULONG lba = next(span - 8);
                const std::vector<UCHAR> piece = pattern(8 * BLK, int(op));
                ASSERT_EQ(write(base + lba, piece).srb_status, SRB_STATUS_SUCCESS) << op;
                std::copy(piece.begin(), piece.end(), ref.begin() + lba * BLK);
                ASSERT_EQ(read(base + lba, 8, &got).srb_status, SRB_STATUS_SUCCESS) << op;
                ASSERT_EQ(got, piece) << op;
            } else {
                EXPECT_EQ(SRB_STATUS(test_unit_ready().srb_status), SRB_STATUS_SUCCESS) << op;
            }
        }
        EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(base, span * BLK), ref);
    });
}

// A MaxTransferLength between two multiples of 512 is taken rounded down: the buffers hold
// whole sectors, and cached READs and WRITEs move the card's data unshifted.
TEST_F(E2eRwCache, MaxTransferLengthBetweenSectorsKeepsTheDataInPlace)
{
    run_cache(ChipId::kc42, [&] {
        EXPECT_EQ(+ext()->CurrentPara->max_transfer_len, ULONG(S) * BLK);
        const ULONG base = 20480, count = 8;
        const std::vector<UCHAR> old = pattern(count * S * BLK, 12);
        fill_card(base, old);
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < count; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), old.begin() + i * S * BLK)) << i;
        }
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_READ);
        const std::vector<UCHAR> data = pattern(count * S * BLK, 13);
        write_run(base, data, count);
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_WRITE);
        EXPECT_EQ(SRB_STATUS(synchronize_cache().srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
    }, "\"MaxTransferLength\"=dword:00010100\n");
}

// A pass-through READ of blocks whose WRITE is held in a set reads what the LUN's caller
// wrote: requests beside the cache see the card after the cache has written it back.
TEST_F(E2eRwCache, PassThroughSeesTheCachedWrites)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 45056, count = 5, last = base + (count - 1) * S;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 50);
        write_run(base, data, count);
        ASSERT_TRUE(held_in_cache(base, data, count));
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        SCSI_PASS_THROUGH h = {};
        h.Length = sizeof(h);
        h.CdbLength = 10;
        h.DataIn = SCSI_IOCTL_DATA_IN;
        h.DataTransferLength = S * BLK;
        h.DataBufferOffset = sizeof(h);
        h.TimeOutValue = 10;
        const UCHAR cdb[10] = {0x28, 0, UCHAR(last >> 24), UCHAR(last >> 16), UCHAR(last >> 8), UCHAR(last), 0,
                               UCHAR(S >> 8), UCHAR(S), 0};
        std::memcpy(h.Cdb, cdb, sizeof(cdb));
        std::vector<UCHAR> bytes(sizeof(h) + S * BLK, 0);
        std::memcpy(bytes.data(), &h, sizeof(h));
        ntsim_test::UserBuffer in(bytes.size(), app.process()), out(bytes.size(), app.process());
        in.fill(bytes);
        ASSERT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, in, out), STATUS_SUCCESS);
        const std::vector<UCHAR> back = out.bytes(bytes.size());
        EXPECT_TRUE(std::equal(back.begin() + sizeof(h), back.end(), data.begin() + (count - 1) * S * BLK));
        EXPECT_FALSE(tav_cache_holds_writes(ext()));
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
