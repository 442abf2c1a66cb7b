// Legacy Memory Stick format through the whole stack: the vendor format
// command stepped by REQUEST SENSE; the file system of every card size read
// back as a FAT driver reads it; the full format's erase, which spares the
// boot, defect and bad blocks; read-only and too-small cards left untouched;
// and a removal or power loss in the middle of a format.
#include <algorithm>
#include <cstring>

#include "pq_ms_fixture.h"

namespace {

using hwsim::cards::MsLegacyCard;
using hwsim::cards::MsLegacyProfile;
using ntsim_test::StandInDisk;
namespace msl = hwsim::cards::mslegacy;

ULONG le16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
ULONG le32(const UCHAR* p) { return le16(p) | le16(p + 2) << 16; }
bool all_are(const std::vector<UCHAR>& v, size_t from, size_t to, UCHAR b)
{
    return std::all_of(v.begin() + from, v.begin() + to, [b](UCHAR x) { return x == b; });
}

// A legacy card of `blocks` blocks of `pages` pages whose boot block offers
// every logical block its segments hold (494 + 496 per further segment).
MsLegacyProfile sized(unsigned pages, unsigned blocks)
{
    MsLegacyProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_ms_legacy_profile("ms-legacy-small", &p));
    p.pages_per_block = pages;
    p.blocks = blocks;
    const unsigned effective = 494 + 496 * (blocks / 512 - 1) + 2;
    p.effective_high = uint8_t(effective >> 8);
    p.effective_low = uint8_t(effective);
    return p;
}

// Numbers every segment's blocks in order, as a format leaves a card (the
// last blocks of each segment stay free), so that the first insertion finds
// a card in use rather than erasing and numbering every block itself.
void number_blocks(MsLegacyCard* card)
{
    const MsLegacyProfile& p = card->profile();
    for (unsigned seg = 0; seg < p.blocks / 512; ++seg) {
        unsigned logical = seg == 0 ? 0 : 494 + 496 * (seg - 1);
        unsigned quota = seg == 0 ? 494 : 496;
        for (unsigned b = seg * 512; b < (seg + 1) * 512 && quota > 0; ++b) {
            if (std::find(p.boot_blocks.begin(), p.boot_blocks.end(), b) != p.boot_blocks.end())
                continue;
            card->preset_block(b, 0xF8, 0xFF, uint16_t(logical++));
            --quota;
        }
    }
}

class PqMsLegacyFormat : public pq_test::PqMsTest {
protected:
    ULONG capacity() { return pdx()->media_card.capacity; }
    // The format's end, with the progress bytes reported on the way.
    static std::vector<UCHAR> poll_with_progress(StandInDisk* disk, std::vector<UCHAR>* progress)
    {
        return poll_format(disk, [progress](const std::vector<UCHAR>& running) { progress->push_back(running[16]); });
    }

