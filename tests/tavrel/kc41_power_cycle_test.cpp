// The kc41 family (kc41, kc41a, kc42, kc42a) through the core's power paths against the chip
// model: what each chip arms and keeps at each kind of power-down, the configuration its
// scratch registers bring back after D3cold (at each chip's own capability offsets), ASPM
// on and off on the power ladder with the full-power step's power bits, the UHS-II card's
// dormant state around ASPM, the L1-off value, the delink's register and the preparation
// of a card reset.
#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>

#include "kc31_fixture.h"

#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cr_pm.h"
#include "tavrel/core/cr_power_cycle.h"

namespace {

using kc31_test::ChipModuleTest;

// Entries of ids::KC_CHIPS and the chips' own registers.
struct chip_row {
    const char* name;
    size_t index;
    const cr_chip_module* module;
    uint16_t wake_cd, wake, marker;
    uint16_t l1ss, ltr;                 // L1 PM substates control 1, LTR max latency
    uint16_t scratch_161, scratch_160;  // scratch copies of L1 PM substates bytes 1 and 0
};
const chip_row KC41{"kc41", 1, &kc41_module, 0xFF44, 0xFF46, 0xFF3C, 0x168, 0x15C, 0xFF38, 0xFF39};
const chip_row KC42{"kc42", 2, &kc42_module, 0xFF7C, 0xFF7E, 0xFF3C, 0x168, 0x15C, 0xFF38, 0xFF39};
const chip_row KC41A{"kc41a", 5, &kc41a_module, 0xFF7C, 0xFF7E, 0xFF2C, 0x160, 0x154, 0xFF2E, 0xFF2F};
const chip_row KC42A{"kc42a", 6, &kc42a_module, 0xFF7C, 0xFF7E, 0xFF3C, 0x168, 0x15C, 0xFF38, 0xFF39};

constexpr ULONG DEV_L1_1 = 1u << 2, DEV_OBFF_SETBACK = 1u << 7, DEV_LTR_L1SS_PWR_GATE = 1u << 8,
                DEV_LTR_EXT_SETBACK = 1u << 12, DEV_L1SS_SETBACK = 1u << 13, DEV_S3_CLEAR_SETBACK = 1u << 14,
                DEV_CHECK_CARD = 1u << 17, DEV_L1SS_SETBACK_FOR_INTEL = 1u << 20;

class Kc41PowerCycle : public ChipModuleTest {
protected:
    explicit Kc41PowerCycle(const chip_row& row) : ChipModuleTest(row.index, *row.module), row_(row) {}
    const chip_row& r() const { return row_; }
    card* sd() { return cm_get_card(c()->cm, CARD_CLASS_SD); }

