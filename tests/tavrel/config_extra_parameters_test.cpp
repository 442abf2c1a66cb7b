// The extra parameter values and the platform adjustments: defaults taken from the chip's
// own settings (with their conversions), registry values over them, every name into its
// own field, the write-back, the flag and glitch rules, runtime D3 against auto delink,
// the firmware's runtime-D3 bits and the power framework on a platform that is not
// always-on-always-connected.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ntsim/power_host.h>
#include <ntsim/registry.h>
#include <support/sim_test.h>

#include "core_fixture.h"
#include "frame_fixture.h"
#include "ids/kc_chips.h"
#include "tavrel/config/chip_keys.h"
#include "tavrel/config/device_parameters.h"
#include "tavrel/config/extra_param_list.h"
#include "tavrel/config/extra_parameters.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_sets.h"
#include "tavrel/core/option.h"

namespace {

// Ends with a backslash, so a test appends the chip's key name directly, as in kServiceKey +
// "KC41".
const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\SERVICES\\TAVREL\\";

// Fields of the packed record wider than a byte are read as values (unary +).

// A function device extension at its first start: the record as AddDevice left it (zeroed
// here) and a chip context whose options hold the chip's own defaults.
struct FirstStart {
    // Builds the state the loader works on: a zeroed extension and record, and a core whose
    // options come from the chip's init_options. The chip set is looked up by device id, so an
    // object must be made while the sets are registered, which means inside with_chips. If the
    // lookup finds nothing, the test is marked failed, but construction goes on without ops and
    // the options stay all zero.
    explicit FirstStart(USHORT device_id)
    {
        std::memset(static_cast<void*>(&ext), 0, sizeof(ext));
        std::memset(static_cast<void*>(&paras), 0, sizeof(paras));
        ext.CurrentPara = &paras;
        ext.DeviceID = device_id;
        ext.VendorID = ids::KC_VENDOR_ID;
        // The zeroed block matters: an option that init_options leaves alone reads 0 in the
        // checks, not a leftover of an earlier case.
        core = static_cast<cr*>(std::calloc(1, sizeof(cr)));
        const cr_set* set = tav_cr_sets_find(device_id, ids::KC_VENDOR_ID);
        EXPECT_NE(set, nullptr);
        if (set != nullptr && set->extra_size != 0)
            core->extra = std::calloc(1, set->extra_size);
        // init_options is handed nothing but the core, so the extra block, the way back to the
        // extension and the ops are hung on it before the call.
        core->fdx = &ext;
        core->ops = set != nullptr ? set->ops : nullptr;
        if (core->ops != nullptr && core->ops->init_options != nullptr)
            core->ops->init_options(core);
        ext.cr = core;
    }
    // The extra block goes first, because its pointer is held in the core. It is null for a chip
    // set without extra data, which free accepts.
    ~FirstStart()
    {
        std::free(core->extra);
        std::free(core);
    }
    fdx ext;
    Device_Parameters paras;
    // Owned by this object and released in its destructor; ext.cr is a second pointer to the same
    // block.
    cr* core;
};

class ConfigExtraParameters : public ntsim_test::SimTest {
protected:
    // ASSERT_TRUE returns from this function only: a fixture that cannot be loaded marks the test
    // as failed, yet the calling test carries on.
    static void load(const std::string& fixture) { ASSERT_TRUE(ntsim::registry::load_fixture(fixture)); }

