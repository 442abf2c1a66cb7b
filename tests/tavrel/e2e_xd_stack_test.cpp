// xD cards through the whole stack on the test chip with the xD slot on: insertion seen
// by the chip's presence bit and change event, identification, the child disk's reads and
// writes byte for byte across zone boundaries, removal, and the tables rebuilt at the
// next insertion.
#include "e2e_xd_fixture.h"

namespace {

using e2e_xd::LogicalDisk;
using e2e_xd::XdReaderTest;

class XdStack : public XdReaderTest {};

TEST_F(XdStack, InsertedIdentifiedAndKeepsDataAcrossZones)
{
    run_xd(0x76, [&] {
        EXPECT_EQ(xd_record()->capacity, 128000u);
        EXPECT_EQ(xd_block_of()->zone_cnt, 4u);
        std::vector<UCHAR> capacity;
        ASSERT_EQ(disk()->execute({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &capacity, 8).srb_status,
                  SRB_STATUS_SUCCESS);
        EXPECT_EQ(ULONG(capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3]), 128000u - 1);

        LogicalDisk disk(128000);
        // Across zones 0/1 and 2/3, the card's end, a delayed write continued in place and
        // one overwritten before it was finished.
        const std::vector<DiskRun> runs = {{1000 * 32 - 20, 60}, {3000 * 32 - 1, 2}, {128000 - 40, 40},
                                           {64, 10},             {74, 12},           {70, 3}};
        ASSERT_NO_FATAL_FAILURE(write_runs(disk, runs, 1, pattern));
        ASSERT_NO_FATAL_FAILURE(check_runs(disk, runs, "before"));
        ASSERT_TRUE(reinsert()) << failures();
        check_runs(disk, runs, "after the card came back");
        EXPECT_EQ(with_card([](hwsim::cards::XdCard& c) { return c.stats().double_programs; }), 0u);
    });
}

TEST_F(XdStack, RemovedCardIsLetGoAndReadsFail)
{
    run_xd(0x75, [&] {
        ASSERT_EQ(write(0, pattern(4 * 512, 3)).srb_status, SRB_STATUS_SUCCESS) << failures();
        remove_xd();
        EXPECT_TRUE(wait_for([&] { return !(xd_record()->flags & (CARD_READY | CARD_INSERTED)); }, 3000))
            << failures();
        EXPECT_NE(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> back;
        EXPECT_NE(read(0, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        insert_xd();
        ASSERT_TRUE(wait_ready(8000)) << failures();
        ASSERT_EQ(read(0, 4, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, pattern(4 * 512, 3));
    });
}

// A card whose device code is unknown at every timing is refused, and nothing on it is
// written.
TEST_F(XdStack, UnknownCardIsRefused)
{
    run_xd(
        0x42,
        [&] {
            EXPECT_FALSE(xd_record()->flags & CARD_READY);
            EXPECT_NE(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(with_card([](hwsim::cards::XdCard& c) { return c.stats().programs + c.stats().erases; }), 0u);
        },
        false);
}

} // namespace

namespace {

// A write cut by a power loss after each number of card operations in turn: after the card
// comes back every sector of the run holds its old or its new bytes, and every other
// sector what was written before. The run starts at page 1 of one block and ends at page
// 14 of the third, so it takes the head copy, two blocks finished at once (their old
// blocks erased) and a block left pending. The cut points are shared out over four shards
// (n = shard + 1, + 4, ...), each on its own card: together they cut every operation.
class XdPowerLoss : public XdReaderTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(XdPowerLoss, EveryOperationOfAWrite)
{
    const unsigned shard = GetParam();
    run_xd(0x73, [&] {
        LogicalDisk disk(32000);
        const ULONG area = 4 * 32; // the blocks of the run and the next one
        const ULONG lba = 1, count = 31 + 32 + 15;
        // Whole blocks first: nothing is left pending when the cut write starts.
        unsigned cuts = 0;
        ASSERT_NO_FATAL_FAILURE(sweep_power_losses(disk, area, {0, area}, lba, count, shard, 1000, pattern, &cuts));
        EXPECT_GT(cuts, 15u);
        ASSERT_TRUE(reinsert()) << failures(); // the pending block, merged at the rebuild
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(shown, disk.expected(0, area));
        EXPECT_EQ(with_card([](hwsim::cards::XdCard& c) { return c.stats().double_programs; }), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, XdPowerLoss, ::testing::Values(0u, 1u, 2u, 3u));

// A write into logical blocks that have no block yet (it goes straight into new blocks) cut
// by a power loss after each card operation in turn, each cut in a fresh area of the card:
// after the card comes back every sector of the run holds its erased bytes or its new ones
// (a torn page included: the rebuild merges the unfinished block with erased bytes), and
// the rest of the area is still erased.
TEST_F(XdStack, PowerLossWhileWritingWhereNothingWasWritten)
{
    run_xd(0x73, [&] {
        LogicalDisk disk(32000);
        const ULONG area = 4 * 32, count = 31 + 32 + 15;
        unsigned cuts = 0;
        for (unsigned n = 1; n < 200; n++) {
            const ULONG base = (n - 1) * area, lba = base + 1;
            ASSERT_LE(base + area, 32000u);
            const std::vector<UCHAR> data = pattern(count * 512, int(n + 700));
            lose_power_after(n);
            const bool ok = write(lba, data).srb_status == SRB_STATUS_SUCCESS;
            if (!power_was_lost()) {
                ASSERT_TRUE(ok) << "n=" << n << failures();
                break;
            }
            cuts++;
            ASSERT_TRUE(reinsert()) << "n=" << n << failures();
            std::vector<UCHAR> shown;
            ASSERT_EQ(read(base, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            const std::vector<UCHAR> run(shown.begin() + 512, shown.begin() + ptrdiff_t((1 + count) * 512));
            EXPECT_EQ(disk.settle(lba, data, run), UINT32_MAX) << "n=" << n;
            EXPECT_EQ(std::vector<UCHAR>(shown.begin(), shown.begin() + 512), disk.expected(base, 1)) << "n=" << n;
            EXPECT_EQ(std::vector<UCHAR>(shown.begin() + ptrdiff_t((1 + count) * 512), shown.end()),
                      disk.expected(lba + count, area - 1 - count))
                << "n=" << n;
        }
        EXPECT_GT(cuts, 77u); // every page of the run at least
    });
}

// A write left pending (reported done, its block open) and finished by the next command: a
// power loss at every operation of that finish (the tail pages copied, the old block
// superseded and erased) keeps the reported write whole and every other sector as before.
// The spare bytes carry no age, so an old block that outlived its erase must not take the
// logical block back from its complete copy.
TEST_F(XdStack, PowerLossWhileAPendingWriteIsFinished)
{
    run_xd(0x73, [&] {
        LogicalDisk disk(32000);
        const ULONG area = 3 * 32;
        const ULONG lba = 32 + 4, count = 10; // inside the second block: left pending
        unsigned cuts = 0;
        for (unsigned n = 1; n < 200; n++) {
            const std::vector<UCHAR> settled = pattern(area * 512, int(n + 9000));
            ASSERT_EQ(write(0, settled).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            disk.wrote(0, settled);
            const std::vector<UCHAR> data = pattern(count * 512, int(n + 300));
            ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            disk.wrote(lba, data);
            lose_power_after(n);
            std::vector<UCHAR> shown;
            const bool ok = read(0, 8, &shown).srb_status == SRB_STATUS_SUCCESS; // finishes the pending write
            const bool lost = power_was_lost();
            if (!lost) {
                ASSERT_TRUE(ok) << "n=" << n << failures();
                break;
            }
            cuts++;
            ASSERT_TRUE(reinsert()) << "n=" << n << failures();
            ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            ASSERT_EQ(shown, disk.expected(0, area)) << "n=" << n;
        }
        EXPECT_GT(cuts, 17u); // at least the tail copy, the mark and the erase
        EXPECT_EQ(with_card([](hwsim::cards::XdCard& c) { return c.stats().double_programs; }), 0u);
    });
}

// The card is exchanged for a blank one faster than the polling pass looks (out and in at
// one instant): a raw NAND card has no identity a command could tell, so only the slot's
// change latch says that the card the record describes is gone. A write at once must not
// reach the new card through the old card's tables (it did, and the new card's table build
// then took a block of it for blank, or mapped old-table blocks as data); the new card is
// identified afresh and holds nothing the driver did not write to it.
TEST_F(XdStack, CardExchangedBetweenPollingPassesIsNotWrittenThroughTheOldTables)
{
    hwsim::cards::XdCard other(0x75);
    run_xd(0x75, [&] {
        ASSERT_EQ(write(96, pattern(32 * 512, 6)).srb_status, SRB_STATUS_SUCCESS) << failures();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_xd();
            chip().insert_xd(&other);
        }
        EXPECT_NE(write(101, pattern(4 * 512, 7)).srb_status, SRB_STATUS_SUCCESS)
            << "a write went to the new card through the old card's tables";
        tav_delay_ms(2000);
        ASSERT_TRUE(wait_ready(8000)) << failures();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(other.stats().programs, 0u) << "the new card was written before it was identified";
        }
        std::vector<UCHAR> back;
        ASSERT_EQ(read(96, 32, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, std::vector<UCHAR>(32 * 512, 0xFF));
        const std::vector<UCHAR> data = pattern(8 * 512, 8);
        ASSERT_EQ(write(101, data).srb_status, SRB_STATUS_SUCCESS) << failures();
        ASSERT_EQ(read(101, 8, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, data);
    });
}

// The card is exchanged for a blank one while a write runs, inside the lookup that gives
// the write's logical block (it had none) a fresh ring block: the command the exchange
// meets fails, and so must every later one until the polling pass has let the old card
// go. The lookup's next ring block went to the new card through the old card's tables, and
// the write went on there and was reported done.
TEST_F(XdStack, CardExchangedDuringAWriteGetsNothingOfIt)
{
    hwsim::cards::XdCard other(0x75);
    run_xd(0x75, [&] {
        const unsigned before = with_card([](hwsim::cards::XdCard& c) { return c.stats().programs; });
        bool acked = true;
        PKTHREAD writer = kernel.start_thread(
            "writer", [&] { acked = write(0, pattern(32 * 512, 9)).srb_status == SRB_STATUS_SUCCESS; });
        while (with_card([](hwsim::cards::XdCard& c) { return c.stats().programs; }) < before + 3)
            tav_stall_us(50);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().remove_xd();
            chip().insert_xd(&other);
        }
        KeWaitForSingleObject(writer, Executive, KernelMode, FALSE, nullptr);
        EXPECT_FALSE(acked) << "a write was reported done across the exchange";
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(other.stats().programs, 0u) << "the new card was written through the old card's tables";
        }
        ASSERT_TRUE(wait_ready(8000)) << failures();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(0, 32, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, std::vector<UCHAR>(32 * 512, 0xFF));
    });
}

// The reader goes at once (a surprise removal) while a card it mapped is in the slot: no
// power-down releases the card, and the record's end gives its zone tables back (the
// verifier at the test's end sees every pool block returned).
TEST_F(XdStack, SurpriseRemovalWithACardInUseLeaksNothing)
{
    run_xd(0x75, [&] {
        ASSERT_EQ(write(40000, pattern(8 * 512, 5)).srb_status, SRB_STATUS_SUCCESS) << failures();
        ntsim::pnp::surprise_remove(pdo());
        ntsim::pnp::wait_idle();
    });
}

} // namespace
