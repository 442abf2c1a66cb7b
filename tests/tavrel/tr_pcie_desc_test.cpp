// Descriptor tables in the descriptor area of the host command buffer: ADMA2 length
// layouts and chunk limits, the 384-entry bound, kc42's cut of long elements, and the
// bounds of the ADMA3 header items, task entries, command bytes and entries.
#include "tr_pcie_fixture.h"

namespace tr_test {
namespace {

struct Desc {
    ULONG low;
    ULONG address;
    bool operator==(const Desc& o) const { return low == o.low && address == o.address; }
};

std::ostream& operator<<(std::ostream& os, const Desc& d)
{
    return os << std::hex << "{0x" << d.low << ", 0x" << d.address << "}";
}

std::vector<Desc> table(transport* tr, ULONG first, ULONG count)
{
    std::vector<Desc> out;
    const PUCHAR area = tr_pcie(tr)->desc_area;
    for (ULONG i = 0; i < count; i++) {
        const PUCHAR at = area + first + 8 * i;
        out.push_back({ULONG(at[0] | at[1] << 8 | at[2] << 16 | ULONG(at[3]) << 24),
                       ULONG(at[4] | at[5] << 8 | at[6] << 16 | ULONG(at[7]) << 24)});
    }
    return out;
}

struct PieceCase {
    const char* name;
    ChipId chip;
    bool ext;
    ULONG length;
    std::vector<Desc> expected; // for a piece at 0x10000000 that ends the table
};

class TrPcieAdma2Piece : public TrPcieTest, public ::testing::WithParamInterface<PieceCase> {
protected:
    TrPcieAdma2Piece() : TrPcieTest(GetParam().chip) {}
};

TEST_P(TrPcieAdma2Piece, SplitsAndEncodesInTheChipsLayout)
{
    const PieceCase& row = GetParam();
    with_transport([&] {
        c->option.dma_len_ext_en = row.ext;
        ASSERT_TRUE(tr_pcie_add_sg_tbl(tr, 0x10000000, row.length, 0x23));
        EXPECT_EQ(tr_pcie(tr)->sg_count, row.expected.size());
        EXPECT_EQ(table(tr, 0, ULONG(row.expected.size())), row.expected);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrPcieAdma2Piece,
    ::testing::Values(
        // Layout B without the extension: 1 MiB in two chunks of 0x80000, the first not the end.
        PieceCase{"LayoutBTwoChunks", ChipId::kc31, false, 0x100000,
                  {{0x80000000 | 0x21, 0x10000000}, {0x80000000 | 0x23, 0x10080000}}},
        // Layout B with the extension: 0x2000000 in one; bits 25:20 in 11:6.
        PieceCase{"LayoutBExtended", ChipId::kc42, true, 0x2000000, {{0x20u << 6 | 0x23, 0x10000000}}},
        // Layout A with the extension: 3 MiB in one, 0x30 in bits 15:6.
        PieceCase{"LayoutAExtended", ChipId::kc51, true, 0x300000, {{0x30u << 6 | 0x23, 0x10000000}}},
        // Layout A without the extension: bits 19:16 in 9:6, 0x80000 at most.
        PieceCase{"LayoutAPlain", ChipId::kc32, false, 0x90000,
                  {{0x8u << 6 | 0x21, 0x10000000}, {0x1u << 6 | 0x23, 0x10080000}}}),
    [](const ::testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

using TrPcieDesc = TrPcieTest;

// The table holds 384 descriptors: the 385th is refused, nothing is written past the area.
TEST_F(TrPcieDesc, TableRefusesTheEntryBeyondTheArea)
{
    with_transport([&] {
        for (ULONG i = 0; i < 384; i++)
            ASSERT_TRUE(tr_pcie_add_sg_tbl(tr, 0x10000000 + i * 0x1000, 0x1000, i == 383 ? 0x23 : 0x21)) << i;
        EXPECT_FALSE(tr_pcie_add_sg_tbl(tr, 0x20000000, 0x1000, 0x23));
        EXPECT_EQ(tr_pcie(tr)->sg_count, 384u);
        EXPECT_EQ(table(tr, 383 * 8, 1), std::vector<Desc>({{0x1000u << 12 | 0x23, 0x10000000 + 383 * 0x1000}}));

        // ADMA3 entries start behind the command descriptors and end at the same limit.
        tr_pcie_reset_desc(tr);
        tr_pcie_adma3_update_offset(tr, 255);
        ULONG stored = 0;
        while (tr_pcie_adma3_add_sg_tbl(tr, 0x10000000, 0x200, 0x21))
            stored++;
        EXPECT_EQ(stored, (3072 - 640 - 255) / 8);
    });
}

class TrPcieKc42 : public TrPcieTest {
protected:
    TrPcieKc42() : TrPcieTest(ChipId::kc42) {}
};

// kc42 takes no entry longer than `max_len_sg_entry` (at least a page) from one element;
// other chips take the element whole.
TEST_F(TrPcieKc42, LongElementsAreCutOnKc42Only)
{
    with_transport([&] {
        params().max_len_sg_entry = 0x1000;
        ASSERT_TRUE(tr_pcie_add_sg_element(tr, 0x10000000, 0x2800, TRUE));
        EXPECT_EQ(table(tr, 0, 3), std::vector<Desc>({{0x1000u << 12 | 0x21, 0x10000000},
                                                       {0x1000u << 12 | 0x21, 0x10001000},
                                                       {0x800u << 12 | 0x23, 0x10002000}}));
        tr_pcie_reset_desc(tr);
        params().max_len_sg_entry = 0x200; // below a page: a page is the cut
        ASSERT_TRUE(tr_pcie_add_sg_element(tr, 0x10000000, 0x1800, FALSE));
        EXPECT_EQ(table(tr, 0, 2), std::vector<Desc>({{0x1000u << 12 | 0x21, 0x10000000},
                                                       {0x800u << 12 | 0x21, 0x10001000}}));
        tr_pcie_reset_desc(tr);
        c->device_id = ids::KC31_DEVICE_ID;
        ASSERT_TRUE(tr_pcie_add_sg_element(tr, 0x10000000, 0x2800, TRUE));
        EXPECT_EQ(tr_pcie(tr)->sg_count, 1u);
    });
}

// Header items, task entries and command bytes stay inside their rooms.
TEST_F(TrPcieDesc, Adma3ItemsStayInsideTheirRooms)
{
    with_transport([&] {
        tr_pcie_extra* x = tr_pcie(tr);
        for (ULONG i = 0; i < 60; i++) {
            ASSERT_TRUE(tr_pcie_add_adma3_desc_header(tr, i == 59 ? 11 : 9));
            tr_pcie_adma3_update_offset(tr, 24);
        }
        EXPECT_FALSE(tr_pcie_add_adma3_desc_header(tr, 11));
        EXPECT_EQ(table(tr, 8, 1), std::vector<Desc>({{9, x->desc_area_pa + 640 + 24}}));

        const size_t from = journal_size();
        ASSERT_TRUE(tr_pcie_add_adma3_new_task(tr, 0x11, 0x22, TRUE));
        EXPECT_EQ(host_writes(HOST_TASK_LIST, from), std::vector<ULONG>({x->desc_area_pa + 480}));
        for (ULONG i = 1; i < 20; i++)
            ASSERT_TRUE(tr_pcie_add_adma3_new_task(tr, i, i, FALSE));
        EXPECT_FALSE(tr_pcie_add_adma3_new_task(tr, 0x99, 0x99, FALSE));
        EXPECT_EQ(table(tr, 480, 1), std::vector<Desc>({{0x11, 0x22}}));

        // The offset never leaves the area; a command byte past it is dropped.
        tr_pcie_reset_desc(tr);
        for (int i = 0; i < 20; i++)
            tr_pcie_adma3_update_offset(tr, 255);
        EXPECT_EQ(x->adma3_offset, 3072u - 640);
        const UCHAR beyond = tr_pcie(tr)->cmd_buf[HOST_CMD_BUF_SIZE - 1];
        tr_pcie_add_adma3_cmd(tr, 0, 0xAB);
        EXPECT_EQ(tr_pcie(tr)->cmd_buf[HOST_CMD_BUF_SIZE - 1], beyond);
        EXPECT_FALSE(tr_pcie_add_adma3_desc_header(tr, 11));
    });
}

} // namespace
} // namespace tr_test