    // Runs `body` with the chip descriptors registered.
    void with_chips(const std::function<void()>& body)
    {
        // Whatever needs a chip set has to happen between the two calls. A fatal assertion in the
        // body returns from the body alone, so the sets are still taken down afterwards.
        run([&] {
            tav_cr_sets_init();
            body();
            tav_cr_sets_uninit();
        });
    }
};

// A field of the record and what it holds when the chip key has no extra values.
struct default_case {
    const char* name;
    // A lambda without captures converts to this plain pointer. It widens the field to ULONG, so
    // fields of different widths go through one comparison.
    ULONG (*field)(const Device_Parameters&);
    // Works from the chip context rather than from fixed numbers, so one row holds for each chip
    // in kChips, whatever its own settings are.
    ULONG (*expected)(const cr&);
};

// Bit n of the word as 0 or 1: with 0x800, n = 11 gives 1 and n = 10 gives 0.
ULONG bit(ULONG word, int n) { return (word >> n) & 1; }

// The names only label a failure, so some are not registry names ("glitch nibbles", "flag
// values"). Among the exceptions, the three delink counts are the stage times divided by 32, so a
// stage time of 320 is expected as 10; the SD modes and card types are single bits of
// sd_capability and card_spt_map; and some values, such as OCPEnable, have a fixed default that no
// chip setting influences.
const default_case kDefaultCases[] = {
    // The general rule: the setting's value, cut to the field.
    {"SdHighSpeedClock", [](const Device_Parameters& p) { return ULONG(+p.SdHighSpeedClock); },
     [](const cr& c) { return c.option.asic_sd_hs_clk; }},
    {"SdTransferTimeout", [](const Device_Parameters& p) { return ULONG(+p.sdTransferTimeout); },
     [](const cr& c) { return c.option.sdTransferTimeout; }},
    {"WorkingIntervalRun", [](const Device_Parameters& p) { return ULONG(+p.working_interval_run); },
     [](const cr& c) { return c.option.working_interval_run; }},
    {"SdSdr104DefaultTxPhase", [](const Device_Parameters& p) { return ULONG(p.sd_sdr104_default_tx_phase); },
     [](const cr& c) { return ULONG(c.option.sd_sdr104_default_tx_phase); }},
    {"Sd30ClkSel1V8", [](const Device_Parameters& p) { return ULONG(p.sd30ClkSel1v8); },
     [](const cr& c) { return ULONG(c.option.sd30_clk_drive_sel_1v8); }},
    {"Sd40Rclk (low byte)", [](const Device_Parameters& p) { return ULONG(p.sd40_rclk); },
     [](const cr& c) { return ULONG(c.option.sd40_rclk & 0xFF); }},
    {"ThermalSensorStep1Time", [](const Device_Parameters& p) { return ULONG(+p.thermal_sensor_step1_time); },
     [](const cr& c) { return ULONG(c.option.thermal_sensor_step1_time); }},
    {"Phy0x08Value", [](const Device_Parameters& p) { return ULONG(+p.phy0x08_val); },
     [](const cr& c) { return ULONG(c.phy.r08); }},
    {"Phy0x1aValue", [](const Device_Parameters& p) { return ULONG(+p.phy0x1a_val); },
     [](const cr& c) { return ULONG(c.phy.r1a); }},
    {"STBLHTime", [](const Device_Parameters& p) { return ULONG(p.stb_lh_time); },
     [](const cr& c) { return ULONG(c.stb_lh_time); }},
    // The exceptions.
    {"DelinkCount", [](const Device_Parameters& p) { return ULONG(+p.delinkCount); },
     [](const cr& c) { return c.option.delink_stage_time[0] >> 5; }},
    {"ForceDelinkCount", [](const Device_Parameters& p) { return ULONG(+p.forceDelinkCount); },
     [](const cr& c) { return c.option.delink_stage_time[1] >> 5; }},
    {"ReloadCount", [](const Device_Parameters& p) { return ULONG(+p.reloadCount); },
     [](const cr& c) { return c.option.delink_stage_time[2] >> 5; }},
    {"Ddr200Enable", [](const Device_Parameters& p) { return ULONG(p.ddr200Enable); },
     [](const cr& c) { return bit(c.option.sd_capability, 12); }},
    {"Sdr104Enable", [](const Device_Parameters& p) { return ULONG(p.sdr104Enable); },
     [](const cr& c) { return bit(c.option.sd_capability, 11); }},
    {"Sdr50Enable", [](const Device_Parameters& p) { return ULONG(p.sdr50Enable); },
     [](const cr& c) { return bit(c.option.sd_capability, 9); }},
    {"Ddr50Enable", [](const Device_Parameters& p) { return ULONG(p.ddr50Enable); },
     [](const cr& c) { return bit(c.option.sd_capability, 10); }},
    {"SupportSD", [](const Device_Parameters& p) { return ULONG(p.support_sd); },
     [](const cr& c) { return bit(c.option.card_spt_map, 0); }},
    {"SupportMS", [](const Device_Parameters& p) { return ULONG(p.support_ms); },
     [](const cr& c) { return bit(c.option.card_spt_map, 1); }},
    {"SupportXD", [](const Device_Parameters& p) { return ULONG(p.support_xd); },
     [](const cr& c) { return bit(c.option.card_spt_map, 2); }},
    {"SupportMMC", [](const Device_Parameters& p) { return ULONG(p.support_mmc); },
     [](const cr& c) {
         // MMC needs the SD bit of the card map and at least one of the capability bits 0, 1, 2 or
         // 25. A capability of 0x4 gives 1, while 0x800 alone gives 0.
         return ULONG(bit(c.option.card_spt_map, 0) && (c.option.sd_capability & 0x2000007) != 0);
     }},
    {"SupportSD40", [](const Device_Parameters& p) { return ULONG(p.support_sd40); },
     [](const cr& c) { return ULONG(bit(c.option.card_spt_map, 0) && bit(c.option.sd_capability, 15)); }},
    {"RTD3Enable", [](const Device_Parameters& p) { return ULONG(p.rtd3_mode); },
     [](const cr& c) { return ULONG(c.option.rtd3_en); }},
    {"rtd3_en", [](const Device_Parameters& p) { return ULONG(p.rtd3_en); },
     [](const cr& c) { return ULONG(c.option.rtd3_en >= 1 && c.option.rtd3_en <= 3); }},
    {"OCPEnable", [](const Device_Parameters& p) { return ULONG(p.ocp_en); }, [](const cr&) { return ULONG(1); }},
    {"DelayForRWReg", [](const Device_Parameters& p) { return ULONG(+p.delay_for_rw_reg); },
     [](const cr&) { return ULONG(0); }},
    {"NLSSDir", [](const Device_Parameters& p) { return ULONG(+p.n_lss_dir); }, [](const cr&) { return ULONG(0); }},
    {"RetryTimeReduce", [](const Device_Parameters& p) { return ULONG(p.retry_time_reduce); },
     [](const cr&) { return ULONG(0); }},
    {"AsicDdr50", [](const Device_Parameters& p) { return ULONG(+p.asicDdr50); },
     [](const cr& c) { return c.option.asic_sd_ddr50_clk & 0xFF; }},
    {"AsicSdr50", [](const Device_Parameters& p) { return ULONG(+p.asicSdr50); },
     [](const cr& c) { return c.option.asic_sd_sdr50_clk & 0xFF; }},
    {"glitch nibbles", [](const Device_Parameters& p) { return ULONG(p.ocp_glitch); },
     [](const cr& c) { return ULONG(c.ocp_glitch); }},
    {"flag values", [](const Device_Parameters& p) { return ULONG(+p.dev_flags); },
     [](const cr& c) { return c.option.dev_flags & ~DEV_FLAGS_CHIP_KEPT; }},
    {"Kc31AOcpEnable", [](const Device_Parameters& p) { return ULONG(+p.patch_flags); },
     [](const cr& c) { return c.option.patch_flags & 1; }},
    {"HostCfgDisable", [](const Device_Parameters& p) { return ULONG(p.host_cfg_disable); },
     [](const cr& c) { return ULONG(c.option.host_cfg_disable); }},
};

// Chip keys for the cases of one test, one per case, so no case sees another's values.
const struct {
    // Tests index this table with their case number, so it must stay at least as long as the
    // longest case list that uses it; the flag test needs six of the eight rows. The device id and
    // the key name of a row belong together: FirstStart takes the id, the fixture text takes the
    // name, and a mismatch would make the loader read a key without the case's values.
    USHORT device_id;
    const char* key;
} kCaseKeys[] = {{ids::KC31_DEVICE_ID, "KC31"},   {ids::KC32_DEVICE_ID, "KC32"},   {ids::KC31A_DEVICE_ID, "KC31A"},
                 {ids::KC41_DEVICE_ID, "KC41"},   {ids::KC41A_DEVICE_ID, "KC41A"}, {ids::KC42_DEVICE_ID, "KC42"},
                 {ids::KC42A_DEVICE_ID, "KC42A"}, {ids::KC51_DEVICE_ID, "KC51"}};

// The chips whose defaults are compared. No registry text is loaded for them in the tests that
// walk this list, so it needs no key names.
const USHORT kChips[] = {ids::KC31_DEVICE_ID, ids::KC31A_DEVICE_ID, ids::KC41_DEVICE_ID, ids::KC42A_DEVICE_ID,
                         ids::KC51_DEVICE_ID, ids::KC53_DEVICE_ID, ids::KC61B_DEVICE_ID};

TEST_F(ConfigExtraParameters, EmptyKeyGivesTheChipsOwnSettings)
{
    // No fixture is loaded, so each value falls back to its default. Each chip gets a fresh
    // FirstStart, which keeps one chip's record out of the next one's check.
    with_chips([&] {
        for (USHORT chip : kChips) {
            FirstStart start(chip);
            tav_load_extr_parameters(&start.ext);
            for (const default_case& d : kDefaultCases)
                EXPECT_EQ(d.field(start.paras), d.expected(*start.core)) << std::hex << chip << " " << d.name;
        }
    });
}

// What the core then copies back leaves the chip's settings as they were: the clocks,
// time-outs, phases, drive strengths and polling intervals that used to arrive as zeros.
TEST_F(ConfigExtraParameters, OptionCopyKeepsTheChipsSettings)
{
    with_chips([&] {
        for (USHORT chip : kChips) {
            FirstStart start(chip);
            // A copy by value, taken after init_options has run and before the call below can
            // write to the options; a reference would compare the settings with themselves.
            const option before = start.core->option;
            // Runs the whole round trip: chip options into the record, then the record back into
            // the options. A default that is missing or wrongly converted on the way in comes back
            // here as a changed setting.
            tav_tr_pcie_option_set(&start.ext);
            const option& o = start.core->option;
            // The fixture zeroed this field, so a match with the chip's key path shows that the
            // call filled it in.
            EXPECT_EQ(start.ext.ParaRegPath, tav_get_chip_key_path(chip));
            const struct {
                const char* name;
                ULONG now, then;
            } kept[] = {
                {"asic_sd_sdr104_clk", o.asic_sd_sdr104_clk, before.asic_sd_sdr104_clk},
                {"asic_sd_ddr50_clk", o.asic_sd_ddr50_clk, before.asic_sd_ddr50_clk},
                {"asic_sd_hs_clk", o.asic_sd_hs_clk, before.asic_sd_hs_clk},
                {"fpgaSdr104", o.fpgaSdr104, before.fpgaSdr104},
                {"ssc_depth_sd_sdr104", o.ssc_depth_sd_sdr104, before.ssc_depth_sd_sdr104},
                {"sdCtrl", o.sdCtrl, before.sdCtrl},
                {"SdCurrentPrior", o.SdCurrentPrior, before.SdCurrentPrior},
                {"sdTransferTimeout", o.sdTransferTimeout, before.sdTransferTimeout},
                {"sd40_timeout", o.sd40_timeout, before.sd40_timeout},
                {"pmosPwrOnInterval", o.pmosPwrOnInterval, before.pmosPwrOnInterval},
                {"cd_debounce_time", o.cd_debounce_time, before.cd_debounce_time},
                {"cprm_cmd_timeout", o.cprm_cmd_timeout, before.cprm_cmd_timeout},
                {"sd30_dat_drive_sel_3v3", o.sd30_dat_drive_sel_3v3, before.sd30_dat_drive_sel_3v3},
                {"sd_sdr104_default_rx_phase", o.sd_sdr104_default_rx_phase, before.sd_sdr104_default_rx_phase},
                {"sdr104_phase_min_cnt", o.sdr104_phase_min_cnt, before.sdr104_phase_min_cnt},
                {"working_interval_run", o.working_interval_run, before.working_interval_run},
                {"working_interval_ss", o.working_interval_ss, before.working_interval_ss},
            };
            // The values sit in the table as ULONG, so a byte setting is printed as a number on
            // failure and not as a character.
            for (const auto& k : kept)
                EXPECT_EQ(k.now, k.then) << std::hex << chip << " " << k.name;
        }
    });
}

TEST_F(ConfigExtraParameters, RegistryValuesWinCutToTheirFields)
{
    // The dword texts are hexadecimal. Several are wider than their field on purpose, and the two
    // zeros go against defaults: OCPEnable would be 1 without a value, and SupportMMC would follow
    // the chip's card map and capability.
    load("[" + kServiceKey + "KC41]\n"
         "\"SdHighSpeedClock\"=dword:32\n"
         "\"AsicDdr50\"=dword:1ff\n"
         "\"Phy0x08Value\"=dword:1abcd\n"
         "\"ThermalSensorStep2Time\"=dword:ffffffff\n"
         "\"DelinkCount\"=dword:5\n"
         "\"ReloadCount\"=dword:ffffffff\n"
         "\"SupportMMC\"=dword:0\n"
         "\"OCPEnable\"=dword:0\n");
    with_chips([&] {
        FirstStart start(ids::KC41_DEVICE_ID);
        tav_load_extr_parameters(&start.ext);
        const Device_Parameters& p = start.paras;
        EXPECT_EQ(+p.SdHighSpeedClock, 0x32u);
        // Only the low byte is kept: 0x1FF becomes 0xFF.
        EXPECT_EQ(+p.asicDdr50, 0xFFu);
        // A 16-bit cut: 0x1ABCD loses its top digit and becomes 0xABCD.
        EXPECT_EQ(+p.phy0x08_val, 0xABCDu);
        // A full 32-bit value passes uncut, and it is not taken for a sign or for "no value".
        EXPECT_EQ(+p.thermal_sensor_step2_time, 0xFFFFFFFFull);
        // The registry holds the count itself, not the stage time, so 5 is stored as 5 although
        // the matching default is a stage time divided by 32.
        EXPECT_EQ(+p.delinkCount, 5u);
        // The core multiplies the count by 32: the field keeps the largest count that fits.
        EXPECT_EQ(+p.reloadCount, 0xFFFFFFFFu / 32);
        // A zero that is present counts as a value; it must not be mistaken for an absent one and
        // replaced by the default.
        EXPECT_EQ(p.support_mmc, 0);
        EXPECT_EQ(p.ocp_en, 0);
    });
}

TEST_F(ConfigExtraParameters, RuntimeD3ModeDecidesRtd3En)
{
    // The mode is the low byte of the value, and rtd3_en is 1 for the modes 1 to 3 only. So 0x102
    // is cut to mode 2 and enables runtime D3, while 4 is kept as the mode but leaves it off. The
    // cut comes before the range check: tested uncut, 0x102 would be out of range.
    const struct {
        const char* value; // hexadecimal
        UCHAR mode, en;
    } cases[] = {{"4", 4, 0}, {"2", 2, 1}, {"102", 2, 1}, {"0", 0, 0}, {"3", 3, 1}};
    // The keys of all cases are loaded before the first one is read, so this relies on
    // load_fixture keeping the keys of earlier calls.
    for (size_t i = 0; i < std::size(cases); i++)
        load("[" + kServiceKey + kCaseKeys[i].key + "]\n\"RTD3Enable\"=dword:" + cases[i].value + "\n");
    with_chips([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            FirstStart start(kCaseKeys[i].device_id);
            tav_load_extr_parameters(&start.ext);
            EXPECT_EQ(start.paras.rtd3_mode, cases[i].mode) << cases[i].value;
            EXPECT_EQ(start.paras.rtd3_en, cases[i].en) << cases[i].value;
        }
    });
}

