// kc53's hardware settings against the one-time-programmable efuse of the chip model: where
// the options come from for each validity (efuse byte 0) and 0x816 setting, that the efuse
// is burned only when Kc53EfuseProgramEnable allows it, once, and read back; a burn that
// does not read back, or an efuse that stays busy, fails the initialisation.
#include "kc31_fixture.h"

#include "tavrel/core/cr_power_cycle.h"
#include "tavrel/host/kc32_chip.h"

namespace {

using kc31_test::ChipModuleTest;

constexpr size_t KC53 = 8; // entry of ids::KC_CHIPS

// Straps: LUN mode 3 - 1 = 2, L1 ASPM (active low) off and L0s on, SDR50 off, SDR104 clock
// field 2; 0x814: auto delink, RTD3, MMC allowed.
constexpr uint32_t S724 = 0x70204000;
constexpr uint32_t T814 = 0x0098;
constexpr ULONG CAP_SDR50 = 0x0200;

struct source_row {
    const char* name;
    uint8_t valid;         // efuse byte 0 bits 3:2
    uint8_t d;             // configuration byte 0x816 bits 1:0
    bool opt_in;
    bool copy_in_regs;     // the autoload registers already hold a strap copy
    uint32_t programs;     // efuse programming events
    bool straps_taken;     // the options decoded from S724/T814
    bool copied;           // 0xFF0C..0xFF0F hold S724 afterwards
};

class Kc53Efuse : public ChipModuleTest, public ::testing::WithParamInterface<source_row> {
protected:
    Kc53Efuse() : ChipModuleTest(KC53, kc53_module) {}
};

TEST_P(Kc53Efuse, OptionsComeFromTheRightPlace)
{
    const source_row& row = GetParam();
    chip().set_efuse_byte(0, uint8_t(row.valid << 2));
    set_config(0x724, S724);
    set_config(0x814, uint32_t(row.d) << 16 | T814);
    if (row.copy_in_regs) {
        const uint8_t copy[] = {0x00, 0x40, 0x20, 0x70, 0x98, 0x00, 0x01}; // S724, T814, D = 1
        for (unsigned i = 0; i < sizeof(copy); i++)
            chip().regs().poke(uint16_t(0xFF0C + i), copy[i]);
    }
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(chip().efuse_program_count(), row.programs);
        const bool taken = cr->option.lun_mode == 2 && cr->option.dev_aspm_val == 1 &&
                           cr->option.asic_sd_sdr104_clk == 198 && !(cr->cm->group.capability & CAP_SDR50);
        EXPECT_EQ(taken, row.straps_taken);
        const bool copied = reg(0xFF0C) == 0x00 && reg(0xFF0D) == 0x40 && reg(0xFF0E) == 0x20 && reg(0xFF0F) == 0x70;
        EXPECT_EQ(copied, row.copied);
        if (row.copied && !row.copy_in_regs) {
            EXPECT_EQ(config(0x818), S724) << "strap copy in configuration space";
            EXPECT_EQ(config(0x81C) & 0x00FFFFFF, uint32_t(row.d) << 16 | T814);
        }
        if (row.programs != 0) {
            EXPECT_EQ(chip().efuse_byte(0), 0x08);
            EXPECT_EQ(uint32_t(chip().efuse_byte(6) | chip().efuse_byte(9) << 24), S724 & 0xFF0000FFu);
            EXPECT_EQ(reg(0xFF78) & 0x08, 0x00) << "efuse loaded";
            // The next initialisation finds the efuse valid and never burns again.
            cr_pm_suspend(cr, CR_PM_STAT_S3);
            ASSERT_TRUE(cr_pm_resume(cr));
            EXPECT_EQ(chip().efuse_program_count(), row.programs);
        }
        EXPECT_EQ(cfg8(0x817) & 0x80, 0x00) << "write enable closed";
    }, [&](Device_Parameters& p) {
        p.usingHwSetting = 1;
        p.patch_flags = row.opt_in ? 0x2 : 0x0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kc53Efuse,
    ::testing::Values(source_row{"blank_d2_burned_when_allowed", 0, 2, true, false, 13, true, true},
                      source_row{"blank_d2_not_allowed_takes_straps", 0, 2, false, false, 0, true, true},
                      source_row{"blank_d1_takes_straps", 0, 1, true, false, 0, true, true},
                      source_row{"blank_d0_nothing", 0, 0, true, false, 0, false, false},
                      source_row{"undefined_nothing", 1, 2, true, false, 0, false, false},
                      source_row{"valid_copy_in_registers", 2, 1, true, true, 0, true, true},
                      source_row{"valid_no_copy_keeps_defaults", 2, 2, true, false, 0, false, false},
                      source_row{"valid_d3_bypasses_efuse", 3, 3, true, false, 0, true, true}),
    [](const ::testing::TestParamInfo<source_row>& info) { return std::string(info.param.name); });

class Kc53EfuseFault : public ChipModuleTest {
protected:
    Kc53EfuseFault() : ChipModuleTest(KC53, kc53_module) {}
};

// A byte burned before (the validity still blank) reads back other than the image: the
// programming is reported and the initialisation fails instead of running on it.
TEST_F(Kc53EfuseFault, ABurnThatDoesNotReadBackFailsTheStart)
{
    set_config(0x724, S724);
    run_chip([&] {
        chip().set_efuse_byte(7, 0xFF);
        chip().config().write32(0, 0x814, 0x00020000, 0xF); // 0x816 = 2
        c()->option.patch_flags |= PATCH_FLAG_KC53_EFUSE_PROGRAM;
        EXPECT_FALSE(cr_pm_resume(c()));
        EXPECT_EQ(chip().efuse_program_count(), 13u);
    }, [&](Device_Parameters& p) { p.usingHwSetting = 1; });
}

// An efuse that never finishes is a failure, never its data register taken as the byte.
TEST_F(Kc53EfuseFault, AnEfuseThatStaysBusyFailsTheStart)
{
    run_chip([&] {
        chip().regs().set_busy_reads(0xFC30, hwsim::RegisterBank::kNeverClears);
        EXPECT_FALSE(cr_pm_resume(c()));
        chip().regs().set_busy_reads(0xFC30, 1);
        EXPECT_EQ(chip().efuse_program_count(), 0u);
    }, [&](Device_Parameters& p) { p.usingHwSetting = 1; });
}

} // namespace