    // A first load with D3cold: runtime D3 armed for wake, OCP on, the scratch rows asked for.
    void runtime_d3_platform(Device_Parameters& p)
    {
        ext.OsLevel = 0;
        ext.D3ColdSupported = 1;
        p.dev_flags = DEV_OBFF_SETBACK | DEV_LTR_EXT_SETBACK | DEV_L1SS_SETBACK | DEV_S3_CLEAR_SETBACK;
        p.rtd3_en = 1;
        p.enableAutoDelink = 0;
        p.ocp_en = 1;
        p.idle_max_cnt = 15;
    }

private:
    chip_row row_;
};

struct down_row {
    const chip_row* chip;
    const char* kind;
    int pm_stat;
    bool rtd3, remote_wakeup;
    uint8_t host_sleep;       // 0xFE60 bits 1:0
    bool wake_cd_cleared, wake_en_cleared, mark;
    bool clkreq_mark;         // 0xFF03 bit 3 (kc41, kc42)
    bool slot_kept;           // 0xFC00 bit 0 left clear (kc42 at S1)
    uint16_t aux;             // the aux power selection dropped without wake (0: none)
    uint8_t aux_mask, aux_value;
};

class Kc41PowerDown : public Kc41PowerCycle, public ::testing::WithParamInterface<down_row> {
protected:
    Kc41PowerDown() : Kc41PowerCycle(*GetParam().chip) {}
};

// What each chip keeps armed for each kind of power-down. S1 keeps the wake enable but not
// the card-detect resume (kc42 keeps its slot powered and hands the bus to SDIO); S3
// without remote wake-up disarms every wake and drops the aux selection; runtime D3 leaves
// the wake logic alone, and its D3cold patch sets the mark on all but kc41 (whose IC 0
// patch arms 0xFF45 instead).
TEST_P(Kc41PowerDown, ArmsWhatTheStateKeeps)
{
    const down_row& row = GetParam();
    run_chip([&] {
        cr* cr = c();
        ASSERT_EQ(reg(r().wake) & 0x01, 0x01) << "wake enable armed at start";
        ASSERT_EQ(reg(r().wake_cd) & 0xF0, 0xF0);
        const uint8_t clkreq = reg(0xFF03) & 0x80;
        if (row.rtd3)
            cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, row.pm_stat);
        EXPECT_EQ(reg(0xFE60) & 0x03, row.host_sleep);
        EXPECT_EQ((reg(r().wake_cd) & 0xF0) == 0, row.wake_cd_cleared);
        EXPECT_EQ((reg(r().wake) & 0x01) == 0, row.wake_en_cleared);
        EXPECT_EQ((reg(r().wake) & 0x10) != 0, row.mark);
        EXPECT_EQ((reg(0xFF03) & 0x08) != 0, row.clkreq_mark);
        EXPECT_EQ(reg(0xFF03) & 0x80, clkreq) << "CLKREQ left as the start set it";
        if (row.slot_kept) {
            EXPECT_EQ(reg(0xFC00) & 0x01, 0x00);
            EXPECT_EQ(reg(0xFF7F) & 0x60, 0x60) << "SDIO bus";
            EXPECT_EQ(reg(0xFC0F), 0xC4);
        } else {
            EXPECT_EQ(reg(0xFC00) & 0x03, 0x03) << "card side and OCP circuit powered down";
        }
        if (row.aux != 0) {
            EXPECT_EQ(reg(row.aux) & row.aux_mask, row.aux_value);
        }
        if (row.pm_stat == CR_PM_STAT_S3) {
            EXPECT_EQ(reg(0xFE57), 0x00) << "no forced ASPM";
            EXPECT_EQ(reg(0xFE59) & 0x02, 0x02);
            EXPECT_EQ(reg(r().marker) & 0x01, row.rtd3 ? 0x01 : 0x00) << "system sleep renews the scratch copy";
        }
        if (row.rtd3 && row.chip == &KC41) {
            EXPECT_EQ(reg(0xFF45) & 0x80, 0x80) << "kc41 IC 0 D3cold patch";
        }
        EXPECT_EQ(chip().bier(), 0u);
        EXPECT_EQ(cr->pm_level, PM_LEVEL_SAVING_MAX);
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(p);
        p.remote_wakeup_en = row.remote_wakeup;
    });
}

INSTANTIATE_TEST_SUITE_P(
    States, Kc41PowerDown,
    ::testing::Values(
        down_row{&KC41, "s3", CR_PM_STAT_S3, false, false, 2, true, true, true, true, false, 0xFE56, 0xFF, 0x30},
        down_row{&KC41, "rtd3", CR_PM_STAT_S3, true, false, 2, false, false, false, true, false, 0, 0, 0},
        down_row{&KC41A, "s1", CR_PM_STAT_S1, false, false, 1, true, false, true, false, false, 0, 0, 0},
        down_row{&KC41A, "s3", CR_PM_STAT_S3, false, false, 2, true, true, true, false, false, 0xFF78, 0x30, 0x20},
        down_row{&KC42, "s1", CR_PM_STAT_S1, false, false, 1, true, false, true, true, true, 0, 0, 0},
        down_row{&KC42, "s3", CR_PM_STAT_S3, false, false, 2, true, true, true, true, false, 0xFF76, 0x30, 0x20},
        down_row{&KC42A, "s3_remote_wake", CR_PM_STAT_S3, false, true, 2, false, false, true, false, false, 0xFF78, 0x30,
                 0x30},
        down_row{&KC42A, "rtd3", CR_PM_STAT_S3, true, false, 2, false, false, true, false, false, 0xFF78, 0x30, 0x30}),
    [](const ::testing::TestParamInfo<down_row>& info) {
        return std::string(info.param.chip->name) + "_" + info.param.kind;
    });

