// kc31/kc31a SD slot hooks and kc31a's thermal throttling against the chip model.
#include "kc31_fixture.h"

#include "tavrel/core/cr_pm.h"
#include "tavrel/host/thermal_sdr50.h"

namespace {

using kc31_test::KC31A;
using kc31_test::Kc31Test;

class Kc31aCard : public Kc31Test {
protected:
    Kc31aCard() : Kc31Test(KC31A) {}
    card* sd() { return cm_get_card(c()->cm, CARD_CLASS_SD); }
};

// Power-up for a card reset: OCP circuit up, pulls by batch, slot powered, output on;
// the release powers the slot down, returns the 400 mA threshold and the circuit goes down.
TEST_F(Kc31aCard, SlotPowerUpAndRelease)
{
    run_chip([&] {
        c()->option.sd_400mA_ocp_thd = 2;
        c()->option.sd_800mA_ocp_thd = 6;
        ASSERT_EQ(c()->sd_ops_prot->init_power(c()), 0);
        EXPECT_TRUE(chip().sd_slot_powered());
        EXPECT_EQ(reg(0xFD55) & 0x04, 0x04);
        EXPECT_EQ(reg(0xFD61), 0xAA);
        EXPECT_EQ(reg(0xFD62), 0xE9);
        EXPECT_EQ(reg(0xFC00) & 0x02, 0x00);
        EXPECT_EQ(reg(0xFD6A), 0x0C);

        c()->sd_ops_prot->apply_switch_setting(c());
        EXPECT_EQ(reg(0xFD6D) & 0x07, 6);

        ASSERT_EQ(c()->sd_ops_prot->release(c(), sd()), 0);
        EXPECT_FALSE(chip().sd_slot_powered());
        EXPECT_EQ(reg(0xFD55) & 0x04, 0x00);
        EXPECT_EQ(reg(0xFD6D) & 0x07, 2);
        EXPECT_EQ(reg(0xFC00) & 0x02, 0x02);
        EXPECT_EQ(reg(0xFD61), 0x55);
    }, [](Device_Parameters& p) { p.ocp_en = 1; });
}

// An over-current at power-up fails the power-up and marks the card. The short is there
// before the power-up: the chip sees it only once the power-up has powered the slot and
// set up the detection.
TEST_F(Kc31aCard, OverCurrentAtPowerUpFails)
{
    run_chip([&] {
        {
            std::lock_guard<std::recursive_mutex> guard(fn->lock());
            chip().inject_over_current();
        }
        EXPECT_EQ(c()->sd_ops_prot->init_power(c()), 1);
        EXPECT_EQ(sd()->fallback_flags & 0x10, 0x10u);
        EXPECT_EQ(reg(0xFD55) & 0x04, 0x00);
    }, [](Device_Parameters& p) { p.ocp_en = 1; });
}

class Kc31aThermal : public Kc31aCard {
protected:
    void pass() { c()->ops->polling_func(c()); }
    void ready_card(ULONG type)
    {
        card_set_flag(sd(), CARD_READY);
        static_cast<sd_card*>(sd()->extra)->sd_type = type;
    }
    thermal_extra* t() { return thermal_block(c()); }
};

// A hot input: the first pass stamps the time, the next wakes the reader to RUN, the one
// after bars SDR104 and re-identifies the card (no card answers here, so the state stays
// NORMAL and the next pass tries again).
TEST_F(Kc31aThermal, HotInputBarsSdr104InRun)
{
    run_chip([&] {
        ready_card(SD_TYPE_SDR104);
        chip().set_thermal_hot(true);
        pass();
        EXPECT_EQ(t()->sd_speed_marks, 0);
        tav_delay_ms(50);
        cr_set_stat(c(), TAVX_STAT_IDLE);
        pass();
        EXPECT_EQ(c()->tavx_stat, TAVX_STAT_RUN);
        EXPECT_EQ(t()->sd_speed_marks, 0);
        pass();
        EXPECT_EQ(t()->sd_speed_marks, SD_SPEED_MARK_NO_SDR104);
        EXPECT_EQ(t()->thermal_state, THERMAL_STATE_NORMAL);
    }, [](Device_Parameters& p) { p.thermal_sensor_en = 1; });
}

class Kc31aThermalType : public Kc31aThermal, public ::testing::WithParamInterface<ULONG> {};

// Only an SD card in SDR104 is throttled; an SD card in SDR50 or an MMC card never is.
TEST_P(Kc31aThermalType, NeverThrottled)
{
    run_chip([&] {
        ready_card(GetParam());
        chip().set_thermal_hot(true);
        cr_set_stat(c(), TAVX_STAT_RUN);
        for (int i = 0; i < 4; i++) {
            pass();
            tav_delay_ms(50);
        }
        EXPECT_EQ(t()->sd_speed_marks, 0);
        EXPECT_EQ(t()->thermal_state, THERMAL_STATE_NORMAL);
    }, [](Device_Parameters& p) { p.thermal_sensor_en = 1; });
}

INSTANTIATE_TEST_SUITE_P(Types, Kc31aThermalType, ::testing::Values(SD_TYPE_SDR50, SD_TYPE_SDR104 | SD_TYPE_MMC));

// The release clears every thermal mark, so the next card starts unthrottled.
TEST_F(Kc31aThermal, ReleaseClearsTheMarks)
{
    run_chip([&] {
        ready_card(SD_TYPE_SDR104);
        t()->sd_speed_marks = SD_SPEED_MARK_NO_SDR104;
        t()->thermal_state = THERMAL_STATE_SDR50;
        t()->level_change_time = 5;
        ASSERT_EQ(c()->sd_ops_prot->release(c(), sd()), 0);
        EXPECT_EQ(t()->sd_speed_marks, 0);
        EXPECT_EQ(t()->thermal_state, THERMAL_STATE_NORMAL);
        EXPECT_EQ(t()->level_change_time, 0u);
        EXPECT_EQ(sd()->fallback_flags, 0u);
    }, [](Device_Parameters& p) { p.thermal_sensor_en = 1; });
}

} // namespace
