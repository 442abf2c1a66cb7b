// The run-state ladder of the polling passes and the auto-delink stages, with their
// register effects read from the chip model's journal.
#include "core_fixture.h"

#include "tavrel/core/cr_pm.h"

namespace {

using core_test::CoreTest;
using hwsim::kc::Access;

class CorePowerLadder : public CoreTest {
protected:
    // Options the ladder reads, at their generic values, so the counts below hold.
    void ladder_options()
    {
        option& o = c()->option;
        o.working_interval_run = 32;
        o.working_interval_idle = 200;
        o.working_interval_ss = 250;
        o.idle_max_cnt = 15;
        o.auto_delink_en = 0;
        o.ltr_enabled = 0;
        o.dev_aspm_mode = 2;
        o.dev_aspm_val = 2;
        tav_ss_hold_time = 3;
        cr_set_stat(c(), TAVX_STAT_RUN);
    }

    bool written(size_t from, USHORT addr, UCHAR mask_bits, UCHAR value)
    {
        for (const auto& e : journal(Access::port_write, from))
            if (e.addr == addr && (e.value & mask_bits) == value)
                return true;
        return false;
    }
};

// 16 RUN passes without work reach IDLE (SS count 3000/32 = 93 on that first step, then
// 3000/200 = 15), and the 16th IDLE step reaches SS.
TEST_F(CorePowerLadder, RunIdleAndSsByPassCount)
{
    run_started([&] {
        ladder_options();
        cr* r = c();
        std::vector<LONG> states;
        const size_t mark = chip().journal().entries().size();
        for (int pass = 1; pass <= 32; pass++) {
            cr_polling_func(r);
            states.push_back(LONG(r->tavx_stat));
            if (pass == 1) {
                EXPECT_EQ(r->pm_level, PM_LEVEL_FULL_ON);
                EXPECT_TRUE(written(mark, 0xFC00, 0x03, 0x00)); // forced power on
            }
            if (pass == 16) {
                EXPECT_EQ(r->pm_level, PM_LEVEL_SAVING);
                EXPECT_EQ(r->ss_counter, 1);
                EXPECT_EQ(r->polling_interval, 200);
                EXPECT_TRUE(written(mark, 0xFC1F, 0x02, 0x00)); // LED off
                EXPECT_TRUE(written(mark, 0xFE57, 0x03, 0x02)); // ASPM on (mode 2)
            }
        }
        for (int pass = 1; pass <= 15; pass++)
            EXPECT_EQ(states[pass - 1], TAVX_STAT_RUN) << "pass " << pass;
        for (int pass = 16; pass <= 30; pass++)
            EXPECT_EQ(states[pass - 1], TAVX_STAT_IDLE) << "pass " << pass;
        EXPECT_EQ(states[30], TAVX_STAT_SS);
        EXPECT_EQ(r->pm_level, PM_LEVEL_SAVING_MAX);
        EXPECT_EQ(r->polling_interval, 250);

        // Work sets RUN: the next pass powers the chip fully on again.
        cr_set_stat(r, TAVX_STAT_RUN);
        cr_polling_func(r);
        EXPECT_EQ(r->pm_level, PM_LEVEL_FULL_ON);
        EXPECT_EQ(r->idle_counter, 1);
    });
}

// With auto delink on and no card, the time since the last activity walks the stages.
// With `autoDelinkInL1` (and ASPM in use) the link is held in L1 from stage 1 (the
// reader's configuration bytes 0x44/0x45 = 2/0) and let go at stage 2 (0/0).
class CoreDelinkStages : public CorePowerLadder, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreDelinkStages, WithoutCard)
{
    const bool l1 = GetParam();
    run_started([&] {
        ladder_options();
        cr* r = c();
        option& o = r->option;
        o.auto_delink_en = 1;
        o.auto_delink_allowed = 1;
        o.autoDelinkInL1 = l1;
        o.delink_stage_time[0] = 320;
        o.delink_stage_time[1] = 160;
        o.delink_stage_time[2] = 320;
        const size_t mark = chip().journal().entries().size();
        const size_t config_mark = fn->config_writes().size();
        cr_polling_func(r); // the first pass takes the reader to full power: activity now
        const ULONGLONG start = r->last_active_ms;
        ULONGLONG stage_ms[3] = {};
        for (int i = 0; i < 40; i++) {
            tav_delay_ms(32);
            cr_polling_func(r);
            for (int s = 0; s < 3; s++)
                if (stage_ms[s] == 0 && (r->pm_event & (1 << (PM_EVENT_DELINK_1 + s))))
                    stage_ms[s] = cr_now_ms() - start;
        }
        EXPECT_GE(stage_ms[0], 320u);
        EXPECT_LT(stage_ms[0], 320u + 32);
        EXPECT_GE(stage_ms[1], 480u);
        EXPECT_LT(stage_ms[1], 480u + 32);
        EXPECT_GE(stage_ms[2], 800u);
        EXPECT_LT(stage_ms[2], 800u + 32);
        EXPECT_EQ(r->tavx_stat, TAVX_STAT_DELINK);
        EXPECT_EQ(chip().bier(), 0u);                    // interrupts off at stage 1
        EXPECT_TRUE(written(mark, 0xFE5B, 0x02, 0x02));  // stage 1
        EXPECT_TRUE(written(mark, 0xFE5B, 0x0A, 0x0A));  // stage 2
        EXPECT_EQ(written(mark, 0xFE60, 0x03, 0x01), l1);
        using W = std::vector<std::pair<uint16_t, uint32_t>>;
        const W l1_steps = l1 ? W{{0x44, 0x02}, {0x45, 0x00}, {0x44, 0x00}, {0x45, 0x00}} : W{};
        EXPECT_EQ(config_writes(config_mark, 0x44, 0x45), l1_steps);

        tavx_undo_delink(r);
        EXPECT_EQ(o.auto_delink_allowed, 0u);
        EXPECT_EQ(reg(0xFE5B) & 0x0A, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(L1Step, CoreDelinkStages, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ThroughL1" : "WithoutL1");
                         });

// A card inserted but never ready is delinked by force at stage 1; the later stages
// follow on the next passes.
TEST_F(CorePowerLadder, FalseCardIsDelinkedByForce)
{
    run_started([&] {
        ladder_options();
        cr* r = c();
        option& o = r->option;
        o.auto_delink_en = 1;
        o.auto_delink_allowed = 1;
        o.delink_stage_time[0] = 320;
        card_set_flag(cm_get_card(r->cm, CARD_CLASS_SD), CARD_INSERTED);
        const ULONG bier = chip().bier();
        for (int i = 0; i < 20; i++) {
            tav_delay_ms(32);
            cr_polling_func(r);
        }
        EXPECT_EQ(r->pm_event & 0x38, 0x38); // all three stages
        EXPECT_EQ(reg(0xFE5B) & 0x0A, 0x0A);
        EXPECT_EQ(chip().bier(), bier); // a forced delink leaves interrupts on
    });
}

} // namespace
