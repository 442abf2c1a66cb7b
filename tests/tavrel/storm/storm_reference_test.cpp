// The storm's reference copy of the card judges what reads return and what the card holds:
// stale data, another sector's data and garbage are caught; data of a write in flight and
// both sides of a failed write are allowed.
#include <gtest/gtest.h>

#include <support/storm_reference.h>

namespace {

using storm::Reference;

std::vector<uint8_t> write_data(Reference& ref, uint64_t lba, uint32_t count, uint32_t* id)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ref.begin_write(lba, count, &bytes, id));
    return bytes;
}

TEST(StormReference, ReadsSeeTheLastAcknowledgedWriteOrOneInFlight)
{
    Reference ref(1000);
    uint32_t first = 0, second = 0;
    const std::vector<uint8_t> old_data = write_data(ref, 10, 2, &first);
    ref.end_write(first, true);

    // A read begun before the next write was sent may see it (it was in flight during the read).
    const uint32_t during = ref.begin_read(10, 2);
    const std::vector<uint8_t> new_data = write_data(ref, 10, 2, &second);
    EXPECT_EQ(ref.end_read(during, new_data), "");
    ref.end_write(second, true);

    // After the second write was acknowledged the first one's data is stale.
    const uint32_t after = ref.begin_read(10, 2);
    EXPECT_EQ(ref.end_read(after, new_data), "");
    const uint32_t stale = ref.begin_read(10, 2);
    EXPECT_NE(ref.end_read(stale, old_data), "");

    // A sector's bytes at another LBA, and bytes of no write, are wrong.
    const uint32_t moved = ref.begin_read(11, 1);
    EXPECT_NE(ref.end_read(moved, std::vector<uint8_t>(new_data.begin(), new_data.begin() + 512)), "");
    std::vector<uint8_t> garbage = new_data;
    garbage[700] ^= 1;
    const uint32_t flipped = ref.begin_read(10, 2);
    EXPECT_NE(ref.end_read(flipped, garbage), "");
    // Never written: zeros.
    const uint32_t blank = ref.begin_read(500, 1);
    EXPECT_EQ(ref.end_read(blank, std::vector<uint8_t>(512, 0)), "");
    // On a raw NAND card never-written sectors read erased (0xFF), and zeros are wrong there.
    Reference nand(100, 0xFF);
    const uint32_t erased = nand.begin_read(50, 1);
    EXPECT_EQ(nand.end_read(erased, std::vector<uint8_t>(512, 0xFF)), "");
    const uint32_t zeros = nand.begin_read(50, 1);
    EXPECT_NE(nand.end_read(zeros, std::vector<uint8_t>(512, 0)), "");
}

TEST(StormReference, AFailedWriteLeavesOldOrNewPerSectorAndWritesNeverOverlap)
{
    Reference ref(100);
    uint32_t id = 0, other = 0;
    const std::vector<uint8_t> data = write_data(ref, 0, 2, &id);
    std::vector<uint8_t> refused;
    EXPECT_FALSE(ref.begin_write(1, 4, &refused, &other)) << "a write overlapping one in flight was allowed";
    ref.end_write(id, false);

    std::vector<uint8_t> mixed = data;
    std::fill(mixed.begin() + 512, mixed.end(), 0); // sector 0 new, sector 1 old
    const std::vector<uint8_t> card = mixed;
    EXPECT_EQ(ref.check_card([&](uint64_t lba, uint32_t) {
        return std::vector<uint8_t>(card.begin() + lba * 512, card.begin() + (lba + 1) * 512);
    }), "");
    std::vector<uint8_t> other_bytes(1024, 0x5A);
    EXPECT_NE(ref.check_card([&](uint64_t, uint32_t) { return std::vector<uint8_t>(other_bytes.begin(), other_bytes.begin() + 512); }), "");
}

TEST(StormReference, ACardLostAfterTheLastFlushMayKeepWhatTheFlushLeft)
{
    Reference ref(100);
    uint32_t flushed_id = 0, written_back_id = 0, cached_id = 0;
    const std::vector<uint8_t> flushed = write_data(ref, 5, 1, &flushed_id);
    ref.end_write(flushed_id, true);
    ref.flushed(ref.begin_flush());
    const std::vector<uint8_t> written_back = write_data(ref, 5, 1, &written_back_id);
    ref.end_write(written_back_id, true);
    const std::vector<uint8_t> cached = write_data(ref, 5, 1, &cached_id);
    ref.end_write(cached_id, true);
    auto card_holds = [&](const std::vector<uint8_t>& bytes) {
        return ref.check_card([&](uint64_t, uint32_t) { return bytes; });
    };
    EXPECT_NE(card_holds(flushed), "") << "an acknowledged write was taken as lost while the card stayed";
    EXPECT_NE(card_holds(written_back), "");
    ref.card_lost();
    EXPECT_EQ(card_holds(flushed), "");
    EXPECT_EQ(card_holds(written_back), "") << "the cache may have written back an older write";
    EXPECT_EQ(card_holds(cached), "");
    EXPECT_NE(card_holds(std::vector<uint8_t>(512, 0)), "") << "data from before the flush came back";
}

// A write the cache acknowledged after the card went (the driver had not seen it go) may be
// dropped with the cache; once the card is seen back, an acknowledged write holds again.
TEST(StormReference, AWriteAcknowledgedWhileTheCacheMayDropItIsOldOrNew)
{
    Reference ref(100);
    uint32_t kept_id = 0, dropped_id = 0, after_id = 0;
    const std::vector<uint8_t> kept = write_data(ref, 7, 1, &kept_id);
    ref.end_write(kept_id, true);
    ref.flushed(ref.begin_flush());
    ref.card_lost();
    ref.cache_may_drop(true);
    const std::vector<uint8_t> dropped = write_data(ref, 7, 1, &dropped_id);
    ref.end_write(dropped_id, true);
    auto card_holds = [&](const std::vector<uint8_t>& bytes) {
        return ref.check_card([&](uint64_t, uint32_t) { return bytes; });
    };
    EXPECT_EQ(card_holds(kept), "") << "the write the cache dropped took the flushed data's place";
    EXPECT_EQ(card_holds(dropped), "");
    ref.cache_may_drop(false);
    const std::vector<uint8_t> after = write_data(ref, 7, 1, &after_id);
    ref.end_write(after_id, true);
    EXPECT_NE(card_holds(kept), "") << "a write acknowledged with the card back was taken as droppable";
    EXPECT_EQ(card_holds(after), "");
}

} // namespace
