// kc31 and kc31a initialisation against the chip model: option defaults per chip, the
// board straps with the autoload space they leave, and the OCP circuit's start state.
#include "kc31_fixture.h"

#include "tavrel/host/thermal_sdr50.h"

namespace {

using kc31_test::KC31;
using kc31_test::KC31A;
using kc31_test::Kc31Test;

struct defaults_row {
    size_t chip;
    UCHAR ocp_glitch, thd_400, thd_800, snooze, sspwrgate;
    ULONG aspm_mode;
    ULONGLONG step3, recovery;
    UCHAR sdr50_tx;
};

class Kc31Defaults : public Kc31Test, public ::testing::WithParamInterface<defaults_row> {
protected:
    Kc31Defaults() : Kc31Test(GetParam().chip) {}
};

TEST_P(Kc31Defaults, ChipDefaultsOverTheGenericOnes)
{
    const defaults_row& row = GetParam();
    run_chip([&] {
        cr* r = c();
        r->ops->init_options(r);
        const option& o = r->option;
        EXPECT_EQ(o.dev_flags & 0x656300, 0x656300u);
        EXPECT_EQ(r->ocp_glitch, row.ocp_glitch);
        EXPECT_EQ(o.sd_400mA_ocp_thd, row.thd_400);
        EXPECT_EQ(o.sd_800mA_ocp_thd, row.thd_800);
        EXPECT_EQ(o.ltr_l1off_snooze_sspwrgate, row.snooze);
        EXPECT_EQ(o.ltr_l1off_sspwrgate, row.sspwrgate);
        EXPECT_EQ(o.dev_aspm_mode, row.aspm_mode);
        EXPECT_EQ(o.thermal_sensor_step3_time, row.step3);
        EXPECT_EQ(o.thermal_sensor_recovery_time, row.recovery);
        EXPECT_EQ(o.sd_sdr50_default_tx_phase, row.sdr50_tx);
        EXPECT_EQ(o.sd30_clk_drive_sel_1v8, 0xB3);
        EXPECT_EQ(o.sd30_dat_drive_sel_3v3, 0x96);
        EXPECT_EQ(o.reg_0xfe76, 0xFF);
        EXPECT_EQ(o.ltr_l1off_latency, 0x9003u);
        EXPECT_EQ(r->phy.r00, 0xBA43);
        // The interrupt mask of the started chip: done, failed, card changes, over-current.
        EXPECT_EQ(r->int_enable, 0x37400000u);
        EXPECT_EQ(chip().bier(), 0x37400000u);
    }, [](Device_Parameters& p) { p.ocp_en = 1; });
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc31Defaults,
                         ::testing::Values(defaults_row{KC31, 5, 1, 5, 0xAC, 0xAF, 1, 7200000, 1800000, 27},
                                           defaults_row{KC31A, 15, 2, 6, 0x78, 0x7F, 2, 0, 360000, 20}),
                         [](const ::testing::TestParamInfo<defaults_row>& info) {
                             return std::string(info.param.chip == KC31 ? "kc31" : "kc31a");
                         });

class Kc31Straps : public Kc31Test, public ::testing::WithParamInterface<size_t> {
protected:
    Kc31Straps() : Kc31Test(GetParam()) {}
};

// 0x724: both card kinds, 1.8 V drive code 5, every clock field 0; 0x814: runtime D3 on,
// 3.3 V drive code 1.
constexpr uint32_t STRAPS_724 = 0xC8000000;
constexpr uint32_t STRAPS_814 = 0x00000002;

TEST_P(Kc31Straps, StrapsRefineTheOptionsAndKc31ReloadsThem)
{
    set_config(0x724, STRAPS_724);
    set_config(0x814, STRAPS_814);
    const bool kc31a = GetParam() == KC31A;
    run_chip([&] {
        const option& o = c()->option;
        EXPECT_EQ(o.sd30DriveSel1v8, 5);
        EXPECT_EQ(o.sd30_cmd_drive_sel_1v8, 0xFE);
        EXPECT_EQ(o.sd30DriveSel3v3, 1);
        EXPECT_EQ(o.sd30_cmd_drive_sel_3v3, 0x13);
        EXPECT_EQ(o.rtd3_en, 1);
        EXPECT_EQ(o.lun_mode, 0);
        EXPECT_EQ(o.asic_sd_sdr104_clk, 206u);
        EXPECT_EQ(o.asic_sd_ddr50_clk, 96u);
        EXPECT_EQ(c()->cm->group.card_mask, 3);

        if (kc31a) {
            EXPECT_EQ(reg(0xFF00), 0x80); // header alone
            EXPECT_EQ(reg(0xFF08), 0x00);
            return;
        }
        EXPECT_EQ(reg(0xFF00), 0x89);
        const uint8_t force_ctl[] = {0x10, 0x13, 0x57, 0xFE};
        const uint8_t write_enable[] = {0x80, 0xC8, 0x05, 0x82}; // 0x817 = 0x80
        const uint8_t straps_816[] = {0x00, 0x84, 0x05, 0x82};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(reg(uint16_t(0xFF08 + i)), force_ctl[i]) << i;
            EXPECT_EQ(reg(uint16_t(0xFF0C + i)), write_enable[i]) << i;
            EXPECT_EQ(reg(uint16_t(0xFF28 + i)), straps_816[i]) << i;
        }
        EXPECT_EQ(reg(0xFF1C), 0xC8); // the entry of 0x727: 0x724 byte 3
    }, [](Device_Parameters& p) { p.usingHwSetting = 1; });
}

