// The read/write cache when things go wrong: a write-back that fails is reported, never
// dropped in silence; a read-ahead that fails never serves its set; data held for a card
// that left the slot never reach a card; the reader going away with the cache busy
// neither crashes nor hangs.
#include "e2e_rw_cache_fixture.h"

namespace {

using namespace rw_cache_test;
using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;
using hwsim::kc::ChipId;

class E2eRwCacheFault : public E2eRwCache {
protected:
    // A data CRC error at block `block` of every transfer of `command` from now on. (A
    // sequential run of requests may be one transfer: a UHS-II stream.)
    void fail_transfers(uint8_t command, unsigned block)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        Fault f;
        f.kind = FaultKind::DataCrc;
        f.command = command;
        f.phase = FaultPhase::Data;
        f.block = block;
        f.times = 0;
        card().faults().add(f);
    }
    // Two full-size READs, then full-size WRITEs from the third request on (cached), with
    // every write command failing from now on.
    void read_then_write_run(ULONG lba, const std::vector<UCHAR>& data, ULONG count)
    {
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 2; i++)
            ASSERT_EQ(read(lba + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS);
        fail_transfers(25, 3);
        fail_transfers(24, 0);
        for (ULONG i = 2; i < count; i++) {
            const std::vector<UCHAR> piece(data.begin() + i * S * BLK, data.begin() + (i + 1) * S * BLK);
            ASSERT_EQ(write(lba + i * S, piece).srb_status, SRB_STATUS_SUCCESS) << i;
        }
        ASSERT_EQ(cache().curCacheMode, TAV_CACHE_MODE_WRITE);
    }
    // A run of `count` full-size WRITEs whose first two (uncached) open a pre-write stream
    // that the write-backs go on with; once the stream runs, a data CRC error is aimed at
    // block `block` of its first write-back, in the stream itself (no new write command
    // carries it). `later_writes_fail`: every write command sent from then on fails too.
    // Returns the journal mark taken when the fault was armed.
    size_t write_run_struck_in_stream(ULONG lba, const std::vector<UCHAR>& data, ULONG count, unsigned block,
                                      bool later_writes_fail = false)
    {
        const std::vector<UCHAR> head(data.begin(), data.begin() + 2 * S * BLK);
        write_run(lba, head, 2);
        const size_t from = mark();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            Fault f;
            f.kind = FaultKind::DataCrc;
            f.command = 25;
            f.phase = FaultPhase::Data;
            f.block = 2 * S + block;
            card().faults().add(f);
        }
        if (later_writes_fail) {
            fail_transfers(25, 3); // new commands only: the running stream is past block 3
            fail_transfers(24, 0);
        }
        for (ULONG i = 2; i < count; i++) {
            const std::vector<UCHAR> piece(data.begin() + i * S * BLK, data.begin() + (i + 1) * S * BLK);
            EXPECT_EQ(write(lba + i * S, piece).srb_status, SRB_STATUS_SUCCESS) << i;
        }
        EXPECT_EQ(cache().curCacheMode, TAV_CACHE_MODE_WRITE);
        return from;
    }
    void clear_faults()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        card().faults().clear();
    }
    static void expect_deferred_write_error(const ntsim_test::SrbResult& r)
    {
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        if (r.sense.empty())
            return; // a request without a sense buffer (the flush)
        EXPECT_EQ(r.sense[0], 0x71);        // deferred error
        EXPECT_EQ(r.sense[2] & 0x0F, 0x03); // MEDIUM ERROR
        EXPECT_EQ(r.sense[12], 0x0C);       // WRITE ERROR
    }
};

