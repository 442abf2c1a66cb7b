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
        EXPECT_EQ(c()->deferred_work, 0) << "the GPIO2 recovery is kc51's alone";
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
        ext.Io.LastResentIoTime = 0;
        EXPECT_EQ(cr_process_card_interrupt(r), 0);
        EXPECT_EQ(r->need_reset, cc.need_reset);
        EXPECT_EQ(r->removed, cc.removed);
        // Any card event wakes the reader out of SS and the polling thread up (the wake
        // of a thread that is not parked stamps the last I/O time).
        const bool event = cc.dev_flags == 0 && (cc.int_reg & (SD_CHG | MS_CHG | SD_NO_CD)) != 0;
        EXPECT_EQ(r->tavx_stat, event ? TAVX_STAT_RUN : TAVX_STAT_SS);
        EXPECT_EQ(ext.Io.LastResentIoTime != 0, event);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreCardInterrupt, ::testing::ValuesIn(card_irq_cases),
                         [](const ::testing::TestParamInfo<card_irq_case>& info) { return info.param.name; });

// An over-current interrupt is noted for the polling pass and wakes the polling thread;
// without `ocp_en` it is ignored; only the polling pass takes the note down.
TEST_F(CoreCardInterrupt, OverCurrentIsNotedAndWakesThePollingThread)
{
    forward_interrupts = false;
    run_started([&] {
        cr* r = c();
        for (const ULONG ocp_en : {0u, 1u}) {
            r->option.ocp_en = ocp_en;
            r->ocp_event = 0;
            ext.Io.LastResentIoTime = 0;
            r->int_reg = BIPR_OVER_CURRENT | SD_IN;
            EXPECT_EQ(cr_process_ocp_interrupt(r), 0);
            EXPECT_EQ(r->ocp_event, ocp_en ? LONG(BIPR_OVER_CURRENT) : 0);
            EXPECT_EQ(ext.Io.LastResentIoTime != 0, ocp_en != 0);
        }
        // An interrupt without over-current leaves the pending one standing.
        r->int_reg = SD_IN;
        ext.Io.LastResentIoTime = 0;
        cr_process_ocp_interrupt(r);
        EXPECT_EQ(r->ocp_event, LONG(BIPR_OVER_CURRENT));
        EXPECT_EQ(ext.Io.LastResentIoTime, 0);
    });
}

// The polling hook's over-current check: only while IDLE or SS, only with a card ready and
// POLLING_OCP_EN; a status with one of the over-current bits is latched for the pass.
TEST_F(CoreCardInterrupt, PollingOcpLatchesTheStatusOfAReadyCard)
{
    forward_interrupts = false;
    run_started([&] {
        cr* r = c();
        card* sd = cm_get_card(r->cm, CARD_CLASS_SD);
        inject_over_current();
        struct row {
            LONG state;
            bool ready;
            ULONG dev_flags;
            bool latched;
        };
        for (const row& w : {row{TAVX_STAT_IDLE, true, DEV_FLAG_POLLING_OCP_EN, true},
                             row{TAVX_STAT_SS, true, DEV_FLAG_POLLING_OCP_EN, true},
                             row{TAVX_STAT_RUN, true, DEV_FLAG_POLLING_OCP_EN, false},
                             row{TAVX_STAT_IDLE, false, DEV_FLAG_POLLING_OCP_EN, false},
                             row{TAVX_STAT_IDLE, true, 0, false}}) {
            r->tavx_stat = w.state;
            sd->flags = w.ready ? CARD_INSERTED | CARD_READY : CARD_INSERTED;
            r->option.dev_flags = w.dev_flags;
            r->ocp_stat = 0;
            cr_polling_ocp(r);
            EXPECT_EQ(r->ocp_stat, w.latched ? 0x06 : 0x00) << w.state << w.ready << w.dev_flags;
        }
    });
}

// With `ss_en`, an interrupt in SS sets RUN at once; the link's step out of L1 (the
// reader's configuration bytes 0x44/0x45 := 0) is the next polling pass's work.
TEST_F(CoreCardInterrupt, InterruptInSsLeavesTheL1StepToThePollingPass)
{
    forward_interrupts = false;
    run_started([&] {
        cr* r = c();
        r->option.ss_en = 1;
        cr_set_stat(r, TAVX_STAT_SS);
        const size_t config_mark = fn->config_writes().size();
        chip().raise(DONE);
        EXPECT_EQ(cr_pre_handle_interrupt(r), 0);
        EXPECT_EQ(r->tavx_stat, TAVX_STAT_RUN);
        EXPECT_EQ(r->deferred_work, CR_DEFER_L1_EXIT);
        EXPECT_TRUE(config_writes(config_mark, 0x44, 0x45).empty());

        cr_polling_func(r);
        EXPECT_EQ(config_writes(config_mark, 0x44, 0x45),
                  (std::vector<std::pair<uint16_t, uint32_t>>{{0x44, 0x00}, {0x45, 0x00}}));
        EXPECT_EQ(r->deferred_work, 0);
    });
}