// Straps the board marks as ignored: nothing applied, only the header and the ASPM entry.
TEST_P(Kc31Straps, IgnoredStrapsWriteOnlyTheHeader)
{
    set_config(0x724, 0x01000000 | STRAPS_724);
    run_chip([&] {
        EXPECT_NE(c()->option.sd30DriveSel1v8, 5);
        EXPECT_EQ(reg(0xFF00), GetParam() == KC31A ? 0x80 : 0x81);
    }, [](Device_Parameters& p) { p.usingHwSetting = 1; });
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc31Straps, ::testing::Values(KC31, KC31A),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(info.param == KC31 ? "kc31" : "kc31a");
                         });

class Kc31Ocp : public Kc31Test {
protected:
    explicit Kc31Ocp(size_t chip = KC31) : Kc31Test(chip) {}
};

// kc31 IC version 0 uses its OCP circuit only with the patch; without it the circuit stays
// powered down although OCP is enabled.
TEST_F(Kc31Ocp, Ic0WithoutThePatchKeepsTheCircuitDown)
{
    run_chip([&] {
        EXPECT_EQ(c()->ic_version, 0);
        EXPECT_EQ(reg(0xFC00) & 0x02, 0x02);
        EXPECT_EQ(reg(0xFD6A) & 0x0C, 0x00);
    }, [](Device_Parameters& p) { p.ocp_en = 1; });
}

TEST_F(Kc31Ocp, Ic0WithThePatchSetsTheCircuitUp)
{
    run_chip([&] {
        EXPECT_EQ(reg(0xFC00) & 0x02, 0x00);
        EXPECT_EQ(reg(0xFD6A), 0x0C);
        EXPECT_EQ(reg(0xFD6C) & 0x0F, 5);
    }, [](Device_Parameters& p) {
        p.ocp_en = 1;
        p.patch_flags |= 1;
    });
}

class Kc31aOcp : public Kc31Ocp {
protected:
    Kc31aOcp() : Kc31Ocp(KC31A) {}
};

// kc31a leaves the circuit down at start; the SD power-up sets it up.
TEST_F(Kc31aOcp, CircuitDownUntilTheSlotIsPowered)
{
    run_chip([&] { EXPECT_EQ(reg(0xFC00) & 0x03, 0x02); }, [](Device_Parameters& p) { p.ocp_en = 1; });
}

} // namespace
