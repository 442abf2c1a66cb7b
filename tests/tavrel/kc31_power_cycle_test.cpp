// kc31 and kc31a through the core's power cycle against the chip model: what the chip
// arms and keeps at each kind of power-down, the release of its cards, and the power-up
// after D3cold that brings the configuration back from the aux-powered scratch registers.
#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>

#include "kc31_fixture.h"

#include "tavrel/core/cr_pm.h"
#include "tavrel/core/cr_power_cycle.h"

namespace {

using kc31_test::KC31;
using kc31_test::KC31A;
using kc31_test::Kc31Test;

// Registers that sit at different places on the two chips.
struct chip_regs {
    uint16_t wake_cd, wake, marker;
};
constexpr chip_regs KC31_REGS = {0xFF44, 0xFF46, 0xFF3C};
constexpr chip_regs KC31A_REGS = {0xFF7C, 0xFF7E, 0xFF2C};

class Kc31PowerCycle : public Kc31Test {
protected:
    explicit Kc31PowerCycle(size_t chip) : Kc31Test(chip), r_(chip == KC31A ? KC31A_REGS : KC31_REGS) {}
    const chip_regs& r() const { return r_; }

    // The parameters of a first load on Windows 10 with D3cold: the chip's own power
    // settings, runtime D3 rather than auto delink.
    void runtime_d3_platform(Device_Parameters& p)
    {
        ext.OsLevel = 0;
        ext.D3ColdSupported = 1;
        p.dev_flags = 0x656300;
        p.ltr_active_latency = 0x883C;
        p.ltr_l1off_latency = 0x9003;
        p.ltr_l1off_snooze_sspwrgate = 0x78;
        p.ltr_l1off_sspwrgate = 0x7F;
        p.deviceASPMMode = 2;
        p.deviceASPMValue = 3;
        p.idle_max_cnt = 15;
        p.rtd3_en = 1;
        p.enableAutoDelink = 1;
    }

private:
    chip_regs r_;
};

struct down_row {
    const char* name;
    size_t chip;
    int pm_stat;
    bool rtd3, remote_wakeup;
    uint8_t host_sleep;   // 0xFE60 bits 1:0
    bool wake_cd_cleared; // wake / card-detect resume enables
    bool wake_en_cleared;
    bool mark;            // power-down mark
    bool clkreq_forced;   // 0xFF03 bit 7
};

class Kc31PowerDown : public Kc31PowerCycle, public ::testing::WithParamInterface<down_row> {
protected:
    Kc31PowerDown() : Kc31PowerCycle(GetParam().chip) {}
};

// What the chip keeps armed for each kind of power-down. Runtime D3 leaves the wake logic
// and CLKREQ alone and drops the mark again (the core's own last step); S3 without remote
// wake-up disarms every wake; S1 keeps the wake enable but not the card-detect resume.
TEST_P(Kc31PowerDown, ArmsWhatTheStateKeeps)
{
    const down_row& row = GetParam();
    run_chip([&] {
        cr* cr = c();
        ASSERT_EQ(reg(r().wake) & 0x01, 0x01) << "wake enable armed at start";
        ASSERT_EQ(reg(r().wake_cd) & 0xF0, 0xF0);
        if (row.rtd3)
            cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, row.pm_stat);
        EXPECT_EQ(reg(0xFE60) & 0x03, row.host_sleep);
        EXPECT_EQ((reg(r().wake_cd) & 0xF0) == 0, row.wake_cd_cleared);
        EXPECT_EQ((reg(r().wake) & 0x01) == 0, row.wake_en_cleared);
        EXPECT_EQ((reg(r().wake) & 0x10) != 0, row.mark);
        EXPECT_EQ((reg(0xFF03) & 0x80) != 0, row.clkreq_forced);
        EXPECT_EQ(reg(0xFC00) & 0x03, 0x03) << "chip and OCP circuit powered down";
        if (row.pm_stat == CR_PM_STAT_S3) {
            EXPECT_EQ(reg(0xFE57), 0x00) << "no forced ASPM";
        }
        EXPECT_EQ(chip().bier(), 0u);
        EXPECT_EQ(cr->pm_level, PM_LEVEL_SAVING_MAX);
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(p);
        p.ocp_en = 1;
        p.remote_wakeup_en = row.remote_wakeup;
    });
}