class Kc41ChipCycle : public Kc41PowerCycle, public ::testing::WithParamInterface<const chip_row*> {
protected:
    Kc41ChipCycle() : Kc41PowerCycle(*GetParam()) {}

    void check_start_aspm(bool extra)
    {
        const uint16_t link = uint16_t(fn->pcie_capability() + 0x10);
        machine.config_write(1, 0, 0, link, 1, 0x43);
        run_chip([&] {
            EXPECT_EQ(cfg8(link) & 0x03, extra ? 0x02 : 0x00);
            EXPECT_EQ(cfg8(link) & 0x40, 0x40) << "the other Link Control bits stay";
            EXPECT_EQ(reg(0xFE57) & 0x33, 0x30);
            EXPECT_EQ(c()->aspm_state, 0);
        }, [&](Device_Parameters& p) {
            p.deviceASPMMode = 2;
            p.deviceASPMValue = 3;
            p.dev_flags = extra ? 1u << 21 : 0;
        });
    }
};

// Runtime D3 into D3cold: the first start copied the chip's LTR and L1 PM substates bytes
// (at its own capability offsets) into the scratch registers; main power takes the
// configuration and the power-up writes it back from there.
TEST_P(Kc41ChipCycle, D3coldRestoresTheConfigurationFromScratch)
{
    set_config(r().l1ss, 0x0000000F);     // L1 PM substates control 1: all four enabled
    set_config(r().l1ss + 4, 0x00000028); // control 2
    set_config(r().ltr, 0x10031003);      // LTR max snoop / no-snoop latencies
    set_config(0x98, 0x00000400);         // Device Control 2: LTR enable (bit 10)
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(reg(r().marker) & 0x01, 0x01);
        EXPECT_EQ(reg(0xFF30), 0x04) << "Device Control 2 high byte kept";
        EXPECT_EQ(reg(r().scratch_160), 0x0F);
        EXPECT_EQ(reg(0xFF35), 0x28);
        EXPECT_EQ(reg(0xFF31), 0x03);
        EXPECT_EQ(reg(0xFF32), 0x10);

        cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        d3cold_cycle();
        ASSERT_EQ(cfg8(r().l1ss), 0x00) << "main power took the configuration";
        ASSERT_EQ(reg(r().marker) & 0x01, 0x01) << "aux registers kept";

        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(cfg8(r().l1ss), 0x0F);
        EXPECT_EQ(cfg8(r().l1ss + 4), 0x28);
        EXPECT_EQ(cfg8(r().ltr), 0x03);
        EXPECT_EQ(cfg8(r().ltr + 1), 0x10);
        EXPECT_EQ(cfg8(0x99), 0x04);
        EXPECT_EQ(chip().bier(), cr->int_enable) << "interrupts back";
        EXPECT_EQ(reg(0xFC00) & 0x01, 0x00) << "chip powered";
        cr_pm_end_rtd3(cr);
    }, [&](Device_Parameters& p) { runtime_d3_platform(p); });
}

// L1SS_SETBACK_FOR_INTEL_EN alone: the L1 PM substates bytes are copied into the scratch
// registers as the reader goes to runtime D3 (not at the start), and the power-up of that
// runtime-D3 cycle writes them back.
TEST_P(Kc41ChipCycle, RuntimeD3CopiesTheSubstatesAtPowerDown)
{
    set_config(r().l1ss, 0x0000000F);
    set_config(r().l1ss + 4, 0x00000028);
    run_chip([&] {
        cr* cr = c();
        EXPECT_EQ(reg(r().scratch_160), 0x00) << "nothing copied at the start";
        cr_pm_mark_rtd3(cr);
        cr_pm_suspend(cr, CR_PM_STAT_S3);
        EXPECT_EQ(reg(r().scratch_160), 0x0F);
        EXPECT_EQ(reg(0xFF35), 0x28);
        d3cold_cycle();
        ASSERT_EQ(cfg8(r().l1ss), 0x00);
        ASSERT_TRUE(cr_pm_resume(cr));
        EXPECT_EQ(cfg8(r().l1ss), 0x0F);
        EXPECT_EQ(cfg8(r().l1ss + 4), 0x28);
        cr_pm_end_rtd3(cr);
    }, [&](Device_Parameters& p) {
        runtime_d3_platform(p);
        p.dev_flags = DEV_L1SS_SETBACK_FOR_INTEL;
    });
}

