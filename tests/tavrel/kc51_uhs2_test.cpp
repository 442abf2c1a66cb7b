// kc51's UHS-II decisions that stand on their own: the speed range and duplex it chooses
// from sd40_ctl, the card's speed-down marks and both sides' capabilities; the
// clock-detector limits from the reference clock; the transfer-size code by N_FCU.
#include <gtest/gtest.h>

#include "tavrel/core/cards/sd.h"
#include "tavrel/host/kc51_uhs2.h"

namespace {

constexpr ULONG CTL_C = 1u << 4, CTL_D = 1u << 5, CTL_2L_HD = 1u << 12, CTL_B = 1u << 23;
constexpr UCHAR CD = 0x10, HD = 0x01;

struct range_case {
    const char* name;
    ULONG ctl;
    ULONG marks; // fallback_flags
    UCHAR host_phy, dev_phy, host_lanes, dev_lanes;
    UCHAR range;
    bool keeps_duplex;
    UCHAR duplex; // when not kept
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.name; }

const range_case range_cases[] = {
    {"DBeforeC", CTL_C | CTL_D | CTL_B | CTL_2L_HD, 0, CD, CD, HD, HD, KC51_RANGE_D, false, 0},
    {"COnly", CTL_C | CTL_B, 0, CD, CD, HD, HD, KC51_RANGE_C, false, 0},
    {"CdNeedsBothSides", CTL_C | CTL_D | CTL_B | CTL_2L_HD, 0, CD, 0, HD, HD, KC51_RANGE_B, false, 0x40},
    {"BHalfDuplex", CTL_B | CTL_2L_HD, 0, 0, 0, HD, HD, KC51_RANGE_B, false, 0x40},
    {"BFullDuplexLanes", CTL_B | CTL_2L_HD, 0, 0, 0, HD, 0, KC51_RANGE_B, true, 0},
    {"RangeBKeptSkipsCd", CTL_C | CTL_D | CTL_B | CTL_2L_HD, SD_FB_UHS2_NO_RANGE_CD, CD, CD, HD, HD, KC51_RANGE_B,
     false, 0x40},
    {"RangeAMark", CTL_B | CTL_2L_HD, SD_FB_UHS2_RANGE_A, 0, 0, HD, HD, KC51_RANGE_A, true, 0},
    {"NoRangeBOption", CTL_2L_HD, 0, 0, 0, HD, HD, KC51_RANGE_A, true, 0},
    {"FullDuplexMarkGivesUpB", CTL_B | CTL_2L_HD, SD_FB_UHS2_FD, 0, 0, HD, HD, KC51_RANGE_A, false, 0},
    {"FullDuplexMarkKeepsCd", CTL_D | CTL_B, SD_FB_UHS2_FD, CD, CD, HD, HD, KC51_RANGE_D, false, 0},
};

class Kc51RangeChoice : public ::testing::TestWithParam<range_case> {};

TEST_P(Kc51RangeChoice, RangeAndDuplex)
{
    const range_case& c = GetParam();
    const kc51_range_choice got =
        kc51_sd40_choose_range({c.ctl, c.marks, c.host_phy, c.dev_phy, c.host_lanes, c.dev_lanes});
    EXPECT_EQ(got.range, c.range);
    EXPECT_EQ(got.keeps_duplex, c.keeps_duplex);
    if (!c.keeps_duplex) {
        EXPECT_EQ(got.duplex, c.duplex);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Kc51RangeChoice, ::testing::ValuesIn(range_cases),
                         [](const ::testing::TestParamInfo<range_case>& info) { return std::string(info.param.name); });

// 100 MHz: E = 150, M = 12 E; the limits sit 9 above and 11 below M, M + 30 and M - 30.
// 52 MHz (the default) exercises the truncation of E = R x 78 / 52 = 78.
TEST(Kc51RclkLimits, FromTheReferenceClock)
{
    const kc51_rclk_limits r = kc51_rclk_limits_for(100);
    EXPECT_EQ(r.clk, 0x0094);
    EXPECT_EQ(r.limit_up, 0x0711);
    EXPECT_EQ(r.limit_dn, 0x06FD);
    EXPECT_EQ(r.hv_up, 0x072F);
    EXPECT_EQ(r.hv_dn, 0x071B);
    EXPECT_EQ(r.lv_up, 0x06F3);
    EXPECT_EQ(r.lv_dn, 0x06DF);
    const kc51_rclk_limits d = kc51_rclk_limits_for(52);
    EXPECT_EQ(d.clk, 78 - 2);
    EXPECT_EQ(d.limit_up, 12 * 78 + 9);
    EXPECT_EQ(d.lv_dn, 12 * 78 - 30 - 11);
    // A low reference clock gives a negative low limit, kept to 16 bits.
    EXPECT_EQ(kc51_rclk_limits_for(1).lv_dn, USHORT(12 * 1 - 30 - 11));
}

TEST(Kc51TransferSize, CodesUpTo256)
{
    const struct {
        USHORT n_fcu;
        UCHAR code;
    } cases[] = {{1, 0x20}, {2, 0x30}, {8, 0x50}, {32, 0x70}, {64, 0x80}, {128, 0x90}, {256, 0xA0}, {100, 0x20}};
    for (const auto& c : cases)
        EXPECT_EQ(kc51_sd40_get_tmod(nullptr, c.n_fcu), c.code) << c.n_fcu;
}

} // namespace