INSTANTIATE_TEST_SUITE_P(
    States, Kc31PowerDown,
    ::testing::Values(down_row{"kc31_s1", KC31, CR_PM_STAT_S1, false, false, 1, true, false, true, true},
                      down_row{"kc31_s3", KC31, CR_PM_STAT_S3, false, false, 2, true, true, true, true},
                      down_row{"kc31_s3_remote_wake", KC31, CR_PM_STAT_S3, false, true, 2, false, false, true, true},
                      down_row{"kc31_rtd3", KC31, CR_PM_STAT_S3, true, false, 2, false, false, false, false},
                      down_row{"kc31a_s1", KC31A, CR_PM_STAT_S1, false, false, 1, true, false, true, true},
                      down_row{"kc31a_s3", KC31A, CR_PM_STAT_S3, false, false, 2, true, true, true, true},
                      down_row{"kc31a_rtd3", KC31A, CR_PM_STAT_S3, true, false, 2, false, false, true, false}),
    [](const ::testing::TestParamInfo<down_row>& info) { return std::string(info.param.name); });

class Kc31aPowerCycle : public Kc31PowerCycle {
protected:
    Kc31aPowerCycle() : Kc31PowerCycle(KC31A) {}
    card* sd() { return cm_get_card(c()->cm, CARD_CLASS_SD); }
};

class Kc31aRelease : public Kc31aPowerCycle, public ::testing::WithParamInterface<bool> {};

// A ready card is released with its slot powered down, so the card found after the
// power-up is identified afresh; also when the chip refuses the power-on that precedes it
// (its port stuck).
TEST_P(Kc31aRelease, ReadyCardsAreReleased)
{
    const bool port_stuck = GetParam();
    run_chip([&] {
        ASSERT_EQ(c()->sd_ops_prot->init_power(c()), 0);
        card_set_flag(sd(), CARD_READY);
        c()->cm->cur_card = sd();
        ASSERT_TRUE(chip().sd_slot_powered());
        chip().set_port_stuck(port_stuck);
        cr_pm_suspend(c(), CR_PM_STAT_S3);
        chip().set_port_stuck(false);
        EXPECT_EQ(sd()->flags & CARD_READY, 0u);
        EXPECT_EQ(c()->cm->cur_card, nullptr);
        EXPECT_EQ(chip().bier(), 0u);
        EXPECT_EQ(chip().sd_slot_powered(), port_stuck);
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(p);
        p.ocp_en = 1;
    });
}

INSTANTIATE_TEST_SUITE_P(PowerOn, Kc31aRelease, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "refused" : "taken");
                         });

// Runtime D3 into D3cold: the first start copied the L1 substate and LTR configuration
// into the scratch registers; power-down keeps the copy valid, main power takes the
// configuration, and the power-up writes it back (the link's L1 substates and the LTR
// enable), the chip's own set-up runs again and the link policy of the power levels
// follows the restored settings.
TEST_F(Kc31aPowerCycle, D3coldRestoresTheConfigurationFromScratch)
{
    set_config(0x160, 0x0000000F); // L1 PM substates control 1: all four enabled
    set_config(0x164, 0x00000028); // control 2
    set_config(0x98, 0x00000400);  // Device Control 2: LTR enable (bit 10)
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(reg(r().marker) & 0x01, 0x01);
        EXPECT_EQ(reg(0xFF30), 0x04) << "Device Control 2 high byte kept";
        EXPECT_EQ(reg(0xFF2F), 0x0F);
        EXPECT_EQ(reg(0xFF35), 0x28);

        cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        d3cold_cycle();
        ASSERT_EQ(cfg8(0x160), 0x00) << "main power took the configuration";
        ASSERT_EQ(reg(0xFC00), 0x00) << "main registers back at reset";
        ASSERT_EQ(reg(r().marker) & 0x01, 0x01) << "aux registers kept";

        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(cfg8(0x160), 0x0F);
        EXPECT_EQ(cfg8(0x164), 0x28);
        EXPECT_EQ(cfg8(0x99), 0x04);
        EXPECT_EQ(chip().bier(), cr->int_enable) << "interrupts back";
        EXPECT_EQ(reg(0xFC00) & 0x01, 0x00) << "chip powered";
        EXPECT_EQ(cr->option.ltr_enabled, 1u);

        // The ladder after the resume: full power (active latency, L1.1 value), then
        // power saving (L1-off latency, L1.2 value) with ASPM by register.
        cr_pm_update_pm_real(cr);
        EXPECT_EQ(reg(0xFE44) | reg(0xFE45) << 8, 0x883C);
        EXPECT_EQ(reg(0xFE8F), 0x78);
        cr_set_stat(cr, TAVX_STAT_IDLE);
        cr_pm_update_pm_real(cr);
        EXPECT_EQ(reg(0xFE44) | reg(0xFE45) << 8, 0x9003);
        EXPECT_EQ(reg(0xFE8F), 0x7F);
        EXPECT_EQ(reg(0xFE57) & 0x33, 0x32) << "ASPM by register: forced, L1";
        EXPECT_EQ(cfg8(0x80) & 0x03, 0x03);

        cr_pm_end_rtd3(cr);
        EXPECT_FALSE(cr_pm_rtd3_marked(cr));
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(p);
        p.ltr_en = 1;
        p.dev_flags |= 1u << 7; // LTR_OBFF_SETBACK_EN
    });
}

