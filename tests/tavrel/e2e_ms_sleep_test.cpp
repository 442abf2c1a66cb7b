// A system sleep (S3, S4 or a fast start-up's hybrid shutdown) of a kc41 reader with a
// Memory Stick seated, after I/O and after the card was taken out and put back: the card
// loses power with the reader, is found again by the chip's power-up, and what was written
// before the sleep reads back byte for byte.
#include <ntsim/power_host.h>

#include "e2e_ms_fixture.h"

namespace {

using reader_test::ChipId;

struct SleepCase {
    PCSTR name;
    PCSTR ms;
    bool reinserted;
    SYSTEM_POWER_STATE state = PowerSystemSleeping3;
    POWER_ACTION action = PowerActionSleep;
};

const SleepCase sleep_cases[] = {
    {"ProWrittenThenSlept", "ms-pro", false},
    {"ProHgReinsertedThenSlept", "ms-pro-hg", true},
    {"ProHgHibernated", "ms-pro-hg", false, PowerSystemHibernate, PowerActionHibernate},
    {"ProHgReinsertedThenFastStartup", "ms-pro-hg", true, PowerSystemHibernate, PowerActionShutdownOff},
};

class MsSleep : public e2e_ms::MsReaderTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(MsSleep, CardComesBackWithItsData)
{
    const SleepCase& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41;
    run_ms(setup, profile(c.ms), [&] {
        const std::vector<UCHAR> before = pattern(24 * 512, 1);
        ASSERT_EQ(write(40, before).srb_status, SRB_STATUS_SUCCESS) << trace_tpcs();
        if (c.reinserted) {
            remove_ms();
            ASSERT_TRUE(wait_for([&] { return !(ms_record()->flags & CARD_READY); }, 5000)) << trace_tpcs();
            insert_ms();
            ASSERT_TRUE(wait_ready()) << trace_tpcs();
        }

        ASSERT_EQ(ntsim::power::set_system_state(c.state, c.action), STATUS_SUCCESS);
        EXPECT_FALSE(function().powered());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready(8000)) << "the Memory Stick never came back after the wake: " << trace_tpcs();

        std::vector<UCHAR> back;
        ASSERT_EQ(read(40, 24, &back).srb_status, SRB_STATUS_SUCCESS) << trace_tpcs();
        EXPECT_EQ(back, before);
        const std::vector<UCHAR> after = pattern(8 * 512, 2);
        ASSERT_EQ(write(300, after).srb_status, SRB_STATUS_SUCCESS) << trace_tpcs();
        EXPECT_EQ(ms_bytes(300, 8 * 512), after);
    });
}

// The stick taken out in the middle of its identification: the reset fails at the
// identification clock. A fast start-up then powers the chip off, and the stick goes back
// in while the system is off: its identification after the boot must program the clock
// again (the chip came back at its default), not trust the one the failed reset set.
class MsSleepAfterFailedReset : public e2e_ms::MsReaderTest {
protected:
    size_t tpcs()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        size_t n = 0;
        for (const auto& e : chip().journal().entries())
            n += e.access == hwsim::kc::Access::ms_tpc;
        return n;
    }
};

TEST_F(MsSleepAfterFailedReset, StickPutBackAcrossAFastStartupIsIdentified)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41;
    run_ms(setup, profile("ms-pro-hg"), [&] {
        const std::vector<UCHAR> before = pattern(8 * 512, 3);
        ASSERT_EQ(write(40, before).srb_status, SRB_STATUS_SUCCESS) << trace_tpcs();
        remove_ms();
        ASSERT_TRUE(wait_for([&] { return !(ms_record()->flags & CARD_READY); }, 5000)) << trace_tpcs();
        const size_t seen = tpcs();
        insert_ms();
        for (int i = 0; i < 5000 && tpcs() == seen; i++)
            tav_delay_ms(1);
        ASSERT_NE(tpcs(), seen) << "the stick put back was never addressed";
        remove_ms(); // in the middle of the identification
        tav_delay_ms(2000);
        ASSERT_FALSE(ms_record()->flags & CARD_READY);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, PowerActionShutdownOff), STATUS_SUCCESS);
        insert_ms();
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready(8000)) << "the Memory Stick put back was never identified: " << trace_tpcs();
        std::vector<UCHAR> back;
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS) << trace_tpcs();
        EXPECT_EQ(back, before);
    });
}

INSTANTIATE_TEST_SUITE_P(Kc41, MsSleep, ::testing::ValuesIn(sleep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