// A run that begins with two READs goes on with cached WRITEs (the run detection does
// not look at the direction), so the card sees no WRITE of the run before the first
// write-back: every write-back is a write command of its own that a fault can strike.
// Here every write fails: the flush says so with a deferred write error, once, and the
// LUN works on afterwards.
TEST_F(E2eRwCacheFault, FailedWriteBackIsReportedToTheFlush)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 20480, count = 5;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 60);
        read_then_write_run(base, data, count);
        ASSERT_TRUE(held_in_cache(base, data, count));
        expect_deferred_write_error(disk()->function(SRB_FUNCTION_FLUSH));
        clear_faults();
        EXPECT_FALSE(tav_cache_holds_writes(ext()));
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(SRB_STATUS(test_unit_ready().srb_status), SRB_STATUS_SUCCESS) << "reported twice";
        write_run(base, data, count);
        EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
    });
}

// A write-back struck inside the running stream: the stream ends at the bad block, the
// write-back is sent again in a command of its own, and every byte reaches the card.
TEST_F(E2eRwCacheFault, WriteBackStruckInTheStreamIsSentAgain)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 49152, count = 5;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 66);
        const size_t from = write_run_struck_in_stream(base, data, count, 3);
        EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_FALSE(commands_since(from, {25}).empty()) << "the fault never struck the stream";
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
        EXPECT_EQ(cache().WriteBackFailedLuns, 0);
    });
}

// The same stream fault with every later write command failing as well: the failure is
// reported to the flush, once, and the LUN works on.
TEST_F(E2eRwCacheFault, WriteBackFailedInTheStreamIsReportedToTheFlush)
{
    run_cache(ChipId::kc42a, [&] {
        const ULONG base = 53248, count = 5;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 67);
        write_run_struck_in_stream(base, data, count, S + 5, true);
        expect_deferred_write_error(disk()->function(SRB_FUNCTION_FLUSH));
        clear_faults();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(SRB_STATUS(test_unit_ready().srb_status), SRB_STATUS_SUCCESS) << "reported twice";
        write_run(base, data, count);
        EXPECT_EQ(SRB_STATUS(disk()->function(SRB_FUNCTION_FLUSH).srb_status), SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(base, count * S * BLK), data);
    });
}

// The first set's write-back fails while the run goes on: the run's next request hears of
// it and is not executed.
TEST_F(E2eRwCacheFault, FailedWriteBackIsReportedToTheNextRequest)
{
    run_cache(ChipId::kc42a, [&] {
        const ULONG base = 24576, count = 5;
        const std::vector<UCHAR> data = pattern(6 * S * BLK, 61);
        read_then_write_run(base, data, count);
        ASSERT_TRUE(wait_for([&] { return cache().WriteBackFailedLuns != 0; }, 60000));
        clear_faults();
        const std::vector<UCHAR> piece(data.begin() + count * S * BLK, data.end());
        expect_deferred_write_error(disk()->write(base + count * S, piece, BLK));
        EXPECT_EQ(cache().WriteBackFailedLuns, 0);
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(write(base + count * S, piece).srb_status, SRB_STATUS_SUCCESS);
    });
}

// Every read-ahead fails (its set transfers are longer than any single request, and the
// fault strikes past the first request's blocks): no request is served from a failed set,
// and every one returns the card's data.
TEST_F(E2eRwCacheFault, FailedReadAheadNeverServes)
{
    run_cache(ChipId::kc42a, [&] {
        const ULONG base = 12288, requests = 10;
        const std::vector<UCHAR> data = pattern(requests * S * BLK, 62);
        fill_card(base, data);
        // What an earlier run left in the sets must not show either.
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 6; i++)
            ASSERT_EQ(read(base + 40960 + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS);
        fail_transfers(18, S + 10);
        for (ULONG i = 0; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i * S * BLK)) << i;
        }
        clear_faults();
    });
}