// After S3 with S3_CLEAR_SETBACK_EN the copy is taken afresh: the next initialisation
// saves what the configuration holds then instead of restoring the old copy.
TEST_F(Kc31aPowerCycle, SystemSleepRenewsTheCopy)
{
    set_config(0x160, 0x0000000F);
    run_chip([&] {
        cr* cr = c();
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        EXPECT_EQ(reg(r().marker) & 0x01, 0x00);
        d3cold_cycle();
        machine.config_write(1, 0, 0, 0x160, 1, 0x05); // the firmware's setting after S3
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(reg(0xFF2F), 0x05);
        EXPECT_EQ(cfg8(0x160), 0x05);
        EXPECT_EQ(reg(r().marker) & 0x01, 0x01);
        cr_pm_end_rtd3(cr); // nothing after a system cycle
    }, [&](Device_Parameters& p) { runtime_d3_platform(p); });
}

// A card put in while main power is off is found by the power-up's initialisation; the
// end of the runtime-D3 cycle drops the mark (PME status, which the chip model raises only
// through the PCI function, is left to the tests of the whole driver).
TEST_F(Kc31aPowerCycle, CardInsertedInD3coldIsFoundAtPowerUp)
{
    hwsim::cards::CardProfile profile{};
    ASSERT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
    hwsim::cards::SdCard card(kernel.scheduler(), profile);
    run_chip([&] {
        cr* cr = c();
        cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        main_power_off();
        insert_sd(&card);
        main_power_on();
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_TRUE(tav_test_bit(CARD_CLASS_SD, &cr->need_reset));
        cr_pm_end_rtd3(cr);
        EXPECT_FALSE(cr_pm_rtd3_marked(cr));
        remove_sd();
    }, [&](Device_Parameters& p) { runtime_d3_platform(p); });
}

// A chip whose register port stops answering while it powers up fails its
// initialisation, and the power-up says so instead of reporting the chip back.
TEST_F(Kc31aPowerCycle, FailedInitialisationAfterPowerUpIsReported)
{
    run_chip([&] {
        cr* cr = c();
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        d3cold_cycle();
        chip().set_port_stuck(true);
        EXPECT_FALSE(cr_pm_resume(cr));
        chip().set_port_stuck(false);
    }, [&](Device_Parameters& p) { runtime_d3_platform(p); });
}

} // namespace

namespace {

class Kc31PowerDownKind : public kc31_test::Kc31Test, public ::testing::WithParamInterface<bool> {};

// With WRITE_CFG_DIFF_RTD3_S3 the straps' byte 2 says which kind of power-down follows (bit
// 16 runtime D3, bit 17 system sleep, bits 23:18 kept); the other strap bytes stay.
TEST_P(Kc31PowerDownKind, MarkedInTheStraps)
{
    const bool rtd3 = GetParam();
    set_config(0x814, 0x00FC00AB);
    run_chip([&] {
        if (rtd3)
            cr_pm_mark_rtd3(c());
        cr_pm_suspend(c(), CR_PM_STAT_S3);
        EXPECT_EQ(config(0x814) & 0x00FFFFFF, (rtd3 ? 0x00FD0000u : 0x00FE0000u) | 0xABu);
    }, [&](Device_Parameters& p) {
        p.usingHwSetting = 0;
        p.dev_flags |= 1u << 22;
    });
}

INSTANTIATE_TEST_SUITE_P(Kinds, Kc31PowerDownKind, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "runtime_d3" : "system_sleep");
                         });

} // namespace
