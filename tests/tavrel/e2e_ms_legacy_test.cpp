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
        // A whole write of the run first: its blocks then sit below the ring's next ones, so
        // the cut write's new blocks are the higher-numbered of each pair.
        unsigned cuts = 0;
        ASSERT_NO_FATAL_FAILURE(sweep_power_losses(disk, area, {lba, count}, lba, count, shard, 2000, pattern, &cuts));
        EXPECT_GT(cuts, 20u);
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(shown, disk.expected(0, area));
        EXPECT_EQ(with_card([](hwsim::cards::MsLegacyCard& c) { return c.stats().double_programs; }), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, MsLegacyPowerLoss, ::testing::Values(0u, 1u, 2u, 3u));

} // namespace

namespace {

UCHAR sense_key(const ntsim_test::SrbResult& r) { return r.sense.size() > 2 ? UCHAR(r.sense[2] & 0x0F) : 0xFF; }

constexpr UCHAR KEY_NOT_READY = 0x02, KEY_MEDIUM_ERROR = 0x03, KEY_DATA_PROTECT = 0x07;

// Runs that cross segment boundaries (the second segment holds a listed defect, the third
// a factory bad block) and the card's end, byte for byte, before and after the card was
// taken out and its tables rebuilt from the extra data.
TEST_F(MsLegacy, RunsAcrossSegmentsWithDefectsAndBadBlocks)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy");
    run_legacy({}, p, [&] {
        EXPECT_EQ(ms_record()->capacity, 63424u);
        EXPECT_EQ(ms_block_of()->segment_cnt, 4u);
        LogicalDisk disk(63424);
        const std::vector<DiskRun> runs = {{494 * 32 - 40, 100}, {990 * 32 - 17, 50}, {1486 * 32 - 1, 2},
                                           {63424 - 33, 33},     {3, 70},             {494 * 32 - 40, 7}};
        ASSERT_NO_FATAL_FAILURE(write_runs(disk, runs, 10, pattern));
        ASSERT_NO_FATAL_FAILURE(check_runs(disk, runs, "before"));
        ASSERT_TRUE(reinsert()) << failures();
        check_runs(disk, runs, "after the rebuild");
        with_card([&](hwsim::cards::MsLegacyCard& c) {
            EXPECT_EQ(c.stats().double_programs, 0u);
            EXPECT_FALSE(c.meta(700, 0).programmed); // the listed defect is never used
            EXPECT_FALSE(c.meta(1500, 0).programmed); // nor the block bad from the factory
            EXPECT_FALSE(c.meta(1500, 0).overwrite & 0x80);
        });
    });
}

// Cards whose boot block describes more than the tables hold are refused before any table
// is built, and nothing on them is erased or programmed.
struct RefusedCase {
    const char* what;
    unsigned pages;
    unsigned blocks;
    uint8_t effective_high;
    unsigned defects_in_segment0;
};

class MsLegacyRefused : public MsLegacyReaderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(MsLegacyRefused, CardIsRefusedUntouched)
{
    const RefusedCase c = GetParam();
    hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    p.pages_per_block = c.pages;
    p.blocks = c.blocks;
    p.effective_high = c.effective_high;
    for (unsigned i = 0; i < c.defects_in_segment0; i++)
        p.defect_list.push_back(uint16_t(100 + i));
    run_legacy(
        {}, p,
        [&] {
            EXPECT_FALSE(ms_record()->flags & CARD_READY) << c.what;
            EXPECT_EQ(ms_block_of()->zone_tbl, nullptr) << c.what;
            with_card([&](hwsim::cards::MsLegacyCard& card) {
                EXPECT_EQ(card.stats().erases, 0u) << c.what;
                EXPECT_EQ(card.stats().programs, 0u) << c.what;
            });
        },
        false);
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, MsLegacyRefused,
    ::testing::Values(RefusedCase{"18 segments", 32, 9216, 20, 0}, RefusedCase{"no whole segment", 16, 500, 1, 0},
                      RefusedCase{"capacity beyond its one segment", 32, 512, 17, 0},
                      RefusedCase{"4 KiB blocks", 8, 512, 1, 0},
                      RefusedCase{"eleven defects in one segment", 16, 512, 1, 11}));

// A card whose blocks already carry logical blocks 0-493 (block i + 2), with page 0 of each
// holding a known pattern, a conversion-table block and a duplicate in the last segment.
void format_card(hwsim::cards::MsLegacyCard& c)
{
    for (unsigned l = 0; l < 494; l++) {
        c.preset_block(l + 2, 0xF8, 0xFF, uint16_t(l));
        const std::vector<UCHAR> data = MsLegacyReaderTest::pattern(512, int(l));
        c.preset_data(l + 2, 0, data.data());
    }
    c.preset_block(500, 0xF8, 0xF7, 7);  // conversion-table block
    c.preset_block(501, 0xF8, 0xFF, 20); // a second claim on logical block 20
}