TEST_F(ConfigExtraParameters, WriteBackStoresEveryValueAsRead)
{
    // One value is too wide for its field and one is no valid "on" for its flag. Both show whether
    // the write-back takes the value as read or what the record made of it.
    load("[" + kServiceKey + "KC51]\n\"AsicDdr50\"=dword:1ff\n\"LedMode\"=dword:2\n");
    with_chips([&] {
        FirstStart start(ids::KC51_DEVICE_ID);
        // Set before the load, because the load itself does the writing when this is on.
        // FirstStart leaves it at 0.
        start.ext.ParaDumpEnable = 1;
        tav_load_extr_parameters(&start.ext);
        const option& o = start.core->option;
        const std::string key = kServiceKey + "KC51";
        EXPECT_EQ(ntsim::registry::read_dword(key, "AsicDdr50"), 0x1FFu); // the value, not the field
        // As a flag, 2 does not set the bit, yet the key must still hold 2 and not the 0 that the
        // record ended up with.
        EXPECT_EQ(ntsim::registry::read_dword(key, "LedMode"), 2u);
        // From here on the names were absent from the fixture, so finding them shows that defaults
        // are written too.
        EXPECT_EQ(ntsim::registry::read_dword(key, "SdHighSpeedClock"), o.asic_sd_hs_clk);
        // Written in the registry's unit, the count, so that the next load reads back the same
        // setting; the raw stage time would be multiplied by 32 once more.
        EXPECT_EQ(ntsim::registry::read_dword(key, "DelinkCount"), o.delink_stage_time[0] >> 5);
        EXPECT_EQ(ntsim::registry::read_dword(key, "OCPEnable"), 1u);
        EXPECT_EQ(ntsim::registry::read_dword(key, "PreNVMeBIERclear"), ULONG(o.pre_nvme_bier_clr));
    });
}

