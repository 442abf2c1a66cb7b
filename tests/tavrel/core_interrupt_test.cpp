// Interrupt pre-decoding and card interrupts against the kc model.
#include "core_fixture.h"

#include "tavrel/core/cr_pm.h"

namespace {

using core_test::CoreTest;
using hwsim::kc::Access;

constexpr ULONG DONE = 1u << 29, CHUNK = 1u << 30, GPIO2 = 1u << 7, ADMA3_ERR = 1u << 2;

struct predecode_case {
    PCSTR name;
    ULONG raised;     // latched BIPR bits
    bool removed;     // the reader is gone: every read is all ones
    int claimed;      // 0: the reader's interrupt
    ULONG int_reg;    // kept pending bits
};
const predecode_case predecode_cases[] = {
    {"EnabledBitClaimed", DONE, false, 0, DONE},
    {"DisabledHighBitDropped", DONE | CHUNK, false, 0, DONE},
    {"DisabledLowBitKept", DONE | GPIO2 | ADMA3_ERR, false, 0, DONE | GPIO2 | ADMA3_ERR},
    {"NoEnabledBitNotClaimed", ADMA3_ERR, false, 1, ADMA3_ERR},
    {"RemovedReaderNeverClaimed", 0, true, 1, 0xFFFFFFFF},
};

class CorePreDecode : public CoreTest, public ::testing::WithParamInterface<predecode_case> {};

TEST_P(CorePreDecode, ClaimsAndKeepsBits)
{
    const predecode_case& pc = GetParam();
    forward_interrupts = false;
    run_started([&] {
        chip().raise(pc.raised);
        if (pc.removed)
            chip().remove_reader();
        EXPECT_EQ(cr_pre_handle_interrupt(c()), pc.claimed);
        EXPECT_EQ(c()->int_reg, pc.int_reg);
        if (!pc.removed) {
            EXPECT_EQ(chip().bipr() & pc.raised, 0u) << "exactly the bits read are acknowledged";
            EXPECT_EQ(chip().bier(), core_test::TEST_INT_ENABLE);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, CorePreDecode, ::testing::ValuesIn(predecode_cases),
                         [](const ::testing::TestParamInfo<predecode_case>& info) { return info.param.name; });

struct card_irq_case {
    PCSTR name;
    ULONG int_reg;
    ULONG dev_flags;
    LONG need_reset;
    LONG removed;
};
constexpr ULONG SD_IN = 1u << 16, MS_IN = 1u << 17, SD_CHG = 1u << 25, MS_CHG = 1u << 26, SD_NO_CD = 1u << 27;
const card_irq_case card_irq_cases[] = {
    {"InsertSd", SD_CHG | SD_IN, 0, 1, 0},
    {"RemoveSd", SD_CHG, 0, 0, 1},
    {"InsertMs", MS_CHG | MS_IN, 0, 2, 0},
    {"RemoveMs", MS_CHG, 0, 0, 2},
    {"SdWithoutCardDetect", SD_NO_CD, 0, 1, 0},
    {"PresenceWithoutChangeIsNoEvent", SD_IN | MS_IN, 0, 0, 0},
    {"IgnoredByDevFlag23", SD_CHG | SD_IN | MS_CHG, 1u << 23, 0, 0},
};

class CoreCardInterrupt : public CoreTest, public ::testing::WithParamInterface<card_irq_case> {};

TEST_P(CoreCardInterrupt, TurnsBitsIntoPendingEvents)
{
    const card_irq_case& cc = GetParam();
    forward_interrupts = false;
    run_started([&] {
        cr* r = c();
        r->need_reset = 0;
        r->removed = 0;
        cr_set_stat(r, TAVX_STAT_SS);
        r->option.dev_flags = cc.dev_flags;
        r->int_reg = cc.int_reg;
        EXPECT_EQ(cr_process_card_interrupt(r), 0);
        EXPECT_EQ(r->need_reset, cc.need_reset);
        EXPECT_EQ(r->removed, cc.removed);
        // Any card event wakes the reader out of SS.
        const bool event = cc.dev_flags == 0 && (cc.int_reg & (SD_CHG | MS_CHG | SD_NO_CD)) != 0;
        EXPECT_EQ(r->tavx_stat, event ? TAVX_STAT_RUN : TAVX_STAT_SS);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreCardInterrupt, ::testing::ValuesIn(card_irq_cases),
                         [](const ::testing::TestParamInfo<card_irq_case>& info) { return info.param.name; });


} // namespace
