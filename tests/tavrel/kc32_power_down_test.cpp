// kc32 and kc53 through the core's power-down against the chip model: CLKREQ, the scratch
// copy's marker, the wake bits and, into runtime D3, the aux power and kc53's aux clock; the
// card side powered down in each chip's own register.
#include "kc31_fixture.h"

#include "tavrel/core/cr_pm.h"
#include "tavrel/core/cr_power_cycle.h"

namespace {

using kc31_test::ChipModuleTest;

constexpr size_t KC53 = 8, KC32 = 9; // entries of ids::KC_CHIPS

struct down_row {
    const char* name;
    size_t chip;
    bool rtd3, skip_ff7f_b6;
    bool clkreq_forced, marker_kept, wake_en_cleared;
    uint8_t aux;           // 0xFF78 bits 5:4 afterwards
    uint8_t ff5f, ff7f;    // kc53: bit 5 of 0xFF5F, bit 6 of 0xFF7F
};

class Kc32PowerDown : public ChipModuleTest, public ::testing::WithParamInterface<down_row> {
protected:
    Kc32PowerDown() : ChipModuleTest(GetParam().chip, GetParam().chip == KC53 ? kc53_module : kc32_module) {}
};

// Runtime D3 keeps CLKREQ free, the scratch copy and the wake logic, drops the aux power
// selection and keeps the power-down mark; S3 forces CLKREQ low, renews the copy and
// disarms wake. kc53 powers its card side down in 0xFF60, never in 0xFC00.
TEST_P(Kc32PowerDown, ArmsWhatTheStateKeeps)
{
    const down_row& row = GetParam();
    const bool kc53 = row.chip == KC53;
    run_chip([&] {
        cr* cr = c();
        cr->option.rtd3_skip_ff7f_b6 = row.skip_ff7f_b6;
        cr->option.aux_pwr_exist = 1; // the platform's aux power
        const uint8_t fc00 = reg(0xFC00);
        if (row.rtd3)
            cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        EXPECT_EQ(reg(0xFE60) & 0x03, 0x02);
        EXPECT_EQ((reg(0xFF03) & 0x80) != 0, row.clkreq_forced);
        EXPECT_EQ((reg(0xFF2C) & 0x01) != 0, row.marker_kept);
        EXPECT_EQ((reg(0xFF7E) & 0x01) == 0, row.wake_en_cleared);
        EXPECT_EQ(reg(0xFF7E) & 0x10, 0x10) << "power-down mark";
        EXPECT_EQ(reg(0xFF78) & 0x30, row.aux);
        EXPECT_EQ(reg(kc53 ? 0xFF60 : 0xFC00) & 0x01, 0x01) << "card side powered down";
        if (kc53) {
            EXPECT_EQ(reg(0xFC00), fc00);
            EXPECT_EQ(reg(0xFF5F) & 0x20, row.ff5f);
            EXPECT_EQ(reg(0xFF7F) & 0x40, row.ff7f);
        }
        EXPECT_EQ(chip().bier(), 0u);
        EXPECT_EQ(cr->pm_level, PM_LEVEL_SAVING_MAX);
    }, [&](Device_Parameters& p) {
        ext.D3ColdSupported = 1;
        p.dev_flags |= 1u << 14; // S3_CLEAR_SETBACK_EN
        p.rtd3_en = 1;
        p.enableAutoDelink = 0;
        p.remote_wakeup_en = 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    States, Kc32PowerDown,
    ::testing::Values(down_row{"kc32_s3", KC32, false, false, true, false, true, 0x20, 0, 0},
                      down_row{"kc32_rtd3", KC32, true, false, false, true, false, 0x00, 0, 0},
                      down_row{"kc53_rtd3", KC53, true, false, false, true, false, 0x00, 0x20, 0x40},
                      down_row{"kc53_rtd3_ff7f_kept", KC53, true, true, false, true, false, 0x00, 0x20, 0x00}),
    [](const ::testing::TestParamInfo<down_row>& info) { return std::string(info.param.name); });

} // namespace
