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
        struct run {
            ULONG lba, count;
        };
        // Across zones 0/1 and 2/3, the card's end, a delayed write continued in place and
        // one overwritten before it was finished.
        const run runs[] = {{1000 * 32 - 20, 60}, {3000 * 32 - 1, 2}, {128000 - 40, 40},
                            {64, 10},             {74, 12},           {70, 3}};
        int seed = 1;
        for (const run& r : runs) {
            const std::vector<UCHAR> data = pattern(r.count * 512, seed++);
            ASSERT_EQ(write(r.lba, data).srb_status, SRB_STATUS_SUCCESS) << r.lba << failures();
            disk.wrote(r.lba, data);
        }
        auto check = [&](const char* when) {
            for (const run& r : runs) {
                std::vector<UCHAR> back;
                ASSERT_EQ(read(r.lba, USHORT(r.count), &back).srb_status, SRB_STATUS_SUCCESS) << when << failures();
                EXPECT_EQ(back, disk.expected(r.lba, r.count)) << when << " lba " << r.lba;
            }
        };
        check("before");
        ASSERT_TRUE(reinsert()) << failures();
        check("after the card came back");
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
        unsigned cuts = 0;
        for (unsigned n = shard + 1; n < 1000; n += 4) {
            // Whole blocks first: nothing is left pending when the cut write starts.
            const std::vector<UCHAR> settled = pattern(area * 512, int(n + 5000));
            ASSERT_EQ(write(0, settled).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            disk.wrote(0, settled);
            const std::vector<UCHAR> data = pattern(count * 512, int(n + 1));
            with_card([&](hwsim::cards::XdCard& c) { c.lose_power_after(n); });
            const bool ok = write(lba, data).srb_status == SRB_STATUS_SUCCESS;
            const bool lost = with_card([](hwsim::cards::XdCard& c) {
                const bool l = c.lost_power();
                c.lose_power_after(0);
                return l;
            });
            if (!lost) {
                ASSERT_TRUE(ok) << "n=" << n << failures();
                disk.wrote(lba, data);
                break;
            }
            cuts++;
            ASSERT_TRUE(reinsert()) << "n=" << n << failures();
            std::vector<UCHAR> shown;
            ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            ASSERT_EQ(disk.settle_area(lba, data, shown), "") << "n=" << n;
        }
        EXPECT_GT(cuts, 15u);
        ASSERT_TRUE(reinsert()) << failures(); // the pending block, merged at the rebuild
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(shown, disk.expected(0, area));
        EXPECT_EQ(with_card([](hwsim::cards::XdCard& c) { return c.stats().double_programs; }), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, XdPowerLoss, ::testing::Values(0u, 1u, 2u, 3u));

} // namespace
