// Legacy Memory Sticks through the whole stack: identification and capacity,
// reads and writes byte for byte through the translation table, bad and
// disabled blocks, read-only cards, and power loss at every TPC of a write.
#include <algorithm>

#include "pq_ms_fixture.h"

namespace {

using hwsim::cards::MsLegacyCard;
using hwsim::cards::MsLegacyProfile;
namespace msl = hwsim::cards::mslegacy;

class PqMsLegacy : public pq_test::PqMsTest {
protected:
    static MsLegacyProfile profile(const char* name)
    {
        MsLegacyProfile p;
        EXPECT_TRUE(hwsim::cards::builtin_ms_legacy_profile(name, &p));
        return p;
    }
    // The physical block the driver's table gives a logical block.
    USHORT mapped(USHORT logical)
    {
        const ms_card_info& c = pdx()->ms->mcard;
        const ULONG seg = logical < 494 ? 0 : 1 + (logical - 494) / 496;
        const ULONG idx = logical < 494 ? logical : (logical - 494) % 496;
        return c.trans_table[seg * 512 + idx];
    }
    // The sector as the flash holds it, found through the driver's table.
    std::vector<UCHAR> on_flash(MsLegacyCard* card, ULONG lba)
    {
        const unsigned size = card->profile().pages_per_block;
        return card->page_data(mapped(USHORT(lba / size)), lba % size);
    }
    static ULONG capacity(const MsLegacyProfile& p) { return (p.effective_high * 256u - 2) * p.pages_per_block; }
};

struct Case {
    const char* name;
    hwsim::pq::Variant chip;
    const char* kind;
};
const Case kCases[] = {
        {"pq20, 32 pages, 4 segments", hwsim::pq::kPq20, "ms-legacy"},
        {"pq10, 16 pages, 1 segment", hwsim::pq::kPq10, "ms-legacy-small"},
};

class PqMsLegacyPath : public PqMsLegacy, public ::testing::WithParamInterface<size_t> {};

TEST_P(PqMsLegacyPath, IdentifiesAndMovesTheBytesExactly)
{
    const Case& c = kCases[GetParam()];
    SCOPED_TRACE(c.name);
    plug(c.chip);
    const MsLegacyProfile prof = profile(c.kind);
    MsLegacyCard* card = make_legacy(prof);
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_LEGACY);
        EXPECT_EQ(pdx()->media_card.capacity, capacity(prof));
        EXPECT_EQ(pdx()->ms->mcard.bBlockSize, prof.pages_per_block);
        // The stick stays on its serial bus, clocked within the 20 MHz it takes there.
        EXPECT_EQ(card->bus_width(), 1u);
        EXPECT_LE(card->bus_clock_hz(), 20'000'000u);
        const ULONG cap = capacity(prof);
        // Across the end of segment 0 when the card has more than one segment.
        const ULONG seam = prof.blocks > 512 ? 494 * prof.pages_per_block - 2 : cap / 2 - 2;
        expect_round_trips(disk, {{0, 1}, {5, 3}, {30, 40}, {seam, 4}, {cap - 70, 70}}, [&](ULONG lba, ULONG blocks) {
            std::vector<UCHAR> flash;
            for (ULONG i = 0; i < blocks; ++i) {
                const std::vector<UCHAR> sector = on_flash(card, lba + i);
                flash.insert(flash.end(), sector.begin(), sector.end());
            }
            return flash;
        });
        // The sectors around a write keep their contents (copied inside the card).
        std::vector<UCHAR> around;
        EXPECT_EQ(disk->read(4, 5, 512, &around).status, STATUS_SUCCESS);
        EXPECT_TRUE(std::all_of(around.begin(), around.begin() + 512, [](UCHAR b) { return b == 0xFF; }));
        EXPECT_EQ(std::vector<UCHAR>(around.begin() + 512, around.begin() + 4 * 512), pattern(3, 2));
        // One past the end fails.
        EXPECT_NE(disk->write(cap - 1, pattern(2, 9), 512).status, STATUS_SUCCESS);
        // The listed defect and the factory bad block were never used or touched.
        const ms_card_info& m = pdx()->ms->mcard;
        for (ULONG i = 0; i < m.wTotalBlockNum; ++i) {
            for (uint16_t bad : prof.defect_list)
                EXPECT_NE(m.trans_table[i], bad);
            for (uint16_t bad : prof.bad_blocks)
                EXPECT_NE(m.trans_table[i], bad);
        }
        for (uint16_t bad : prof.defect_list)
            EXPECT_EQ(card->meta(bad, 0).overwrite & msl::kOwBlockGood, 0);
        for (uint16_t bad : prof.bad_blocks)
            EXPECT_EQ(card->meta(bad, 0).overwrite & msl::kOwBlockGood, 0);
        // The boot blocks survive.
        for (unsigned b : prof.boot_blocks)
            EXPECT_EQ(card->page_data(b, 0), prof.boot_page());
        EXPECT_EQ(card->stats().violations, 0u);
        EXPECT_EQ(card->stats().double_programs, 0u);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, PqMsLegacyPath, ::testing::Range(size_t(0), std::size(kCases)));