// The power ladder: IDLE switches the reader's ASPM on (Link Control, and in mode 2 the
// force control), the next RUN step takes it off before the power bits are cleared; kc42
// powers its OCP circuit up with the card side, kc41a and kc42a only the card side.
TEST_P(Kc41ChipCycle, LadderSwitchesAspmAndThePowerBits)
{
    const bool kc42 = GetParam() == &KC42;
    run_chip([&] {
        cr* cr = c();
        const uint16_t link = uint16_t(fn->pcie_capability() + 0x10);
        cr_set_stat(cr, TAVX_STAT_IDLE);
        cr_pm_update_pm_real(cr);
        ASSERT_EQ(cr->aspm_state, 1);
        EXPECT_EQ(cfg8(link) & 0x03, 0x02);
        EXPECT_EQ(reg(0xFE57) & 0x33, 0x32);
        const size_t writes = journal(hwsim::kc::Access::cfg_write).size();
        cr->pm_ops->enable_aspm(cr);
        EXPECT_EQ(journal(hwsim::kc::Access::cfg_write).size(), writes) << "a second enable writes nothing";

        cr_wr_reg(cr, 0xFC00, 0x03, 0x03); // both power-down bits set meanwhile
        const size_t mark = chip().journal().entries().size();
        cr_set_stat(cr, TAVX_STAT_RUN);
        cr_pm_update_pm_real(cr);
        EXPECT_EQ(cr->aspm_state, 0);
        EXPECT_EQ(cfg8(link) & 0x03, 0x00);
        EXPECT_EQ(reg(0xFE57) & 0x33, 0x30);
        if (GetParam() == &KC41) {
            EXPECT_EQ(reg(0xFC00) & 0x03, 0x00) << "the core's full power clears both bits";
            return;
        }
        EXPECT_EQ(reg(0xFC00) & 0x03, kc42 ? 0x00 : 0x02);
        // ASPM off comes first: the force control's last write precedes the power write.
        size_t force_ctl = 0, power = 0;
        const auto& all = chip().journal().entries();
        for (size_t i = mark; i < all.size(); i++) {
            if (all[i].access != hwsim::kc::Access::port_write)
                continue;
            if (all[i].addr == 0xFE57)
                force_ctl = i;
            if (all[i].addr == 0xFC00 && power == 0)
                power = i;
        }
        EXPECT_LT(force_ctl, power);
    }, [&](Device_Parameters& p) {
        p.deviceASPMMode = 2;
        p.deviceASPMValue = 2;
        p.ocp_en = 1;
        p.idle_max_cnt = 15;
    });
}

// The start of a delink drops the power-down mark: kc41a and kc42 in their wake register,
// kc41 and kc42a in 0xFF46 (kc42a's wake register keeps it).
TEST_P(Kc41ChipCycle, DelinkDropsTheMark)
{
    run_chip([&] {
        cr* cr = c();
        cr_wr_reg(cr, 0xFF46, 0x10, 0x10);
        cr_wr_reg(cr, 0xFF7E, 0x10, 0x10);
        cr_wr_reg(cr, 0xFF03, 0x80, 0x80);
        cr_delink_stage1(cr);
        const bool own = GetParam() == &KC41A || GetParam() == &KC42;
        EXPECT_EQ(reg(0xFF7E) & 0x10, own ? 0x00 : 0x10);
        EXPECT_EQ(reg(0xFF46) & 0x10, own ? 0x10 : 0x00);
        EXPECT_EQ(reg(0xFF03) & 0x80, 0x00) << "CLKREQ set free";
    }, [&](Device_Parameters& p) { p.dev_flags |= 1u << 25; });
}

