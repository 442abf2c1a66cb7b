// Option layers: generic defaults, then the chip's defaults, then the registry values,
// then the hardware straps (configuration dwords 0x724 and 0x814).
#include <cstring>

#include "core_fixture.h"

namespace {

using core_test::CoreTest;

// A chip's option defaults: the generic ones, then its own.
void chip_options(cr* c)
{
    cr_init_generic_options(c);
    c->option.cd_debounce_time = 300;
    c->option.working_interval_idle = 150;
    c->option.dev_flags = 0x2000003C | 0x1;
    c->option.patch_flags = 0x3;
}

class CoreOptions : public CoreTest {
protected:
    void start_with(const std::function<void()>& body, const std::function<void()>& params_setup)
    {
        run_started(body, [&] {
            ops.init_options = chip_options;
            params_setup();
        });
    }
};

TEST_F(CoreOptions, RegistryWinsOverChipWhichWinsOverGeneric)
{
    start_with(
        [&] {
            const option& o = c()->option;
            EXPECT_EQ(o.cd_debounce_time, 700u);         // registry over chip
            EXPECT_EQ(o.working_interval_idle, 180u);    // registry over chip
            EXPECT_EQ(o.bipr_write_back, 1u);            // generic, no parameter
            EXPECT_EQ(o.dev_flags, 0x2000003Cu | 0x100); // chip bits 2-5 and 29 survive
            EXPECT_EQ(o.patch_flags, 0x2u | 0x4);        // bit 0 goes, the rest stay
            EXPECT_EQ(o.delink_stage_time[0], 640u);     // fast delink
            EXPECT_EQ(o.delink_stage_time[1], 10u * 32);
            EXPECT_EQ(o.sscEnable, 0xFFFFFFFFu);         // byte parameter widened with its sign
            EXPECT_EQ(o.sd_capability, 0u);
            EXPECT_EQ(o.card_spt_map, 0x2); // Memory Stick only
            EXPECT_EQ(c()->cm->group.card_mask, 0x2);
            EXPECT_EQ(c()->cm->group.capability, set.group.capability); // not narrowed by 0
        },
        [&] {
            params.cd_debounce_time = 700;
            params.working_interval_idle = 180;
            params.dev_flags = 0x100;
            params.patch_flags = 0x4;
            params.fast_delink_en = 1;
            params.delinkCount = 1000;
            params.forceDelinkCount = 10;
            params.sscEnable = 0xFF;
            params.support_sd = params.support_mmc = params.support_sd40 = params.support_xd = 0;
            params.support_ms = 1;
        });
}

TEST_F(CoreOptions, FirstLoadDelaysTheFirstDelink)
{
    start_with([&] { EXPECT_EQ(c()->option.delink_stage_time[0], 600000u); },
               [&] { params.driverFirstLoad = 1; });
}

// Strap samples of configuration dwords 0x724 and 0x814, decoded over the options.
struct strap_case {
    PCSTR name;
    ULONG d724, d814;
    UCHAR lun_mode, aspm, drive_sel;
    ULONG hs_clk, ms_hg_clk, sdr104_clk, sdr50_clk, ddr50_clk;
    UCHAR depth_sdr104, depth_ddr50, depth_hs, depth_ms_hg;
    ULONG cap_set, cap_clear;
    UCHAR card_mask;
    ULONG auto_delink, led_always_on;
};
const strap_case strap_cases[] = {
    // 0xD068251B: LUN mode 0 (card mask 3), ASPM 1, drive bit 6 clear, HS code 1, SDR50
    // and SDR104 on, DDR50 off, MS HG code 0, SDR104 code 1, SDR50 code 1, DDR50 code 1,
    // depth codes 0/1/2/3. 0x98: auto delink, no MMC bits, LED always on.
    {"AllCodes", 0xD068251B, 0x98, 0, 1, 0x15, 94, 118, 203, 96, 92, 4, 3, 3, 2, 0xA00, 0x407, 3, 1, 1},
    // All-ones codes keep the clocks; LUN mode bits 0 give 0xFF and an empty card mask.
    {"AllOnesKeepClocks", 0x00C7FF00, 0x00, 0xFF, 0, 0x15, 98, 117, 203, 98, 98, 4, 4, 5, 5, 0x007, 0xE00, 0, 0, 0},
};

class CoreStraps : public CoreOptions, public ::testing::WithParamInterface<strap_case> {};

TEST_P(CoreStraps, DecodeOverTheRegistryValues)
{
    const strap_case& sc = GetParam();
    start_with(
        [&] {
            cr* r = c();
            EXPECT_EQ(cr_wr_cfg32(r, 0x724, 0xFFFFFFFF, sc.d724), 0);
            EXPECT_EQ(cr_wr_cfg32(r, 0x814, 0xFFFFFFFF, sc.d814), 0);
            const ULONG cap_before = r->option.sd_capability;
            ASSERT_EQ(cr_init_generic_options_from_hw(r), 0);
            const option& o = r->option;
            EXPECT_EQ(o.lun_mode, sc.lun_mode);
            EXPECT_EQ(o.dev_aspm_val, sc.aspm);
            EXPECT_EQ(o.force_host_aspm_val, sc.aspm);
            EXPECT_EQ(o.card_drive_sel, sc.drive_sel);
            EXPECT_EQ(o.asic_sd_hs_clk, sc.hs_clk);
            EXPECT_EQ(o.asic_mmc_52m_clk, sc.hs_clk);
            EXPECT_EQ(o.asic_ms_hg_clk, sc.ms_hg_clk);
            EXPECT_EQ(o.asic_sd_sdr104_clk, sc.sdr104_clk);
            EXPECT_EQ(o.asic_sd_sdr50_clk, sc.sdr50_clk);
            EXPECT_EQ(o.asic_sd_ddr50_clk, sc.ddr50_clk);
            EXPECT_EQ(o.ssc_depth_sd_sdr104, sc.depth_sdr104);
            EXPECT_EQ(o.ssc_depth_sd_sdr50, sc.depth_sdr104);
            EXPECT_EQ(o.ssc_depth_sd_ddr50, sc.depth_ddr50);
            EXPECT_EQ(o.ssc_depth_sd_hs, sc.depth_hs);
            EXPECT_EQ(o.ssc_depth_mmc_52m, sc.depth_hs);
            EXPECT_EQ(o.ssc_depth_ms_hg, sc.depth_ms_hg);
            EXPECT_EQ(o.sd_capability, (cap_before | sc.cap_set) & ~sc.cap_clear);
            EXPECT_EQ(r->cm->group.capability, o.sd_capability & set.group.capability);
            EXPECT_EQ(r->cm->group.card_mask, sc.card_mask & set.group.card_mask);
            EXPECT_EQ(o.auto_delink_en, sc.auto_delink);
            EXPECT_EQ(o.led_always_on, sc.led_always_on);
        },
        [&] {
            params.SdHighSpeedClock = params.MMC40Clock = 98;
            params.MSHGClock = 117;
            params.asicSdr104 = 203;
            params.asicSdr50 = params.asicDdr50 = 98;
            params.cardDriveSel = 0x55;
        });
}

INSTANTIATE_TEST_SUITE_P(Samples, CoreStraps, ::testing::ValuesIn(strap_cases),
                         [](const ::testing::TestParamInfo<strap_case>& info) { return info.param.name; });

// Bit 24 of 0x724 says the straps are not to be used: nothing changes.
TEST_F(CoreOptions, StrapsIgnoredWithBit24)
{
    start_with(
        [&] {
            cr* r = c();
            cr_wr_cfg32(r, 0x724, 0xFFFFFFFF, 0x01000000);
            const option before = r->option;
            const cr_set_group group = r->cm->group;
            EXPECT_EQ(cr_init_generic_options_from_hw(r), 0);
            EXPECT_EQ(std::memcmp(&before, &r->option, sizeof(option)), 0);
            EXPECT_EQ(std::memcmp(&group, &r->cm->group, sizeof(group)), 0);
        },
        [] {});
}

// Runtime D3 against auto delink by strap 0x814 bit 8 (delink where Windows 7 ran): the
// strap set turns both off when auto delink was on; when both remain wanted (or the strap
// asks for delink but only runtime D3 is on), runtime D3 stays where the system can do it
// (Windows 8 or later with D3cold support) and auto delink takes over elsewhere. The same
// dword's bit 7, the board's hardware option, was taken when the core came up.
struct patch_case {
    PCSTR name;
    ULONG d814;
    UCHAR rtd3_en;
    ULONG auto_delink;
    LONG os_level;
    UCHAR d3cold;
    UCHAR want_rtd3;
    ULONG want_auto_delink;
};
const patch_case patch_cases[] = {
    {"Win7DelinkTurnsBothOff", 0x100, 1, 1, 0, 1, 0, 0},
    {"Win7DelinkKeepsRuntimeD3WhereTheSystemCan", 0x180, 1, 0, 0, 1, 1, 0},
    {"Win7DelinkWithoutD3coldGivesDelink", 0x100, 1, 0, 0, 0, 0, 1},
    {"BothWantedRuntimeD3OnWindows8", 0x080, 1, 1, 2, 1, 1, 0},
    {"BothWantedDelinkBeforeWindows8", 0x000, 1, 1, 3, 1, 0, 1},
    {"OnlyRuntimeD3Unchanged", 0x000, 1, 0, 3, 0, 1, 0},
    {"OnlyDelinkUnchanged", 0x000, 0, 1, 0, 1, 0, 1},
};

class CorePatchHw : public CoreOptions, public ::testing::WithParamInterface<patch_case> {};

TEST_P(CorePatchHw, SettlesRuntimeD3AgainstAutoDelink)
{
    const patch_case& pc = GetParam();
    run_started(
        [&] {
            EXPECT_EQ(c()->hw_option, (pc.d814 >> 7) & 1);
            ext.OsLevel = pc.os_level;
            ext.D3ColdSupported = pc.d3cold;
            option& o = c()->option;
            o.rtd3_en = pc.rtd3_en;
            o.auto_delink_en = pc.auto_delink;
            cr_patch_hw_setting(c());
            EXPECT_EQ(o.rtd3_en, pc.want_rtd3);
            EXPECT_EQ(o.auto_delink_en, pc.want_auto_delink);

            // A strap dword that cannot be read changes nothing.
            o.rtd3_en = pc.rtd3_en;
            o.auto_delink_en = pc.auto_delink;
            chip().set_port_stuck(true);
            cr_patch_hw_setting(c());
            chip().set_port_stuck(false);
            EXPECT_EQ(o.rtd3_en, pc.rtd3_en);
            EXPECT_EQ(o.auto_delink_en, pc.auto_delink);
        },
        [&] { chip().config().write32(0, 0x814, pc.d814, 0xF); });
}

INSTANTIATE_TEST_SUITE_P(Cases, CorePatchHw, ::testing::ValuesIn(patch_cases),
                         [](const ::testing::TestParamInfo<patch_case>& info) { return info.param.name; });

} // namespace
