// Legacy Memory Sticks through the whole stack: identification, the segment tables built
// from the NAND model's extra data, and data byte for byte through the child disk.
#include "e2e_ms_legacy_fixture.h"

namespace {

using e2e_ms_legacy::LogicalDisk;
using e2e_ms_legacy::MsLegacyReaderTest;
using hwsim::kc::ChipId;

class MsLegacy : public MsLegacyReaderTest {};

TEST_F(MsLegacy, SmallCardIdentifiesAndKeepsData)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    run_legacy({}, p, [&] {
        EXPECT_EQ(ms_record()->capacity, 7904u);
        EXPECT_EQ(ms_block_of()->page_shift, 4);
        EXPECT_EQ(ms_record()->interface_byte, 0x10);
        const std::vector<UCHAR> data = pattern(40 * 512, 1);
        EXPECT_EQ(write(10, data).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::vector<UCHAR> back;
        EXPECT_EQ(read(10, 40, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, data);
    });
}

} // namespace

namespace {

// A write cut by a power loss after each number of card commands in turn: after the card
// comes back every sector of the run holds its old or its new bytes, and every other
// sector what was written before. The run starts at page 1 of one block and ends at page
// 14 of the next, so it takes the head copy, the page writes, the tail copy and both
// retirements; its new blocks are higher-numbered than the old ones, so the conflict rule
// cannot keep the old block by block order alone. The cut points are shared out over four shards (n = shard + 1, + 4, ...),
// each on its own card: together they cut the write after every command.
class MsLegacyPowerLoss : public MsLegacyReaderTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(MsLegacyPowerLoss, EveryCommandOfAWrite)
{
    const unsigned shard = GetParam();
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    run_legacy({}, p, [&] {
        LogicalDisk disk(7904);
        const ULONG area = 64; // four blocks: the run and its neighbours
        const std::vector<UCHAR> before = pattern(area * 512, 1);
        ASSERT_EQ(write(0, before).srb_status, SRB_STATUS_SUCCESS) << failures();
        disk.wrote(0, before);
        const ULONG lba = 1, count = 30;
        unsigned cuts = 0;
        for (unsigned n = shard + 1; n < 2000; n += 4) {
            // A whole write first: the blocks of the run then sit below the ring's next
            // ones, so the cut write's new blocks are the higher-numbered of each pair.
            const std::vector<UCHAR> settled = pattern(count * 512, int(n + 5000));
            ASSERT_EQ(write(lba, settled).srb_status, SRB_STATUS_SUCCESS) << "n=" << n << failures();
            disk.wrote(lba, settled);
            const std::vector<UCHAR> data = pattern(count * 512, int(n + 1));
            with_card([&](hwsim::cards::MsLegacyCard& c) { c.lose_power_after(n); });
            const bool ok = write(lba, data).srb_status == SRB_STATUS_SUCCESS;
            const bool lost = with_card([](hwsim::cards::MsLegacyCard& c) {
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
            const std::vector<UCHAR> run(shown.begin() + lba * 512, shown.begin() + (lba + count) * 512);
            ASSERT_EQ(disk.settle(lba, data, run), UINT32_MAX) << "n=" << n;
            ASSERT_EQ(std::vector<UCHAR>(shown.begin(), shown.begin() + lba * 512), disk.expected(0, lba))
                << "n=" << n;
            ASSERT_EQ(std::vector<UCHAR>(shown.begin() + (lba + count) * 512, shown.end()),
                      disk.expected(lba + count, area - lba - count))
                << "n=" << n;
        }
        EXPECT_GT(cuts, 20u);
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(shown, disk.expected(0, area));
        EXPECT_EQ(with_card([](hwsim::cards::MsLegacyCard& c) { return c.stats().double_programs; }), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, MsLegacyPowerLoss, ::testing::Values(0u, 1u, 2u, 3u));

} // namespace