// Read-only cards (device type in the boot block, or the write-protect switch)
// are mapped without a single program or erase, read, and refuse writes.
class PqMsLegacyReadOnly : public PqMsLegacy, public ::testing::WithParamInterface<bool> {};

TEST_P(PqMsLegacyReadOnly, NeverWritten)
{
    const bool by_switch = GetParam();
    {
        SCOPED_TRACE(by_switch ? "switch" : "device type");
        plug(hwsim::pq::kPq20);
        MsLegacyProfile prof = profile("ms-legacy-small");
        if (by_switch)
            prof.wp_switch = true;
        else
            prof.device_type = 1;
        MsLegacyCard* card = make_legacy(prof);
        const std::vector<UCHAR> data = pattern(16, 5);
        card->preset_block(40, 0xF8, 0xFF, 3);
        for (unsigned p = 0; p < 16; ++p)
            card->preset_data(40, p, data.data() + p * 512);
        card->clear_stats();
        reader->insert_ms(card);
        run([&] {
            ntsim_test::StandInDisk* disk = start_disk();
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_LEGACY);
            EXPECT_EQ(pdx()->ms->mcard.bMsType, MS_TYPE_READ_ONLY);
            EXPECT_NE(pdx()->media_card.flags & 0x02, 0u); // write protected
            std::vector<UCHAR> back;
            EXPECT_EQ(disk->read(3 * 16, 16, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
            EXPECT_EQ(disk->read(0, 2, 512, &back).status, STATUS_SUCCESS); // unmapped: erased flash
            EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](UCHAR b) { return b == 0xFF; }));
            EXPECT_NE(disk->write(3 * 16, pattern(1, 6), 512).status, STATUS_SUCCESS);
            stop_disk();
        });
        EXPECT_EQ(card->stats().programs, 0u);
        EXPECT_EQ(card->stats().erases, 0u);
        EXPECT_EQ(card->stats().refused_writes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PqMsLegacyReadOnly, ::testing::Bool());

