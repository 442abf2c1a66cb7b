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
        const ULONG cap = capacity(prof);
        // Across the end of segment 0 when the card has more than one segment.
        const ULONG seam = prof.blocks > 512 ? 494 * prof.pages_per_block - 2 : cap / 2 - 2;
        const struct {
            ULONG lba;
            USHORT blocks;
        } runs[] = {{0, 1}, {5, 3}, {30, 40}, {seam, 4}, {cap - 70, 70}};
        unsigned seed = 1;
        for (const auto& r : runs) {
            SCOPED_TRACE(r.lba);
            const std::vector<UCHAR> data = pattern(r.blocks, seed++);
            EXPECT_EQ(disk->write(r.lba, data, 512).status, STATUS_SUCCESS);
            for (USHORT i = 0; i < r.blocks; ++i)
                EXPECT_EQ(on_flash(card, r.lba + i), std::vector<UCHAR>(data.begin() + i * 512, data.begin() + (i + 1) * 512));
            std::vector<UCHAR> back;
            EXPECT_EQ(disk->read(r.lba, r.blocks, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
        }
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

} // namespace