    // The volume as a FAT driver finds it: the MBR's active entry, its boot
    // sector, two FATs and the root directory, all consistent with each
    // other and within the card. The partition's first sector.
    ULONG expect_fat_volume(StandInDisk* disk)
    {
        std::vector<UCHAR> mbr, bs;
        EXPECT_EQ(disk->read(0, 1, 512, &mbr).status, STATUS_SUCCESS);
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
        const UCHAR* e = &mbr[0x1BE];
        EXPECT_EQ(e[0], 0x80);
        const ULONG start = le32(e + 8), size = le32(e + 12);
        EXPECT_LE(start + size, capacity()) << "the volume fits the card";
        EXPECT_TRUE(all_are(mbr, 0x1CE, 510, 0)) << "one partition";
        EXPECT_EQ(disk->read(start, 1, 512, &bs).status, STATUS_SUCCESS);
        EXPECT_TRUE(bs[0] == 0xE9 || bs[0] == 0xEB);
        EXPECT_EQ(le16(&bs[0x0B]), 512u);
        const ULONG spc = bs[0x0D], reserved = le16(&bs[0x0E]), fats = bs[0x10], root_entries = le16(&bs[0x11]);
        const ULONG fat_size = le16(&bs[0x16]);
        const ULONG total = le16(&bs[0x13]) ? le16(&bs[0x13]) : le32(&bs[0x20]);
        EXPECT_TRUE(spc != 0 && (spc & (spc - 1)) == 0);
        EXPECT_GE(reserved, 1u);
        EXPECT_EQ(fats, 2u);
        EXPECT_EQ(bs[0x15], 0xF8);
        EXPECT_EQ(total, size);
        EXPECT_EQ(le32(&bs[0x1C]), start) << "hidden sectors";
        EXPECT_EQ(bs[510], 0x55);
        EXPECT_EQ(bs[511], 0xAA);
        const ULONG root_sectors = root_entries * 32 / 512;
        const ULONG fat_at = start + reserved, root_at = fat_at + fats * fat_size, data_at = root_at + root_sectors;
        const ULONG clusters = (start + size - data_at) / spc;
        const bool fat16 = clusters >= 4085;
        EXPECT_GE(fat_size * 512, fat16 ? (clusters + 2) * 2 : (clusters + 2) * 3 / 2) << "the FAT covers the data";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bs[0x36]), 8), fat16 ? "FAT16   " : "FAT12   ");
        EXPECT_EQ(e[4], fat16 ? 0x06 : 0x01) << "partition type";
        for (ULONG f = 0; f < fats; ++f) {
            std::vector<UCHAR> fat;
            EXPECT_EQ(disk->read(fat_at + f * fat_size, USHORT(fat_size), 512, &fat).status, STATUS_SUCCESS);
            const size_t head = fat16 ? 4 : 3;
            EXPECT_EQ(fat[0], 0xF8);
            EXPECT_TRUE(all_are(fat, 1, head, 0xFF));
            EXPECT_TRUE(all_are(fat, head, fat.size(), 0)) << "every cluster free";
        }
        std::vector<UCHAR> root;
        EXPECT_EQ(disk->read(root_at, USHORT(root_sectors), 512, &root).status, STATUS_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.data()), 11), "MEMSTICKIND");
        EXPECT_EQ(root[11], 0x03) << "read-only, hidden";
        EXPECT_TRUE(all_are(root, 12, root.size(), 0));
        return start;
    }

    // Every logical block has its own good block in the driver's table.
    void expect_table_whole(MsLegacyCard* card)
    {
        const ms_card_info& c = pdx()->ms->mcard;
        std::vector<USHORT> seen;
        for (ULONG l = 0; l < c.total_lba / c.bBlockSize; ++l) {
            const ULONG seg = l < 494 ? 0 : 1 + (l - 494) / 496;
            const USHORT b = c.trans_table[seg * 512 + (l < 494 ? l : (l - 494) % 496)];
            ASSERT_LT(b, c.wTotalBlockNum) << "logical block " << l;
            EXPECT_NE(card->meta(b, 0).overwrite & msl::kOwBlockGood, 0);
            seen.push_back(b);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    }

    // The flash blocks a format must never touch are as the factory left them.
    static void expect_reserved_blocks_kept(MsLegacyCard* card)
    {
        const MsLegacyProfile& p = card->profile();
        for (unsigned b : p.boot_blocks)
            EXPECT_EQ(card->page_data(b, 0), p.boot_page()) << "boot block " << b;
        for (uint16_t b : p.defect_list)
            EXPECT_EQ(card->meta(b, 0).overwrite & msl::kOwBlockGood, 0) << "listed defect " << b;
        for (uint16_t b : p.bad_blocks)
            EXPECT_EQ(card->meta(b, 0).overwrite & msl::kOwBlockGood, 0) << "bad block " << b;
        EXPECT_EQ(card->stats().violations, 0u);
        EXPECT_EQ(card->stats().double_programs, 0u);
    }
};

// Quick format of every card size: the layout of the size, a volume a FAT
// driver accepts, progress reported until the card is initialised again, and
// the data outside the file system's own sectors kept.
struct SizeCase {
    const char* name;
    unsigned pages, blocks;
    ULONG volume_at; // the layout's boot sector
};
const SizeCase kSizes[] = {
        {"4 MB", 16, 512, 27},   {"8 MB", 16, 1024, 25},  {"16 MB", 32, 1024, 25},
        {"32 MB", 32, 2048, 19}, {"64 MB", 32, 4096, 39}, {"128 MB", 32, 8192, 33},
};