TEST_F(ConfigExtraParameters, WithoutWriteBackTheKeyStaysEmpty)
{
    // ParaDumpEnable is still 0 from the zeroed extension. The record gets its defaults all the
    // same, but the load must not create a value in the key.
    with_chips([&] {
        FirstStart start(ids::KC51_DEVICE_ID);
        tav_load_extr_parameters(&start.ext);
        EXPECT_FALSE(ntsim::registry::read_dword(kServiceKey + "KC51", "SdHighSpeedClock").has_value());
    });
}

// A flag value sets its bit only when it reads exactly 1; an absent one reads the chip's bit.
TEST_F(ConfigExtraParameters, FlagValuesSetTheirBitOnlyForOne)
{
    // Each case is applied to LedMode and to Kc31AOcpEnable together, as both are bit 0 of their
    // word, dev_flags and patch_flags. The pairs with 0 and 2 over a set chip bit show that a
    // value which is present decides alone: the chip's bit is cleared, not merged in.
    const struct {
        const char* registry; // empty: absent
        bool chip_bit;
        bool expected;
    } cases[] = {{"1", false, true},  {"0", true, false}, {"2", false, false},
                 {"2", true, false},  {"", true, true},   {"", false, false}};
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string text = "[" + kServiceKey + kCaseKeys[i].key + "]\n";
        // An absent case still writes the key's header, so the key exists and only the two values
        // are missing from it.
        if (*cases[i].registry != '\0')
            text += std::string("\"LedMode\"=dword:") + cases[i].registry + "\n\"Kc31AOcpEnable\"=dword:" +
                    cases[i].registry + "\n";
        load(text);
    }
    with_chips([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto& c = cases[i];
            FirstStart start(kCaseKeys[i].device_id);
            // Replaces the whole words that init_options set, and does so before the load, which
            // takes its defaults from them. With the other bits at 0, the full words can be
            // compared below instead of one bit.
            start.core->option.dev_flags = c.chip_bit ? 1u : 0u;
            start.core->option.patch_flags = c.chip_bit ? 1u : 0u;
            tav_load_extr_parameters(&start.ext);
            EXPECT_EQ(+start.paras.dev_flags, c.expected ? 1u : 0u) << c.registry << " " << c.chip_bit;
            EXPECT_EQ(+start.paras.patch_flags, c.expected ? 1u : 0u) << c.registry << " " << c.chip_bit;
        }
    });
}

TEST_F(ConfigExtraParameters, GlitchNibbles)
{
    // The low nibble comes from OcpGlitchTime or SDVCCOcpGlitchTime, the high one from
    // SDVIOOcpGlitchTime, each cut to four bits. In the first case 0x5A gives A and 0x3 gives 3,
    // hence 0x3A; in the second 0x1F is cut to F, hence 0xFA. A nibble without a value keeps the
    // chip's: 0x55 with a low value of 0x17 becomes 0x57.
    const struct {
        const char* values;
        UCHAR chip_byte;
        UCHAR expected;
    } cases[] = {
        {"\"OcpGlitchTime\"=dword:5a\n\"SDVIOOcpGlitchTime\"=dword:3\n", 0x00, 0x3A},
        {"\"OcpGlitchTime\"=dword:5a\n\"SDVIOOcpGlitchTime\"=dword:1f\n", 0x00, 0xFA},
        {"\"SDVCCOcpGlitchTime\"=dword:17\n", 0x55, 0x57},
        {"", 0x5C, 0x5C},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        load("[" + kServiceKey + kCaseKeys[i].key + "]\n" + cases[i].values);
    with_chips([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            FirstStart start(kCaseKeys[i].device_id);
            // Has to be set before the load, which takes the nibbles that have no registry value
            // from this byte.
            start.core->ocp_glitch = cases[i].chip_byte;
            tav_load_extr_parameters(&start.ext);
            EXPECT_EQ(start.paras.ocp_glitch, cases[i].expected) << cases[i].values;
        }
    });
}

TEST_F(ConfigExtraParameters, RuntimeD3AgainstAutoDelink)
{
    // Only one of the two features may stay on. The first three cases start with both on and vary
    // the system level and D3cold, showing that runtime D3 needs both conditions; the last two
    // start with one feature on and must come out as they went in, even where the conditions would
    // favour the other.
    const struct {
        UCHAR rtd3_en, auto_delink;
        LONG os_level;
        UCHAR d3cold;
        UCHAR want_rtd3, want_delink;
    } cases[] = {
        {1, 1, 0, 1, 1, 0}, // Windows 10 with D3cold: runtime D3 wins
        {1, 1, 3, 1, 0, 1}, // Windows 7: auto delink wins
        {1, 1, 0, 0, 0, 1}, // no D3cold: auto delink wins
        {1, 0, 3, 0, 1, 0}, // not both on: nothing changes
        {0, 1, 0, 1, 0, 1},
    };
    // The rule needs only the record, the system level and the D3cold flag, so no chip set is
    // registered and ext.cr stays null.
    run([&] {
        for (const auto& c : cases) {
            Device_Parameters p{};
            fdx ext{};
            ext.CurrentPara = &p;
            ext.OsLevel = c.os_level;
            ext.D3ColdSupported = c.d3cold;
            p.rtd3_en = c.rtd3_en;
            // The field is signed, unlike the table's column; the cast makes the conversion
            // explicit, and 0 and 1 fit either way.
            p.enableAutoDelink = static_cast<int8_t>(c.auto_delink);
            tav_patch_reg_setting(&ext);
            EXPECT_EQ(p.rtd3_en, c.want_rtd3);
            EXPECT_EQ(p.enableAutoDelink, c.want_delink);
        }
    });
}

TEST_F(ConfigExtraParameters, PowerFrameworkOffWithoutAoAc)
{
    // The support is dropped without always-on-always-connected at levels 0 and 2, but level 3
    // keeps it even then, so the last row guards against clearing it for the platform alone.
    const struct {
        LONG os_level;
        bool aoac;
        UCHAR want;
    } cases[] = {{0, false, 0}, {2, false, 0}, {0, true, 1}, {3, false, 1}};
    run([&] {
        for (const auto& c : cases) {
            // This setting belongs to the simulated platform and not to the objects of one case,
            // so it is made anew in each pass.
            ntsim::power::set_platform_aoac(c.aoac);
            Device_Parameters p{};
            fdx ext{};
            ext.CurrentPara = &p;
            ext.OsLevel = c.os_level;
            // Starts at 1 because the call is expected to clear the field or leave it; a start at
            // 0 could not tell the two apart.
            p.supportPoFx = 1;
            tav_update_pofx_setting(&ext);
            EXPECT_EQ(p.supportPoFx, c.want) << c.os_level << " " << c.aoac;
        }
        // The last case leaves the platform at false, so it is switched back here. The checks
        // above are EXPECT, not ASSERT, so a failure does not skip this line.
        ntsim::power::set_platform_aoac(true);
    });
}