// The card leaves with a WRITE held: the data are dropped and reported to the LUN's next
// request that is not a TEST UNIT READY (the disk's media polls would drop the report),
// and never written to the card that comes back, nor are sets read ahead for it before it
// left served afterwards.
TEST_F(E2eRwCacheFault, CardRemovedWhileTheCacheHoldsData)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 28672, count = 5;
        const std::vector<UCHAR> old = pattern(count * S * BLK, 3);
        fill_card(base, old);
        const std::vector<UCHAR> data = pattern(count * S * BLK, 63);
        write_run(base, data, count);
        ASSERT_TRUE(held_in_cache(base, data, count));
        remove_card();
        ASSERT_TRUE(wait_for([&] { return cache().WriteBackFailedLuns != 0; }, 30000));
        insert_card();
        ASSERT_TRUE(wait_for([&] { return tav_cache_card(ext()) != nullptr; }, 30000));
        const ULONG last = count - 1;
        EXPECT_TRUE(std::equal(old.begin() + last * S * BLK, old.end(),
                               card_bytes(base + last * S, S * BLK).begin()))
            << "held data reached the card after it came back";
        // The card's own change news goes to the TEST UNIT READY requests, polls included;
        // the loss waits for the next read.
        ASSERT_TRUE(wait_ready());
        std::vector<UCHAR> got;
        const ntsim_test::SrbResult r = read(base + last * S, S, &got);
        EXPECT_TRUE(r.sense.size() >= 14 && r.sense[0] == 0x71 && r.sense[12] == 0x0C) << "the loss was not reported";
        ASSERT_EQ(read(base + last * S, S, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), old.begin() + last * S * BLK));
    });
}

// The card leaves with a WRITE held and another card (another serial number) takes the
// slot: the loss was the card's that left, so the new card's first request, the READ
// CAPACITY the disk class sends once the medium has changed, is answered, not failed with
// that loss; nor does its next read hear of it.
TEST_F(E2eRwCacheFault, CardExchangedWhileTheCacheHoldsData)
{
    hwsim::cards::CardProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_profile("uhs2-b", &profile));
    profile.cid[12] = uint8_t(profile.cid[12] + 1); // another serial number
    hwsim::cards::seal_crc(profile.cid);
    hwsim::cards::SdCard other(machine.scheduler(), profile);
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 28672, count = 5;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 66);
        write_run(base, data, count);
        ASSERT_TRUE(held_in_cache(base, data, count));
        remove_card();
        ASSERT_TRUE(wait_for([&] { return cache().WriteBackFailedLuns != 0; }, 30000));
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().insert_sd(&other);
        }
        ASSERT_TRUE(wait_ready(30000));
        std::vector<UCHAR> answer;
        const ntsim_test::SrbResult r =
            disk()->execute({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &answer, 8);
        EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SUCCESS) << "the new card was failed with the old card's loss";
        std::vector<UCHAR> got;
        EXPECT_EQ(SRB_STATUS(read(base, S, &got).srb_status), SRB_STATUS_SUCCESS);
    });
}

// A read run is cached, the card leaves and comes back with other data: nothing read
// ahead for it before is served.
TEST_F(E2eRwCacheFault, NoSetSurvivesACardChange)
{
    run_cache(ChipId::kc41a, [&] {
        const ULONG base = 36864, requests = 8;
        fill_card(base, pattern(requests * S * BLK, 4));
        std::vector<UCHAR> got;
        for (ULONG i = 0; i < 4; i++)
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(cache().curCacheMode, TAV_CACHE_MODE_READ);
        remove_card();
        ASSERT_TRUE(wait_for([&] { return tav_cache_card(ext()) == nullptr; }, 30000));
        const std::vector<UCHAR> other = pattern(requests * S * BLK, 64);
        fill_card(base, other);
        insert_card();
        ASSERT_TRUE(wait_ready(30000));
        for (ULONG i = 4; i < requests; i++) {
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), other.begin() + i * S * BLK)) << i;
        }
    });
}

// The reader leaves (surprise removal) while a write-back may run and WRITEs are held:
// every request completes, the threads end, nothing hangs.
TEST_F(E2eRwCacheFault, SurpriseRemovalWithTheCacheBusy)
{
    run_cache(ChipId::kc42a, [&] {
        const ULONG base = 40960, count = 5;
        const std::vector<UCHAR> data = pattern(count * S * BLK, 65);
        write_run(base, data, count);
        ASSERT_TRUE(tav_cache_holds_writes(ext()));
        ntsim::pnp::surprise_remove(pdo());
    });
}

} // namespace