// Crafted flash: a user block in front of the boot block is moved behind it
// before it is marked bad; of two blocks claiming one logical block the one
// being replaced wins; a logical block without a block gets a free one.
TEST_F(PqMsLegacy, TableBuildRules)
{
    plug(hwsim::pq::kPq20);
    MsLegacyProfile prof = profile("ms-legacy-small");
    prof.boot_blocks = {3, 4};
    MsLegacyCard* card = make_legacy(prof);
    const std::vector<UCHAR> user = pattern(16, 1), replaced = pattern(1, 2), newer = pattern(1, 3);
    card->preset_block(1, 0xF8, 0xFF, 7);
    for (unsigned p = 0; p < 16; ++p)
        card->preset_data(1, p, user.data() + p * 512);
    card->preset_block(100, 0xE8, 0xFF, 9); // being replaced: wins
    card->preset_data(100, 0, replaced.data());
    card->preset_block(200, 0xF8, 0xFF, 9);
    card->preset_data(200, 0, newer.data());
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(card->meta(1, 0).overwrite & msl::kOwBlockGood, 0); // marked bad after the move
        EXPECT_GT(mapped(7), 4);
        std::vector<UCHAR> back;
        EXPECT_EQ(disk->read(7 * 16, 16, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, user);
        EXPECT_EQ(mapped(9), 100);
        EXPECT_EQ(disk->read(9 * 16, 1, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, replaced);
        // Every logical block has its own block, none of them a boot block or 0xFFFF.
        std::vector<USHORT> seen;
        for (USHORT l = 0; l < pdx()->ms->mcard.total_lba / 16; ++l) {
            const USHORT b = mapped(l);
            EXPECT_LT(b, 512);
            EXPECT_NE(b, 3);
            EXPECT_NE(b, 4);
            seen.push_back(b);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        for (unsigned b : prof.boot_blocks)
            EXPECT_EQ(card->page_data(b, 0), prof.boot_page());
        stop_disk();
    });
}

// With no free block behind the boot block, the user block in front of it is
// left as it is: never marked bad with its data nowhere else.
TEST_F(PqMsLegacy, BootAreaUserBlockStaysWithoutAFreeBlock)
{
    plug(hwsim::pq::kPq20);
    MsLegacyProfile prof = profile("ms-legacy-small");
    prof.boot_blocks = {3, 4};
    MsLegacyCard* card = make_legacy(prof);
    const std::vector<UCHAR> user = pattern(1, 4);
    card->preset_block(1, 0xF8, 0xFF, 7);
    card->preset_data(1, 0, user.data());
    for (unsigned b = 5; b < 512; ++b)
        card->preset_block(b, 0xF8, 0xFF, uint16_t(b == 12 ? 600 : b)); // every block in use
    reader->insert_ms(card);
    run([&] {
        start_disk();
        EXPECT_NE(card->meta(1, 0).overwrite & msl::kOwBlockGood, 0);
        EXPECT_EQ(card->page_data(1, 0), user);
        stop_disk();
    });
}

// Power lost at every command of a write that crosses a block boundary (a
// cut between commands leaves the flash as a cut at the next command does):
// after the card comes back every sector holds its old or its new contents,
// and all new when the write reported success. Sharded by the command.
class PqMsLegacyPowerLoss : public PqMsLegacy, public ::testing::WithParamInterface<unsigned> {};
constexpr unsigned kShards = 24;

TEST_P(PqMsLegacyPowerLoss, EverySectorOldOrNew)
{
    plug(hwsim::pq::kPq20);
    MsLegacyCard* card = make_legacy(profile("ms-legacy-small"));
    reader->insert_ms(card);
    constexpr ULONG AREA = 32, AT = 13, COUNT = 6; // blocks 0 and 1; the write spans 13..18
    const std::vector<UCHAR> old_data = pattern(AREA, 1), new_data = pattern(COUNT, 2);
    auto sector = [](const std::vector<UCHAR>& v, ULONG s) {
        return std::vector<UCHAR>(v.begin() + s * 512, v.begin() + (s + 1) * 512);
    };
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(disk->write(0, old_data, 512).status, STATUS_SUCCESS);
        // The TPC numbers (from 1) of the write's commands.
        const size_t mark = reader->journal().entries().size();
        ASSERT_EQ(disk->write(AT, new_data, 512).status, STATUS_SUCCESS);
        std::vector<unsigned> commands;
        unsigned nth = 0;
        const auto entries = reader->journal().entries();
        for (size_t i = mark; i < entries.size(); ++i) {
            if (entries[i].access != hwsim::pq::Access::ms_tpc)
                continue;
            ++nth;
            if (entries[i].addr == 0xE) // SET_CMD
                commands.push_back(nth);
        }
        ASSERT_GT(commands.size(), 10u);
        for (size_t k = GetParam(); k < commands.size(); k += kShards) {
            const unsigned n = commands[k];
            ASSERT_EQ(disk->write(0, old_data, 512).status, STATUS_SUCCESS);
            card->lose_power_after(n);
            const NTSTATUS st = disk->write(AT, new_data, 512).status;
            SCOPED_TRACE(testing::Message() << "power lost at TPC " << n << ", write status " << std::hex << st);
            card->lose_power_after(0);
            reader->remove_ms();
            wait_ms(100);
            reader->insert_ms(card);
            wait_ms(2000);
            test_unit_ready(disk);
            std::vector<UCHAR> back;
            ASSERT_EQ(disk->read(0, AREA, 512, &back).status, STATUS_SUCCESS);
            for (ULONG s = 0; s < AREA; ++s) {
                const auto got = sector(back, s);
                if (s < AT || s >= AT + COUNT) {
                    EXPECT_EQ(got, sector(old_data, s)) << "sector " << s;
                } else if (st == STATUS_SUCCESS) {
                    EXPECT_EQ(got, sector(new_data, s - AT)) << "sector " << s;
                } else {
                    EXPECT_TRUE(got == sector(old_data, s) || got == sector(new_data, s - AT)) << "sector " << s;
                }
            }
        }
        EXPECT_EQ(card->stats().double_programs, 0u);
        EXPECT_EQ(card->stats().violations, 0u);
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Shards, PqMsLegacyPowerLoss, ::testing::Range(0u, kShards));

} // namespace