class PqMsLegacyQuickFormat : public PqMsLegacyFormat, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PqMsLegacyQuickFormat, WritesTheLayoutOfTheCardSize)
{
    const SizeCase& c = GetParam();
    plug(hwsim::pq::kPq20);
    MsLegacyCard* card = make_legacy(sized(c.pages, c.blocks));
    number_blocks(card);
    reader->insert_ms(card);
    run([&] {
        StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        const ULONG kept = capacity() - 3;
        const std::vector<UCHAR> data = pattern(2, 7);
        ASSERT_EQ(disk->write(kept, data, 512).status, STATUS_SUCCESS);
        ASSERT_EQ(start_format(disk, false).status, STATUS_SUCCESS);
        std::vector<UCHAR> progress;
        const std::vector<UCHAR> end = poll_with_progress(disk, &progress);
        EXPECT_EQ(end[0], 0x70);
        EXPECT_EQ(end[2], 0x00) << "complete";
        EXPECT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(request_sense(disk)[0], 0xF0) << "completion is reported once";
        test_unit_ready(disk);
        EXPECT_EQ(expect_fat_volume(disk), c.volume_at);
        std::vector<UCHAR> back;
        ASSERT_EQ(disk->read(kept, 2, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data) << "a quick format keeps the data area";
        expect_table_whole(card);
        expect_reserved_blocks_kept(card);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, PqMsLegacyQuickFormat, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::to_string(info.param.blocks) + "x" +
                                                       std::to_string(info.param.pages); });

// Full format of a card with listed defects, a factory bad block, its boot
// blocks further in, data everywhere and a lost logical block: the card is
// erased and numbered afresh segment by segment with growing progress, the
// blocks it must spare are untouched, and the file system is whole.
TEST_F(PqMsLegacyFormat, FullFormatErasesAndRenumbers)
{
    plug(hwsim::pq::kPq50C8);
    MsLegacyProfile prof = sized(16, 1024);
    prof.boot_blocks = {2, 3};
    prof.defect_list = {10, 600};
    prof.bad_blocks = {700};
    MsLegacyCard* card = make_legacy(prof);
    reader->insert_ms(card);
    run([&] {
        StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        const ULONG cap = capacity();
        const std::vector<UCHAR> data = pattern(64, 3);
        for (ULONG lba : {ULONG(0), ULONG(3000), cap - 64})
            ASSERT_EQ(disk->write(lba, data, 512).status, STATUS_SUCCESS);
        card->clear_stats();
        ASSERT_EQ(start_format(disk, true).status, STATUS_SUCCESS);
        std::vector<UCHAR> progress;
        const std::vector<UCHAR> end = poll_with_progress(disk, &progress);
        EXPECT_EQ(end[0], 0x70);
        EXPECT_EQ(end[2], 0x00);
        // The command erased segment 0; then segment 1, the table, the file system.
        ASSERT_GE(progress.size(), 2u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_GT(progress.back(), progress.front());
        EXPECT_GE(card->stats().erases, 1024u - 5 - 2) << "every good user block erased";
        test_unit_ready(disk);
        expect_fat_volume(disk);
        std::vector<UCHAR> back;
        for (ULONG lba : {ULONG(3000), cap - 64}) {
            ASSERT_EQ(disk->read(lba, 64, 512, &back).status, STATUS_SUCCESS);
            EXPECT_TRUE(all_are(back, 0, back.size(), 0xFF)) << "erased at " << lba;
        }
        expect_table_whole(card);
        expect_reserved_blocks_kept(card);
        // The card works after its format.
        ASSERT_EQ(disk->write(5000, data, 512).status, STATUS_SUCCESS);
        ASSERT_EQ(disk->read(5000, 64, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        stop_disk();
    });
}

// Cards the format must not write: a read-only card is refused as write
// protected, and a card smaller than the smallest layout's volume fails the
// format at once. Neither sees a program or an erase.
struct RefusedCase {
    const char* name;
    bool read_only;
    UCHAR asc; // of the sense the format command fails with
};
class PqMsLegacyFormatRefused : public PqMsLegacyFormat, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PqMsLegacyFormatRefused, CardNotWritten)
{
    const RefusedCase& c = GetParam();
    plug(hwsim::pq::kPq20);
    MsLegacyProfile prof;
    ASSERT_TRUE(hwsim::cards::builtin_ms_legacy_profile("ms-legacy-small", &prof)); // 4064 sectors
    if (c.read_only) {
        prof = sized(16, 512);
        prof.wp_switch = true;
    }
    MsLegacyCard* card = make_legacy(prof);
    reader->insert_ms(card);
    run([&] {
        StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        card->clear_stats();
        for (bool full : {false, true}) {
            const auto r = start_format(disk, full);
            EXPECT_NE(r.status, STATUS_SUCCESS);
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[12], c.asc);
            EXPECT_EQ(request_sense(disk)[0], 0xF0) << "no format left running";
        }
        EXPECT_EQ(card->stats().programs, 0u);
        EXPECT_EQ(card->stats().erases, 0u);
        std::vector<UCHAR> back;
        EXPECT_EQ(disk->read(0, 8, 512, &back).status, STATUS_SUCCESS) << "the card still reads";
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, PqMsLegacyFormatRefused,
                         ::testing::Values(RefusedCase{"read_only", true, 0x27}, RefusedCase{"too_small", false, 0x31}),
                         [](const auto& info) { return std::string(info.param.name); });

// A format cut short: the card removed between two steps or in the middle of
// one, or its power lost at points spread over a full format. The format is
// reported failed (by the command or by REQUEST SENSE, once), the card taken
// again works without waiting for that report, its boot, defect and bad
// blocks are intact, every logical block has its own block, and a new format
// completes.
enum class Cut { removal_between_steps, removal_in_a_step, power };
struct CutCase {
    const char* name;
    Cut how;
    unsigned per_mille; // power: where in the full format's TPCs
};
const CutCase kCuts[] = {
        {"removal_between_steps", Cut::removal_between_steps, 0},
        {"removal_in_a_step", Cut::removal_in_a_step, 0},
        {"power_early_erase", Cut::power, 20},
        {"power_segment_1", Cut::power, 450},
        {"power_table", Cut::power, 800},
        {"power_file_system", Cut::power, 995},
};

class PqMsLegacyFormatCut : public PqMsLegacyFormat, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PqMsLegacyFormatCut, CardComesBackWhole)
{
    const CutCase& c = GetParam();
    plug(hwsim::pq::kPq20);
    MsLegacyProfile prof = sized(16, 1024);
    prof.defect_list = {300};
    prof.bad_blocks = {900};
    MsLegacyCard* card = make_legacy(prof);
    reader->insert_ms(card);
    run([&] {
        StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->write(100, pattern(40, 1), 512).status, STATUS_SUCCESS);
        bool failed_at_once = false;
        switch (c.how) {
        case Cut::removal_between_steps:
            ASSERT_EQ(start_format(disk, true).status, STATUS_SUCCESS);
            reader->remove_ms();
            break;
        case Cut::removal_in_a_step: {
            // Segment 0's erase runs in the command itself.
            machine.scheduler().schedule_in(300'000'000, [&] { reader->remove_ms(); });
            const auto r = start_format(disk, true);
            ASSERT_NE(r.status, STATUS_SUCCESS);
            ASSERT_GE(r.sense.size(), 14u);
            EXPECT_EQ(r.sense[12], 0x31) << "format failed";
            failed_at_once = true;
            break;
        }
        case Cut::power: {
            // A clean full format first tells how many TPCs one takes.
            const unsigned before = card->stats().tpcs;
            ASSERT_EQ(start_format(disk, true).status, STATUS_SUCCESS);
            ASSERT_EQ(poll_format(disk)[0], 0x70);
            const unsigned tpcs = card->stats().tpcs - before;
            test_unit_ready(disk);
            card->lose_power_after(std::max(1u, tpcs * c.per_mille / 1000));
            const auto r = start_format(disk, true);
            failed_at_once = r.status != STATUS_SUCCESS;
            if (!failed_at_once) {
                const std::vector<UCHAR> end = poll_format(disk);
                EXPECT_EQ(end[0], 0x71);
                EXPECT_EQ(end[12], 0x31) << "reported failed";
            }
            card->lose_power_after(0);
            reader->remove_ms();
            break;
        }
        }
        wait_ms(100);
        reader->insert_ms(card);
        wait_ms(3000);
        test_unit_ready(disk);
        ASSERT_NE(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u) << "the card is taken again";
        std::vector<UCHAR> back;
        EXPECT_EQ(disk->read(0, 8, 512, &back).status, STATUS_SUCCESS) << "no format holds the card";
        if (c.how != Cut::power && !failed_at_once) {
            const std::vector<UCHAR> s = request_sense(disk);
            EXPECT_EQ(s[0], 0x71);
            EXPECT_EQ(s[12], 0x31) << "the cut format is reported failed";
        }
        EXPECT_EQ(request_sense(disk)[0], 0xF0) << "once";
        expect_table_whole(card);
        expect_reserved_blocks_kept(card);
        ASSERT_EQ(start_format(disk, false).status, STATUS_SUCCESS);
        EXPECT_EQ(poll_format(disk)[2], 0x00);
        test_unit_ready(disk);
        expect_fat_volume(disk);
        const std::vector<UCHAR> data = pattern(20, 5);
        ASSERT_EQ(disk->write(2000, data, 512).status, STATUS_SUCCESS);
        ASSERT_EQ(disk->read(2000, 20, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cuts, PqMsLegacyFormatCut, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