// Write protection, by the switch or by a read-only device type: the table build neither
// erases nor programs, a read never writes (not even on an uncorrectable page), and a write
// is refused with the data-protect sense.
class MsLegacyProtected : public MsLegacyReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(MsLegacyProtected, NothingIsWritten)
{
    hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    if (GetParam() == 0)
        p.wp_switch = true;
    else
        p.device_type = UCHAR(GetParam());
    run_legacy({}, p,
               [&] {
                   EXPECT_TRUE(ms_record()->flags & CARD_WP);
                   std::vector<UCHAR> back;
                   ASSERT_EQ(read(30 * 16, 1, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
                   EXPECT_EQ(back, pattern(512, 30));
                   const ntsim_test::SrbResult bad = read(40 * 16, 16, &back);
                   EXPECT_NE(bad.srb_status, SRB_STATUS_SUCCESS);
                   EXPECT_EQ(sense_key(bad), KEY_MEDIUM_ERROR);
                   const ntsim_test::SrbResult w = write(0, pattern(512, 99));
                   EXPECT_NE(w.srb_status, SRB_STATUS_SUCCESS);
                   EXPECT_EQ(sense_key(w), KEY_DATA_PROTECT);
                   with_card([&](hwsim::cards::MsLegacyCard& c) {
                       EXPECT_EQ(c.stats().erases, 0u);
                       EXPECT_EQ(c.stats().programs, 0u);
                       EXPECT_EQ(c.stats().refused_writes, 0u);
                       EXPECT_EQ(c.meta(500, 0).logical, 7u); // the conversion-table block stays
                   });
               },
               true, [](hwsim::cards::MsLegacyCard& c) {
                   format_card(c);
                   c.make_uncorrectable(42, 3); // logical block 40, page 3
               });
}

INSTANTIATE_TEST_SUITE_P(SwitchOrDeviceType, MsLegacyProtected, ::testing::Values(0, 1, 3));

// Two blocks claiming one logical block: equal update-status bits keep the higher block,
// different bits the block whose bit is 0 (the source of an unfinished update); the loser
// is erased into the ring.
TEST_F(MsLegacy, ConflictRuleKeepsTheRightBlock)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    struct claim {
        USHORT logical;
        unsigned low, high;
        UCHAR low_flag, high_flag;
        unsigned winner;
    };
    const claim claims[] = {{100, 102, 505, 0xF8, 0xF8, 505},
                            {101, 103, 506, 0xE8, 0xF8, 103},
                            {102, 104, 507, 0xF8, 0xE8, 507}};
    run_legacy({}, p,
               [&] {
                   for (const claim& c : claims) {
                       std::vector<UCHAR> back;
                       ASSERT_EQ(read(ULONG(c.logical) * 16, 1, &back).srb_status, SRB_STATUS_SUCCESS);
                       EXPECT_EQ(back, pattern(512, int(c.winner))) << c.logical;
                       EXPECT_EQ(segment(0)->l2p_table[c.logical], c.winner);
                       const unsigned loser = c.winner == c.low ? c.high : c.low;
                       with_card([&](hwsim::cards::MsLegacyCard& card) {
                           EXPECT_EQ(card.meta(loser, 0).logical, 0xFFFFu) << "loser " << loser << " not erased";
                       });
                   }
               },
               true, [&](hwsim::cards::MsLegacyCard& card) {
                   format_card(card);
                   for (const claim& c : claims) {
                       card.preset_block(c.low, c.low_flag, 0xFF, c.logical);
                       card.preset_block(c.high, c.high_flag, 0xFF, c.logical);
                       card.preset_data(c.low, 0, pattern(512, int(c.low)).data());
                       card.preset_data(c.high, 0, pattern(512, int(c.high)).data());
                   }
               });
}

// A page copied out of the old block that reads uncorrectable: the host's own sectors are
// written and mapped, the old block is marked bad instead of being erased, and the write
// reports the loss. A read of an uncorrectable page on a writable card marks that page lost
// in its extra data; an uncorrectable page 0 keeps its good status, so the block stays in
// the tables of the next build.
TEST_F(MsLegacy, UncorrectableSourcePageIsReported)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    run_legacy({}, p,
               [&] {
                   std::vector<UCHAR> back;
                   EXPECT_EQ(sense_key(read(60 * 16 + 9, 1, &back)), KEY_MEDIUM_ERROR);
                   EXPECT_EQ(sense_key(read(70 * 16, 1, &back)), KEY_MEDIUM_ERROR);
                   with_card([&](hwsim::cards::MsLegacyCard& c) {
                       EXPECT_EQ(c.meta(62, 9).overwrite, 0xB8) << "the lost page is marked";
                       EXPECT_EQ(c.meta(62, 8).overwrite, 0xF8);
                       EXPECT_EQ(c.meta(72, 0).overwrite, 0xF8) << "page 0 keeps its good status";
                   });

                   const std::vector<UCHAR> data = pattern(512, 77);
                   const ntsim_test::SrbResult w = write(60 * 16 + 5, data);
                   EXPECT_NE(w.srb_status, SRB_STATUS_SUCCESS);
                   EXPECT_EQ(read(60 * 16 + 5, 1, &back).srb_status, SRB_STATUS_SUCCESS);
                   EXPECT_EQ(back, data);
                   EXPECT_NE(segment(0)->l2p_table[60], 62u);
                   with_card([&](hwsim::cards::MsLegacyCard& c) {
                       EXPECT_FALSE(c.meta(62, 0).overwrite & 0x80) << "old block not marked bad";
                   });
                   EXPECT_EQ(write(60 * 16 + 5, data).srb_status, SRB_STATUS_SUCCESS) << "the loss is reported once";
               },
               true, [](hwsim::cards::MsLegacyCard& c) {
                   format_card(c);
                   c.make_uncorrectable(62, 9); // logical block 60, page 9
                   c.make_uncorrectable(72, 0); // logical block 70, page 0
               });
}