// Chip register writes (mask, value) through the port since `from`, of `addrs` only.
std::vector<std::pair<uint32_t, uint32_t>> port_writes(const std::vector<hwsim::kc::JournalEntry>& all,
                                                       std::initializer_list<uint32_t> addrs, uint32_t mask)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& e : all)
        for (uint32_t a : addrs)
            if (e.addr == a)
                out.push_back({e.addr, e.value & mask});
    return out;
}

// An SD card seen without card detect: the interrupt only notes the event and the register
// work; the register port is used by the next polling pass, which switches the D3 card
// detect off and marks the slot power.
TEST_F(CoreCardInterrupt, SdWithoutCardDetectLeavesItsRegisterWorkToThePollingPass)
{
    forward_interrupts = false;
    run_started([&] {
        cr* r = c();
        r->need_reset = 0;
        const size_t mark = chip().journal().entries().size();
        r->int_reg = SD_NO_CD;
        EXPECT_EQ(cr_process_card_interrupt(r), 0);
        EXPECT_EQ(r->deferred_work, CR_DEFER_SD_NO_CD);
        EXPECT_TRUE(journal(Access::port_write, mark).empty());
        EXPECT_TRUE(journal(Access::port_read, mark).empty());

        cr_polling_func(r);
        EXPECT_EQ(r->deferred_work, 0);
        EXPECT_EQ(port_writes(journal(Access::port_write, mark), {0xFD88, 0xFD50}, 0xC0),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{0xFD88, 0x00}, {0xFD50, 0x40}}));
        EXPECT_EQ(r->need_reset, 1);
    });
}

// kc51's GPIO2 error interrupt: recognised at device level without touching the register
// port; the polling pass pulses the error latch, on IC version 0 through 0xFC1F, on later
// versions through 0xFC1B and 0xFC1A.
class CoreGpio2 : public CoreTest, public ::testing::WithParamInterface<UCHAR> {
protected:
    CoreGpio2() : CoreTest(7) {} // kc51
};

TEST_P(CoreGpio2, RecoveryRunsInThePollingPass)
{
    forward_interrupts = false;
    run_started([&] {
        ASSERT_EQ(c()->device_id, ids::KC51_DEVICE_ID);
        c()->ic_version = GetParam();
        chip().raise(GPIO2);
        const size_t mark = chip().journal().entries().size();
        cr_pre_handle_interrupt(c());
        EXPECT_EQ(c()->deferred_work, CR_DEFER_GPIO2_RECOVERY);
        EXPECT_TRUE(journal(Access::port_write, mark).empty());
        EXPECT_TRUE(journal(Access::port_read, mark).empty());

        // The pulse is the pass's first register work (0xFC1F also drives the LED later on).
        cr_polling_func(c());
        using W = std::vector<std::pair<uint32_t, uint32_t>>;
        const W expected = GetParam() == 0 ? W{{0xFC1F, 0x10}, {0xFC1F, 0x12}, {0xFC1F, 0x10}}
                                           : W{{0xFC1B, 0x04}, {0xFC1A, 0x04}, {0xFC1B, 0x00}, {0xFC1A, 0x00}};
        W first = port_writes(journal(Access::port_write, mark), {0xFC1A, 0xFC1B, 0xFC1F},
                              GetParam() == 0 ? 0x12 : 0x04);
        first.resize(std::min(first.size(), expected.size()));
        EXPECT_EQ(first, expected);
        // Done once: the next pass has nothing left to do.
        const size_t second = chip().journal().entries().size();
        cr_polling_func(c());
        EXPECT_TRUE(port_writes(journal(Access::port_write, second), {0xFC1A, 0xFC1B}, 0xFF).empty());
        EXPECT_EQ(c()->deferred_work, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(IcVersions, CoreGpio2, ::testing::Values(UCHAR(0), UCHAR(1)),
                         [](const ::testing::TestParamInfo<UCHAR>& info) {
                             return "IcVersion" + std::to_string(info.param);
                         });


} // namespace