// The firmware's runtime-D3 bits in the reader's configuration space.
struct bios_case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    size_t chip; // index in ids::KC_CHIPS
    UCHAR using_hw;
    // A case fills in all three, although a chip's decision may rest on one of them; the others
    // are then 0.
    ULONG a, b, c; // dwords 0x724, 0x814, 0x81C
    // The value of rtd3_en before the call and after it. Where the firmware's bits should decide,
    // the two differ, so a call that does nothing fails.
    UCHAR loaded, expected;
};

// Position of a chip in ids::KC_CHIPS, the form in which CoreTest takes it. An id that is not in
// the table gives 0, which is also the first chip's position, so pass only ids that the table
// holds.
size_t chip_index(USHORT device_id)
{
    for (size_t i = 0; i < sizeof(ids::KC_CHIPS) / sizeof(ids::KC_CHIPS[0]); i++)
        if (ids::KC_CHIPS[i].device_id == device_id)
            return i;
    return 0;
}

class ConfigBiosRtd3 : public core_test::CoreTest, public ::testing::WithParamInterface<bios_case> {
protected:
    // The chip is chosen at construction, before the test body runs, so it has to come from the
    // parameter here.
    ConfigBiosRtd3() : CoreTest(GetParam().chip) {}
};

TEST_P(ConfigBiosRtd3, DecidesRtd3En)
{
    const bios_case& bc = GetParam();
    run_started(
        [&] {
            // The full mask replaces each bit of the dword, so nothing that was there before can
            // take part in the decision. A failed write ends the body at once, since the check
            // would otherwise judge the wrong input.
            ASSERT_EQ(cr_wr_cfg32(c(), 0x724, 0xFFFFFFFF, bc.a), 0);
            ASSERT_EQ(cr_wr_cfg32(c(), 0x814, 0xFFFFFFFF, bc.b), 0);
            ASSERT_EQ(cr_wr_cfg32(c(), 0x81C, 0xFFFFFFFF, bc.c), 0);
            // Assigned right before the call, so the start-up cannot have changed the value that
            // the "keeps" cases expect to find again.
            params.rtd3_en = bc.loaded;
            tav_load_rtd3_parameters_from_bios(&ext);
            EXPECT_EQ(params.rtd3_en, bc.expected);
        },
        [&] { params.usingHwSetting = bc.using_hw; });
}

