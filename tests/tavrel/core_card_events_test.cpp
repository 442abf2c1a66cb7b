// Card events of the polling pass on the virtual clock: a real SD card model in the
// slot, the chip's interrupt ending in pending events, passes every 32 ms.
#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>

#include "core_fixture.h"

#include "tavrel/core/cr_pm.h"

namespace {

using core_test::CoreTest;
using hwsim::kc::Access;

// Class operations of the test: answers and call times of the SD class reset.
struct class_log {
    int resets = 0;
    int releases = 0;
    int reset_result = -1;
    bool set_hw_err = false;
    std::vector<uint64_t> reset_ms;
};
class_log g_log;

int test_reset(card* c)
{
    g_log.resets++;
    g_log.reset_ms.push_back(cr_now_ms());
    if (g_log.set_hw_err)
        c->cm->cr->tr->hw_err = 1;
    if (g_log.reset_result == 0)
        c->capacity = 1000;
    return g_log.reset_result;
}
int test_release(card*)
{
    g_log.releases++;
    return 0;
}
int test_ok(card*) { return 0; }

class CoreCardEvents : public CoreTest {
protected:
    hwsim::cards::CardProfile profile{};
    std::unique_ptr<hwsim::cards::SdCard> sd;

    CoreCardEvents()
    {
        g_log = class_log{};
        EXPECT_TRUE(hwsim::cards::builtin_profile("sdhc", &profile));
        sd = std::make_unique<hwsim::cards::SdCard>(kernel.scheduler(), profile);
    }

    card* sd_record() { return cm_get_card(c()->cm, CARD_CLASS_SD); }

    void with_test_class()
    {
        card* s = sd_record();
        s->reset = test_reset;
        s->release = test_release;
        s->cleanup = test_ok;
        s->disable = test_ok;
        c()->option.auto_delink_en = 0;
        c()->option.cd_debounce_time = 500;
        c()->option.ocp_en = 1;
    }

    // Polling passes every 32 ms for `ms` milliseconds.
    void poll_for(ULONG ms)
    {
        for (ULONG t = 0; t < ms; t += 32) {
            tav_delay_ms(32);
            cr_polling_func(c());
        }
    }
};

// An insertion is reset once the debounce time has passed, not before; the reset counts
// as activity for the idle timer.
TEST_F(CoreCardEvents, InsertionIsResetAfterTheDebounce)
{
    run_started([&] {
        with_test_class();
        g_log.reset_result = 0;
        const ULONGLONG inserted = cr_now_ms();
        insert_sd(sd.get());
        poll_for(480);
        EXPECT_EQ(g_log.resets, 0);
        ext.Io.LastResentIoTime = 0;
        poll_for(128);
        ASSERT_EQ(g_log.resets, 1);
        EXPECT_NE(ext.Io.LastResentIoTime, 0) << "the reset counts as activity";
        EXPECT_GE(g_log.reset_ms[0] - inserted, 500u);
        EXPECT_LT(g_log.reset_ms[0] - inserted, 500u + 2 * 32);
        card* s = sd_record();
        EXPECT_EQ(s->flags & (CARD_INSERTED | CARD_READY), CARD_INSERTED | CARD_READY);
        EXPECT_EQ(c()->cm->cur_card, s);

        // Removal: the class releases the card, the removal flags go, the current card too.
        remove_sd();
        poll_for(64);
        EXPECT_EQ(g_log.releases, 1);
        EXPECT_EQ(s->flags & (CARD_INSERTED | CARD_READY), 0);
        EXPECT_EQ(c()->cm->cur_card, nullptr);
        insert_sd(nullptr);
    });
}

// Inserted and removed within the debounce time: never reset.
TEST_F(CoreCardEvents, CardRemovedWithinTheDebounceIsNeverReset)
{
    run_started([&] {
        with_test_class();
        insert_sd(sd.get());
        poll_for(200);
        remove_sd();
        poll_for(1000);
        EXPECT_EQ(g_log.resets, 0);
        EXPECT_EQ(c()->need_reset, 0);
    });
}

struct attempt_case {
    PCSTR name;
    UCHAR retry_time_reduce;
    bool hw_err;
    int attempts;
    ULONGLONG gap_ms; // at least this between two attempts
};
const attempt_case attempt_cases[] = {
    {"FiveAttempts", 0, false, 5, 0},
    {"OneWithRetryTimeReduce", 1, false, 1, 0},
    {"PortErrorWaits600ms", 0, true, 5, 600},
};

class CoreResetAttempts : public CoreCardEvents, public ::testing::WithParamInterface<attempt_case> {};

// A reset that fails every attempt leaves FAIL_RESET, capacity 0 and the card powered off.
TEST_P(CoreResetAttempts, FailingResetGivesUp)
{
    const attempt_case& ac = GetParam();
    run_started([&] {
        with_test_class();
        g_log.set_hw_err = ac.hw_err;
        insert_sd(sd.get());
        const size_t mark = chip().journal().entries().size();
        poll_for(600 + 5 * 700);
        ASSERT_EQ(g_log.resets, ac.attempts);
        for (size_t i = 1; i < g_log.reset_ms.size(); i++)
            EXPECT_GE(g_log.reset_ms[i] - g_log.reset_ms[i - 1], ac.gap_ms);
        card* s = sd_record();
        EXPECT_TRUE(s->flags & FAIL_RESET);
        EXPECT_EQ(s->capacity, 0u);
        bool powered_off = false;
        for (const auto& e : journal(Access::port_write, mark))
            powered_off |= e.addr == REG_CARD_PWR_CTL && (e.value & 0x03) == 0x03;
        EXPECT_TRUE(powered_off);
        remove_sd();
    }, [&] { params.retry_time_reduce = ac.retry_time_reduce; });
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreResetAttempts, ::testing::ValuesIn(attempt_cases),
                         [](const ::testing::TestParamInfo<attempt_case>& info) { return info.param.name; });

// An over-current seen between two attempts ends them; the polling pass's over-current
// step then cuts the card's output and marks it.
TEST_F(CoreCardEvents, OverCurrentEndsTheAttempts)
{
    run_started([&] {
        with_test_class();
        insert_sd(sd.get());
        poll_for(480);
        inject_over_current();
        poll_for(200);
        EXPECT_EQ(g_log.resets, 1);
        card* s = sd_record();
        EXPECT_TRUE(s->flags & FAIL_RESET);
        EXPECT_TRUE(s->flags & CARD_OVER_CURRENT);
        EXPECT_TRUE(s->fallback_flags & 0x10);
        EXPECT_EQ(reg(REG_CARD_OE) & 0x04, 0);
        remove_sd();
    });
}

// An over-current of a seated card: the next pass switches the SD card off through its
// protocol (clock stopped, output off, power off), then marks it.
TEST_F(CoreCardEvents, OverCurrentOfASeatedCardSwitchesItOff)
{
    run_started([&] {
        with_test_class();
        g_log.reset_result = 0;
        insert_sd(sd.get());
        poll_for(608);
        card* s = sd_record();
        ASSERT_TRUE(s->flags & CARD_READY);
        const size_t mark = chip().journal().entries().size();
        inject_over_current();
        poll_for(32);
        std::vector<uint32_t> writes;
        for (const auto& e : journal(Access::port_write, mark))
            if (e.addr == 0xFD69 || e.addr == REG_CARD_OE)
                writes.push_back(e.addr);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), 0xFD69u) << "the clock stops first";
        EXPECT_EQ(reg(REG_CARD_OE) & 0x04, 0);
        EXPECT_TRUE(s->flags & CARD_OVER_CURRENT);
        remove_sd();
    });
}

} // namespace