// The start takes the ASPM the firmware left on the reader off (mode 2: Link Control and the
// force control); with ExtraActionForASPMEnable its last step sets L1 alone.
TEST_P(Kc41ChipCycle, StartTakesTheFirmwaresAspmOff) { check_start_aspm(false); }

TEST_P(Kc41ChipCycle, ExtraActionLeavesL1AtStart) { check_start_aspm(true); }

// The preparation before a card reset leaves no sequential pre-read armed from the card
// that was there before, and the identification divider set.
TEST_P(Kc41ChipCycle, PrepareResetClearsThePreRead)
{
    run_chip([&] {
        cr* cr = c();
        cr_wr_reg(cr, 0xFD70, 0x01, 0x01);
        ASSERT_EQ(cr->sd_ops_prot->prepare_reset(cr, sd()), 0);
        EXPECT_EQ(reg(0xFD70) & 0x01, 0x00);
        EXPECT_EQ(reg(0xFDA0), 0x80);
        EXPECT_EQ(sd_block(sd())->sd_type, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc41ChipCycle, ::testing::Values(&KC41, &KC41A, &KC42, &KC42A),
                         [](const ::testing::TestParamInfo<const chip_row*>& info) {
                             return std::string(info.param->name);
                         });

// The UHS-II host's dormant-state operation as the tests see it.
struct dormant_call {
    int request;
    UCHAR payload;
};
std::vector<dormant_call> g_dormant_calls;
int g_dormant_result = 0;

int test_dormant(card*, int request, UCHAR payload)
{
    g_dormant_calls.push_back({request, payload});
    return g_dormant_result;
}

struct dormant_row {
    const char* name;
    const chip_row* chip;
    bool hibernates;       // the card can, and sd40_ctl allows it
    int entry_result;
    bool ignored;          // ASPM left alone
    std::vector<dormant_call> enable_calls, disable_calls;
    bool device_aspm_on;   // Link Control ASPM after the enable
    bool ocp_patch_follows; // 0xFE76 bit 3 cleared while dormant
};

class Kc41Dormant : public Kc41PowerCycle, public ::testing::WithParamInterface<dormant_row> {
protected:
    Kc41Dormant() : Kc41PowerCycle(*GetParam().chip) {}
};

// A ready card running UHS-II goes into the dormant state (hibernate where card and
// sd40_ctl allow) before device ASPM goes on and leaves it after ASPM went off. A failed
// entry leaves device ASPM off and sends no exit; kc41 of IC version 0 leaves ASPM alone.
TEST_P(Kc41Dormant, AspmTakesTheCardThroughTheDormantState)
{
    const dormant_row& row = GetParam();
    run_chip([&] {
        cr* cr = c();
        const sd_ops_prot* own = cr->sd_ops_prot;
        sd_ops_prot with_dormant = *own;
        with_dormant.process_sd40_dormant_state = test_dormant;
        cr->sd_ops_prot = &with_dormant;
        card_set_flag(sd(), CARD_READY);
        sd_block(sd())->sd_type = SD_TYPE_SD40;
        sd_block(sd())->sd40_hibernate = row.hibernates;
        g_dormant_calls.clear();
        g_dormant_result = row.entry_result;
        const uint16_t link = uint16_t(fn->pcie_capability() + 0x10);
        cr_wr_reg(cr, 0xFE76, 0x08, 0x08);

        cr->pm_ops->enable_aspm(cr);
        EXPECT_EQ(cr->aspm_state, row.ignored ? 0 : 1);
        EXPECT_EQ(cfg8(link) & 0x03, row.device_aspm_on ? 0x02 : 0x00);
        EXPECT_EQ(reg(0xFE76) & 0x08, row.ocp_patch_follows ? 0x00 : 0x08);
        ASSERT_EQ(g_dormant_calls.size(), row.enable_calls.size());
        for (size_t i = 0; i < row.enable_calls.size(); i++) {
            EXPECT_EQ(g_dormant_calls[i].request, row.enable_calls[i].request);
            EXPECT_EQ(g_dormant_calls[i].payload, row.enable_calls[i].payload);
        }
        g_dormant_calls.clear();
        g_dormant_result = 0;
        cr->pm_ops->disable_aspm(cr);
        EXPECT_EQ(cfg8(link) & 0x03, 0x00);
        EXPECT_EQ(reg(0xFE76) & 0x08, 0x08) << "0xFE76 bit 3 back as reg_0xfe76 has it";
        ASSERT_EQ(g_dormant_calls.size(), row.disable_calls.size());
        for (size_t i = 0; i < row.disable_calls.size(); i++) {
            EXPECT_EQ(g_dormant_calls[i].request, row.disable_calls[i].request);
            EXPECT_EQ(g_dormant_calls[i].payload, row.disable_calls[i].payload);
        }
        EXPECT_EQ(sd_block(sd())->sd40_dormant_mode, SD40_AWAKE);
        card_clear_flag(sd(), CARD_READY);
        cr->sd_ops_prot = own;
    }, [&](Device_Parameters& p) {
        p.deviceASPMMode = 2;
        p.deviceASPMValue = 2;
        p.reg_0xfe76 = 0xFF;
        p.sd40_ctl = row.hibernates ? 0x91821000u : 0x81821000u;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kc41Dormant,
    ::testing::Values(
        dormant_row{"kc41_ic0_ignores_aspm", &KC41, false, 0, true, {}, {}, false, false},
        dormant_row{"kc42a_hibernates", &KC42A, true, 0, false, {{SD40_DORMANT_ENTER, 0x80}}, {{SD40_DORMANT_LEAVE, 0x80}},
                    true, false},
        dormant_row{"kc42_dormant", &KC42, false, 0, false, {{SD40_DORMANT_ENTER, 0x00}}, {{SD40_DORMANT_LEAVE, 0x00}},
                    true, true},
        dormant_row{"kc42_entry_fails", &KC42, false, 1, false, {{SD40_DORMANT_ENTER, 0x00}}, {}, false, false},
        dormant_row{"kc41a_no_hibernate_by_sd40_ctl", &KC41A, false, 0, false, {{SD40_DORMANT_ENTER, 0x00}},
                    {{SD40_DORMANT_LEAVE, 0x00}}, true, false}),
    [](const ::testing::TestParamInfo<dormant_row>& info) { return std::string(info.param.name); });

struct l1off_row {
    const char* name;
    const chip_row* chip;
    bool card_seated, uhs2;
    UCHAR active_value;
};

class Kc41L1off : public Kc41PowerCycle, public ::testing::WithParamInterface<l1off_row> {
protected:
    Kc41L1off() : Kc41PowerCycle(*GetParam().chip) {}
};

// The active L1-off value (0x78, L1.1 enabled): bit 7 says that no card is seated, and on
// kc42 a seated card running UHS-II clears bit 3.
TEST_P(Kc41L1off, ActiveValueFollowsTheCard)
{
    const l1off_row& row = GetParam();
    hwsim::cards::CardProfile profile{};
    ASSERT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
    hwsim::cards::SdCard card(kernel.scheduler(), profile);
    set_config(r().l1ss, 0x00000008); // ASPM L1.1 enabled
    run_chip([&] {
        cr* cr = c();
        if (row.card_seated)
            insert_sd(&card);
        sd_block(sd())->sd_type = row.uhs2 ? SD_TYPE_SD40 : 0;
        cr->pm_ops->set_l1off_cfg_sub_D0(cr, 1);
        EXPECT_EQ(reg(0xFE8F), row.active_value);
        if (row.card_seated)
            remove_sd();
    }, [&](Device_Parameters& p) {
        p.dev_flags = DEV_L1_1 | DEV_LTR_L1SS_PWR_GATE | DEV_CHECK_CARD;
        p.ltr_l1off_snooze_sspwrgate = 0x78;
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, Kc41L1off,
                         ::testing::Values(l1off_row{"kc42_no_card", &KC42, false, false, 0xF8},
                                           l1off_row{"kc42_sd", &KC42, true, false, 0x78},
                                           l1off_row{"kc42_uhs2", &KC42, true, true, 0x70},
                                           l1off_row{"kc42a_uhs2", &KC42A, true, true, 0x78}),
                         [](const ::testing::TestParamInfo<l1off_row>& info) { return std::string(info.param.name); });

} // namespace