// The chips keep the bit in different places: kc41 in bit 2 of 0x814, kc31 in bit 1 of it, kc61b
// in bit 2 of 0x724 and kc53 in bit 3 of 0x81C. Some cases keep the loaded value instead: kc41
// with bit 24 of 0x724 set, and kc53 with bits 16 and 17 both set, as in 0x30008. With 0x10008 or
// 0x20000 kc53 does follow bit 3, giving 1 and 0. Without usingHwSetting, kc41's bit is ignored.
const bios_case kBiosCases[] = {
    {"kc41_bit2_of_b", chip_index(ids::KC41_DEVICE_ID), 1, 0, 0x4, 0, 0, 1},
    {"kc41_a_bit24_keeps", chip_index(ids::KC41_DEVICE_ID), 1, 1u << 24, 0x0, 0, 1, 1},
    {"kc41_without_hw_setting", chip_index(ids::KC41_DEVICE_ID), 0, 0, 0x4, 0, 0, 0},
    {"kc31_bit1_of_b", chip_index(ids::KC31_DEVICE_ID), 1, 0, 0x2, 0, 0, 1},
    {"kc31_bit1_clear", chip_index(ids::KC31_DEVICE_ID), 1, 0, 0x4, 0, 1, 0},
    {"kc61b_bit2_of_a", chip_index(ids::KC61B_DEVICE_ID), 1, 0x4, 0, 0, 0, 1},
    {"kc53_valid", chip_index(ids::KC53_DEVICE_ID), 1, 0, 0, 0x10008, 0, 1},
    {"kc53_valid_bit3_clear", chip_index(ids::KC53_DEVICE_ID), 1, 0, 0, 0x20000, 1, 0},
    {"kc53_invalid_keeps", chip_index(ids::KC53_DEVICE_ID), 1, 0, 0, 0x30008, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Chips, ConfigBiosRtd3, ::testing::ValuesIn(kBiosCases),
                         [](const ::testing::TestParamInfo<bios_case>& info) { return info.param.name; });

// The whole mapping from registry names to record fields, as the record's layout gives it:
// every value of the chip key gets a value of its own, and each field must hold the value
// of its own name (a value read into a neighbour's field, or under a misspelt name, shows
// as a wrong field here). The flag values set bits of two words; they are told apart over
// five loads in which each flag reads 1 or 0 by the bits of its own number.
struct field_at {
    // Place and size of the field in bytes, taken from the record's layout, so that one routine
    // can read fields of different types.
    size_t offset, width;
    ULONGLONG mask; // what the field keeps of the value
};

// All ones over the field's bytes: width 1 gives 0xFF and width 2 gives 0xFFFF. Eight bytes are
// handled apart, because shifting a 64-bit value by 64 is undefined.
constexpr ULONGLONG width_mask(size_t width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// For a field that keeps as much of the value as its size holds.
#define FIELD(f) \
    field_at { offsetof(Device_Parameters, f), sizeof(Device_Parameters::f), width_mask(sizeof(Device_Parameters::f)) }
// For a field that keeps only the value's low byte. The width is still the whole field, so the
// comparison also demands that its upper bytes are 0.
#define LOW_BYTE(f) \
    field_at { offsetof(Device_Parameters, f), sizeof(Device_Parameters::f), 0xFF }

const struct {
    // The exact registry name, odd spelling and case included. A row's position picks the value it
    // is given, so rows may be reordered freely, but a new parameter of the loader needs a row
    // here or the count check fails.
    const char* name;
    field_at field;
} kFieldValues[] = {
    {"EnableMsProFormat", FIELD(enableMsProFormat)},
    {"DeviceASPMMode", FIELD(deviceASPMMode)},
    {"ConfigHostAspm", FIELD(configHostAspm)},
    {"EnableAutoDelink", FIELD(enableAutoDelink)},
    {"AutoPowerDown", FIELD(autoPowerDown)},
    {"CardDriveSel", FIELD(cardDriveSel)},
    {"Sd30DriveSel1V8", FIELD(sd30DriveSel1v8)},
    {"Sd30DriveSel3V3", FIELD(sd30DriveSel3v3)},
    {"Sd30ClkSel1V8", FIELD(sd30ClkSel1v8)},
    {"Sd30CmdSel1V8", FIELD(sd30CmdSel1v8)},
    {"Sd30DatSel1V8", FIELD(sd30DatSel1v8)},
    {"Sd30ClkSel3V3", FIELD(sd30ClkSel3v3)},
    {"Sd30CmdSel3V3", FIELD(sd30CmdSel3v3)},
    {"Sd30DatSel3V3", FIELD(sd30DatSel3v3)},
    {"SSCEnable", FIELD(sscEnable)},
    {"SetDelinkBeforePwrDown", FIELD(setDelinkBeforePwrDown)},
    {"VendorLunMode", FIELD(vendorLunMode)},
    {"SscDepthSdSdr104", FIELD(ssc_depth_sd_sdr104)},
    {"SscDepthSdSdr50", FIELD(ssc_depth_sd_sdr50)},
    {"SscDepthSdDdr50", FIELD(ssc_depth_sd_ddr50)},
    {"SscDepthSdDdr200", FIELD(ssc_depth_sd_ddr200)},
    {"SscDepthSdHs", FIELD(ssc_depth_sd_hs)},
    {"SscDepthMmc52M", FIELD(ssc_depth_mmc_52m)},
    {"SscDepthMsHg", FIELD(ssc_depth_ms_hg)},
    {"SscDepthMs4Bit", FIELD(ssc_depth_ms_4bit)},
    {"SscDepthLowSpeed", FIELD(ssc_depth_low_speed)},
    {"ForceClkReq0", FIELD(force_clkreq_0)},
    {"UsingHWSetting", FIELD(usingHwSetting)},
    {"DeviceASPMValue", FIELD(deviceASPMValue)},
    {"Sd400maOcpThd", FIELD(sd_400mA_ocp_thd)},
    {"Sd800maOcpThd", FIELD(sd_800mA_ocp_thd)},
    {"MsOcpThd", FIELD(ms_ocp_thd)},
    {"Ddr200Enable", FIELD(ddr200Enable)},
    {"Sdr104Enable", FIELD(sdr104Enable)},
    {"Sdr50Enable", FIELD(sdr50Enable)},
    {"Ddr50Enable", FIELD(ddr50Enable)},
    {"AutoDelinkInL1", FIELD(autoDelinkInL1)},
    {"BlinkLed", FIELD(blinkLed)},
    {"MsPwrClassEn", FIELD(msPwrClassEn)},
    {"DelinkCount", FIELD(delinkCount)},
    {"ForceDelinkCount", FIELD(forceDelinkCount)},
    {"ReloadCount", FIELD(reloadCount)},
    {"PmosPwrOnInterval", FIELD(pmosPwrOnInterval)},
    {"SdVoltageSwitchDelay", FIELD(sdVoltageSwitchDelay)},
    {"SdHighSpeedClock", FIELD(SdHighSpeedClock)},
    {"MMC40Clock", FIELD(MMC40Clock)},
    {"MSHGClock", FIELD(MSHGClock)},
    {"Ms4BitClock", FIELD(Ms4BitClock)},
    {"SdSpeedPrior", FIELD(SdSpeedPrior)},
    {"SdCurrentPrior", FIELD(SdCurrentPrior)},
    {"SdTransferTimeout", FIELD(sdTransferTimeout)},
    {"FpgaSdr104", FIELD(fpgaSdr104)},
    {"FpgaDdr50", FIELD(fpgaDdr50)},
    {"FpgaSdr50", FIELD(fpgaSdr50)},
    {"FpgaSdHs", FIELD(fpgaSdHs)},
    {"FpgaMmc52M", FIELD(fpgaMmc52M)},
    {"AsicSdr104", FIELD(asicSdr104)},
    {"AsicDdr50", LOW_BYTE(asicDdr50)},
    {"AsicSdr50", LOW_BYTE(asicSdr50)},
    {"AsicDdr200", FIELD(asicDdr200)},
    {"SdCtrl", FIELD(sdCtrl)},
    {"MmcDdrTxValue", FIELD(mmcDdrTxPhase)},
    {"asicMs1BitClk", FIELD(asicMs1BitClk)},
    {"fpgaMs1BitClk", FIELD(fpgaMs1BitClk)},
    {"LedAlwaysOn", FIELD(led_always_on)},
    {"RelinkTime", FIELD(relink_time)},
    {"Phy0x08Value", FIELD(phy0x08_val)},
    {"Phy0x00Value", FIELD(phy0x00_val)},
    {"Phy0x01Value", FIELD(phy0x01_val)},
    {"Phy0x03Value", FIELD(phy0x03_val)},
    {"LtrEnable", FIELD(ltr_en)},
    {"WorkingIntervalRun", FIELD(working_interval_run)},
    {"WorkingIntervalIdle", FIELD(working_interval_idle)},
    {"WorkingIntervalSS", FIELD(working_interval_ss)},
    {"SdDdr200DefaultTxPhase", FIELD(sd_ddr200_default_tx_phase)},
    {"SdDdr200DefaultRxPhase", FIELD(sd_ddr200_default_rx_phase)},
    {"SdSdr104DefaultTxPhase", FIELD(sd_sdr104_default_tx_phase)},
    {"SdSdr104DefaultRxPhase", FIELD(sd_sdr104_default_rx_phase)},
    {"SdSdr50DefaultTxPhase", FIELD(sd_sdr50_default_tx_phase)},
    {"SdSdr50DefaultRxPhase", FIELD(sd_sdr50_default_rx_phase)},
    {"SdDdr50DefaultTxPhase", FIELD(sd_ddr50_default_tx_phase)},
    {"SdDdr50DefaultRxPhase", FIELD(sd_ddr50_default_rx_phase)},
    {"Sd40Rclk", FIELD(sd40_rclk)},
    {"PhyOptimize", FIELD(phy_optimize)},
    {"SdrTxTuningEnable", FIELD(sdr_tx_tuning_en)},
    {"ObffEnable", FIELD(obff_en)},
    {"ForceHostAspmValue", FIELD(force_host_aspm_value)},
    {"LtrActiveLatency", FIELD(ltr_active_latency)},
    {"LtrIdleLatency", FIELD(ltr_idle_latency)},
    {"LtrL1offLatency", FIELD(ltr_l1off_latency)},
    {"LtrL1offSSPwrGate", FIELD(ltr_l1off_sspwrgate)},
    {"LtrL1offSnoozeSSPwrGate", FIELD(ltr_l1off_snooze_sspwrgate)},
    {"L1SSFE49En", FIELD(l1_ss_FE49_en)},
    {"Phy03Bit5En", FIELD(phy03_bit5_en)},
    {"PowerSaveEn", FIELD(pwr_save_en)},
    {"AuxClkFreq", FIELD(aux_clk_freq)},
    {"ClkreqBypassShort", FIELD(clkreq_bypass_short)},
    {"Reg0xfe76", FIELD(reg_0xfe76)},
    {"SupportXD", FIELD(support_xd)},
    {"SupportMS", FIELD(support_ms)},
    {"SupportMMC", FIELD(support_mmc)},
    {"SupportSD", FIELD(support_sd)},
    {"SupportSD40", FIELD(support_sd40)},
    {"RTD3Enable", FIELD(rtd3_mode)},
    {"OCPEnable", FIELD(ocp_en)},
    {"Sd40Ctrl", FIELD(sd40_ctl)},
    {"Sd40NFCU", FIELD(sd40_nfcu)},
    {"CdDebounceTime", FIELD(cd_debounce_time)},
    {"S3PwroffDelay", FIELD(s3_pwr_off_delay)},
    {"L1SnoozeDelay", FIELD(l1_snooze_delay)},
    {"Phy0x19Value", FIELD(phy0x19_val)},
    {"Phy0x1eValue", FIELD(phy0x1e_val)},
    {"Phy0x1eL1ssOffValue", FIELD(phy0x1e_val_l1ss_off)},
    {"Phy0x05Value", FIELD(phy0x05_val)},
    {"Phy0x02Value", FIELD(phy0x02_val)},
    {"Phy0x06Value", FIELD(phy0x06_val)},
    {"Phy0x07Value", FIELD(phy0x07_val)},
    {"Phy0x1dValue", FIELD(phy0x1d_val)},
    {"AV12sValue", FIELD(av12s_val)},
    {"DelayForRWReg", FIELD(delay_for_rw_reg)},
    {"Phy0x82Value", FIELD(phy0x82_val)},
    {"Phy0x92Value", FIELD(phy0x92_val)},
    {"NLSSDir", FIELD(n_lss_dir)},
    {"Phy0x87Value", FIELD(phy0x87_val)},
    {"STBLHTime", FIELD(stb_lh_time)},
    {"Phy0x90Value", FIELD(phy0x90_val)},
    {"Phy0x88Value", FIELD(phy0x88_val)},
    {"Phy0x85Value", FIELD(phy0x85_val)},
    {"SD40TimeOut", FIELD(sd40_timeout)},
    {"CPRMCmdTimeOut", FIELD(cprm_cmd_timeout)},
    {"EidleNumber", FIELD(eidle_num)},
    {"Sdr104PhaseMinCnt", FIELD(sdr104_phase_min_cnt)},
    {"MmcSdr200TxPhase", FIELD(mmc_sdr200_tx_phase)},
    {"FT2FastMode", FIELD(ft2_fast_mode)},
    {"PcieOobsMaxValue", FIELD(pcie_oobs_max_value)},
    {"AckEveryTLP", FIELD(ack_every_tlp)},
    {"Phy0x82ValueForPatch", FIELD(phy0x82_val_patch)},
    {"ThermalSensorEnable", FIELD(thermal_sensor_en)},
    {"ThermalSensorStep1Time", FIELD(thermal_sensor_step1_time)},
    {"ThermalSensorStep2Time", FIELD(thermal_sensor_step2_time)},
    {"ThermalSensorStep3Time", FIELD(thermal_sensor_step3_time)},
    {"ThermalSensorRecoveryTime", FIELD(thermal_sensor_recovery_time)},
    {"SDD3CDEnable", FIELD(sd_d3_cd_en)},
    {"Phy0x1aValue", FIELD(phy0x1a_val)},
    {"ForceStopAfterRWFail", FIELD(force_stop_after_rw_fail)},
    {"DMALenExtEnable", FIELD(dma_len_ext_en)},
    {"SD40SpecialSeqEnable", FIELD(sd40_special_seq_en)},
    {"PollingOOBSEnable", FIELD(polling_oobs_en)},
    {"SaveOOBSAutoKEnable", FIELD(save_oobs_autok_en)},
    {"MemoryPowerCutEnable", FIELD(mem_pwr_cut_en)},
    {"RemoteWakeupEnable", FIELD(remote_wakeup_en)},
    {"ThermalSensorDirectToStep3", FIELD(thermal_direct_to_step3)},
    {"IdleMaxCnt", FIELD(idle_max_cnt)},
    {"sd40HibernatePwrOffDelay", FIELD(sd40_hiber_pwr_off_delay)},
    {"SDVCCPD", FIELD(sdvcc_pd)},
    {"RetrySD40Enable", FIELD(sd40_reset_retry_en)},
    {"ADMA3Enable", FIELD(adma3_enable)},
    {"Reg0xfe6f", FIELD(reg_0xfe6f)},
    {"SD40RCEmpSel", FIELD(sd40_rc_emp_lv_sel)},
    {"SD40RDEmpSel", FIELD(sd40_rd_emp_lv_sel)},
    {"SdCmdQueueSeqEnable", FIELD(cq_seq_enable)},
    {"SdCmdQueueRandEnable", FIELD(cq_rand_enable)},
    {"SdCmdQueueCacheEnable", FIELD(cq_cache_enable)},
    {"SdCmdQueueParallelEnable", FIELD(cq_parallel_enable)},
    {"SdCmdQueueBanCardEnable", FIELD(cq_ban_card_enable)},
    {"Reg0xfe1c", FIELD(reg_0xfe1c)},
    {"HostCfgDisable", FIELD(host_cfg_disable)},
    {"DDR200AV12Ctl", FIELD(ddr200_av12_ctl)},
    {"dv33181v8value", FIELD(dv3318_1v8_val)},
    {"DDR200TXSft", FIELD(ddr200_tx_sft)},
    {"DDR200RXSft", FIELD(ddr200_rx_sft)},
    {"RetryTimeReduce", FIELD(retry_time_reduce)},
    {"FIFOresetenable", FIELD(fifo_rst_en)},
    {"Reg0xfda8", FIELD(reg_0xfda8)},
    {"Reg0xfda6", FIELD(reg_0xfda6)},
    {"Reg0xfdbc", FIELD(reg_0xfdbc)},
    {"PreNVMeBIERclear", FIELD(pre_nvme_bier_clr)},
};

#undef FIELD
#undef LOW_BYTE

// The bits 2 to 5 and 29 of dev_flags have no name here, so the expected word always has them at
// 0. The row's position, not the bit, gives the flag the number that flag_on uses.
const struct {
    const char* name;
    bool patch; // a bit of patch_flags, else of dev_flags
    unsigned bit;
} kFlagValues[] = {
    {"LedMode", false, 0},
    {"RTD3TestEnable", false, 1},
    {"handshake_en", false, 6},
    {"LtrObffSetbackEnable", false, 7},
    {"LtrL1SSPwrGateEnable", false, 8},
    {"ForceHostAspmEnable", false, 9},
    {"SdCdWpReverseEnable", false, 10},
    {"PollingOcpEnable", false, 11},
    {"LtrExtSetbackEnable", false, 12},
    {"L1ssSetBackEnable", false, 13},
    {"S3SetBackClearEnable", false, 14},
    {"L1SnoozeTestEnable", false, 15},
    {"Reg0xfe8dBit0ClearEnable", false, 16},
    {"LtrL1SSPwrGateCheckCardEnable", false, 17},
    {"ResetCardAfterResumeEnable", false, 18},
    {"ConfigNLSSDirEnable", false, 19},
    {"L1ssSetBackForIntelEnable", false, 20},
    {"ExtraActionForASPMEnable", false, 21},
    {"WriteCfgDiffRTD3S3Enable", false, 22},
    {"ResetCardManualEnable", false, 23},
    {"CheckMediaChange", false, 24},
    {"FreeClkReqAtDelink", false, 25},
    {"ConfigEIdleDeglitchEnable", false, 26},
    {"IgnoreBiosGuidSD40CapEnable", false, 27},
    {"MaxReadReqSizeEnable", false, 28},
    {"SD40WriteSpeedUpEnable", false, 30},
    {"Reg0xFD57Clear0", false, 31},
    {"Kc31AOcpEnable", true, 0},
    {"Kc53EfuseProgramEnable", true, 1},
};

// The three glitch values share ocp_glitch: 0x5A cut to its low nibble, replaced by 0x17's
// low nibble, then 0x3 in the high nibble.
const char* const kGlitchValues[] = {"OcpGlitchTime", "SDVCCOcpGlitchTime", "SDVIOOcpGlitchTime"};
// Paired by index with the names above, so the two arrays must keep the same order and length.
const ULONG kGlitchRegistry[] = {0x5A, 0x17, 0x3};
// The order in which the loader applies the two low-nibble values shows here: with OcpGlitchTime
// applied last, the result would be 0x3A.
constexpr UCHAR kGlitchStored = 0x37;

// Distinct in every width: the low byte alone differs between any two values.
ULONG field_value_of(size_t index) { return ULONG(((index + 1) << 8) | (0x40 + index)); }

// Copies the field's bytes into a zeroed 64-bit number. On a little-endian machine they land at
// the low end, so the result is the field's value with zeros above. memcpy also copes with the
// packed record's unaligned fields. The width must not exceed eight bytes, or the copy would run
// past v.
ULONGLONG stored(const Device_Parameters& p, const field_at& f)
{
    ULONGLONG v = 0;
    std::memcpy(&v, reinterpret_cast<const char*>(&p) + f.offset, f.width);
    return v;
}

// The check in the other direction, from the loader's list to the tables here: a parameter the
// loader reads but no table mentions would otherwise go untested.
bool has_field_here(const std::string& name)
{
    // Generic, because the rows of the field table and the flag table are of different types and
    // share just the member name. The glitch table holds bare strings and needs a comparison of
    // its own.
    const auto named = [&](const auto& entry) { return name == entry.name; };
    return std::any_of(std::begin(kFieldValues), std::end(kFieldValues), named) ||
           std::any_of(std::begin(kFlagValues), std::end(kFlagValues), named) ||
           std::any_of(std::begin(kGlitchValues), std::end(kGlitchValues), [&](const char* n) { return name == n; });
}

// Reads the flag's number, index + 1, as a bit pattern over the loads. The first flag has number 1
// and is on in load 0 only; the third has number 3 and is on in loads 0 and 1. Different numbers
// differ in at least one bit, so two swapped flags disagree in some load. Counting from 1 keeps
// the first flag from being off in all of them.
bool flag_on(size_t index, unsigned load) { return (((index + 1) >> load) & 1) != 0; }

TEST_F(ConfigExtraParameters, EveryNameLandsInItsField)
{
    // The low byte is 0x40 + index. With fewer than 0xC0 rows the highest index is 0xBE, which
    // gives 0xFE; beyond one byte the sum would run into the upper part and low bytes would
    // repeat.
    static_assert(std::size(kFieldValues) < 0xC0, "the low bytes of the values stay distinct");
    const std::string key = kServiceKey + "KC31";
    with_chips([&] {
        const tav_extr_list list = tav_extr_param_list();
        // Works together with the name check below: that one finds names the tables lack, this one
        // finds rows that the loader's list does not have.
        EXPECT_EQ(list.count, std::size(kFieldValues) + std::size(kFlagValues) + std::size(kGlitchValues));
        for (ULONG i = 0; i < list.count; i++)
            EXPECT_TRUE(has_field_here(list.values[i].name)) << list.values[i].name << " is read but has no field here";

        // Loaded while the chip key is still without values; once the loop has stored its first
        // fixture, this record could no longer show the defaults.
        FirstStart defaults(ids::KC31_DEVICE_ID);
        tav_load_extr_parameters(&defaults.ext);

        // Runs once for each bit needed to write the highest flag number. With 29 flags, 1 to 16
        // are within the count and 32 is not, which makes five loads; more flags add loads by
        // themselves.
        for (unsigned load = 0; (1u << load) <= std::size(kFlagValues); load++) {
            // The text names each value again in each load, so a flag that was 1 in the load
            // before is overwritten with 0 and not left over.
            std::string text = "[" + key + "]\n";
            for (size_t i = 0; i < std::size(kFieldValues); i++)
                text += frame_test::dword_line(kFieldValues[i].name, field_value_of(i));
            for (size_t k = 0; k < std::size(kFlagValues); k++)
                text += frame_test::dword_line(kFlagValues[k].name, flag_on(k, load) ? 1 : 0);
            for (size_t g = 0; g < std::size(kGlitchValues); g++)
                text += frame_test::dword_line(kGlitchValues[g], kGlitchRegistry[g]);
            // Asserted here rather than through load(), so that a failure ends this body; inside
            // load() it would end only load().
            ASSERT_TRUE(ntsim::registry::load_fixture(text));

            // A new record and core for each load, so that no bit from the previous one can stand
            // in for a bit that was not read.
            FirstStart start(ids::KC31_DEVICE_ID);
            tav_load_extr_parameters(&start.ext);
            // The field values are the same in each load, so checking them in the first is enough;
            // the later loads are there for the flags.
            for (size_t i = 0; i < std::size(kFieldValues) && load == 0; i++) {
                const field_at& f = kFieldValues[i].field;
                const ULONGLONG want = field_value_of(i) & f.mask;
                EXPECT_EQ(stored(start.paras, f), want) << kFieldValues[i].name;
                // Guards the check above: if the default happened to equal the expected value, a
                // name that is never read would pass unnoticed.
                EXPECT_NE(stored(defaults.paras, f), want) << kFieldValues[i].name << ": the default looks the same";
            }
            // Built up from zero out of the flags that are on in this load. Comparing whole words
            // also catches a bit that is set without a name having asked for it, and a flag that
            // ends up in the wrong one of the two words.
            ULONG dev_flags = 0, patch_flags = 0;
            for (size_t k = 0; k < std::size(kFlagValues); k++)
                if (flag_on(k, load))
                    (kFlagValues[k].patch ? patch_flags : dev_flags) |= 1u << kFlagValues[k].bit;
            EXPECT_EQ(+start.paras.dev_flags, dev_flags) << "load " << load;
            EXPECT_EQ(+start.paras.patch_flags, patch_flags) << "load " << load;
            EXPECT_EQ(start.paras.ocp_glitch, kGlitchStored);
        }
    });
}

} // namespace