// A card taken out: a read or write of it answers "medium not present", not a medium
// error, whether the driver saw it go before the request or only when its card commands
// failed.
TEST_F(MsLegacy, CardGoneAnswersMediumNotPresent)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy");
    run_legacy({}, p, [&] {
        ASSERT_EQ(write(0, pattern(16 * 512, 2)).srb_status, SRB_STATUS_SUCCESS); // block 0 mapped
        remove_ms();
        std::vector<UCHAR> back;
        EXPECT_EQ(sense_key(read(0, 1, &back)), KEY_NOT_READY);
        EXPECT_EQ(sense_key(write(8, pattern(512, 3))), KEY_NOT_READY);
    });
}

// A card pulled out in the middle of a write (its fifth page transfer finds it gone):
// the write answers "medium not present", the driver lets the card go, and once it is
// back every sector of the cut run holds its old or its new bytes and the rest is as
// written before.
TEST_F(MsLegacy, CardPulledMidWriteAnswersMediumNotPresent)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    run_legacy({}, p, [&] {
        LogicalDisk disk(7904);
        const ULONG area = 64;
        const std::vector<UCHAR> before = pattern(area * 512, 4);
        ASSERT_EQ(write(0, before).srb_status, SRB_STATUS_SUCCESS) << failures();
        disk.wrote(0, before);
        with_card([](hwsim::cards::MsLegacyCard& c) {
            hwsim::cards::Fault pull;
            pull.kind = hwsim::cards::FaultKind::Removal;
            pull.command = hwsim::cards::tpc::kWriteLongData;
            pull.occurrence = 5;
            c.faults().add(pull);
        });
        const std::vector<UCHAR> data = pattern(24 * 512, 5);
        EXPECT_EQ(sense_key(write(12, data)), KEY_NOT_READY) << failures();
        remove_ms();
        EXPECT_TRUE(wait_for([&] { return !(ms_record()->flags & CARD_READY); }, 5000)) << failures();
        with_card([](hwsim::cards::MsLegacyCard& c) { c.set_present(true); });
        insert_ms();
        ASSERT_TRUE(wait_ready(8000)) << failures();
        std::vector<UCHAR> shown;
        ASSERT_EQ(read(0, USHORT(area), &shown).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(disk.settle_area(12, data, shown), "");
    });
}

// Too few unused blocks after the build: the card turns write protected (and says so in
// its failure record) but stays readable.
TEST_F(MsLegacy, RunningOutOfUnusedBlocksProtectsTheCard)
{
    hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    for (uint16_t b = 100; b < 115; b++)
        p.bad_blocks.push_back(b);
    run_legacy({}, p, [&] {
        EXPECT_TRUE(ms_record()->flags & CARD_WP);
        EXPECT_LT(segment(0)->unused_cnt, 2);
        std::vector<UCHAR> back;
        EXPECT_EQ(read(0, 16, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(sense_key(write(0, pattern(512, 1))), KEY_DATA_PROTECT);
        bool recorded = false;
        const trace_msg_ring& ring = core()->trace_ring;
        for (const trace_msg_entry& e : ring.entry)
            recorded = recorded || std::string(e.function) == "out_of_blocks";
        EXPECT_TRUE(recorded);
    });
}

// The reader goes at once (a surprise removal) while a card it mapped is in the slot: no
// power-down releases the card, and the record's end gives its segment tables back (the
// verifier at the test's end sees every pool block returned).
TEST_F(MsLegacy, SurpriseRemovalWithACardInUseLeaksNothing)
{
    run_legacy({}, profile("ms-legacy-small"), [&] {
        ASSERT_EQ(write(6000, pattern(8 * 512, 5)).srb_status, SRB_STATUS_SUCCESS) << failures();
        ntsim::pnp::surprise_remove(pdo());
        ntsim::pnp::wait_idle();
    });
}

} // namespace
