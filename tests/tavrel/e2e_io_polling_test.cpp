// The polling thread on a started reader with `PollingHoldEnable`: once the chip has gone
// into its selective-suspend run state the thread parks with the I/O token given back, and
// a card interrupt wakes it (service routine, DPC, work item) so that the card is reset.
// What keeps it polling instead of parking, and how wakes that come together are folded
// into one work item.
#include <ntsim/io_failures.h>

#include "e2e_io_fixture.h"
#include "support/busy_workers.h"

#include "tavrel/core/cr.h"
#include "tavrel/io/polling.h"

namespace {

class E2eIoPolling : public io_test::IoReaderTest {
protected:
    bool wait_parked(bool parked, ULONG timeout_ms)
    {
        for (ULONG waited = 0; (ext()->Io.PollingHeld != 0) != parked; waited += 100) {
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(100);
        }
        return true;
    }
    // Watches the thread for `ms` (virtual time): true when it never parked and ran at
    // least `rounds` cycles meanwhile.
    bool keeps_polling(ULONG ms, UCHAR rounds)
    {
        ext()->PollingRoundCount = 0;
        for (ULONG waited = 0; waited < ms; waited += 50) {
            if (ext()->Io.PollingHeld != 0)
                return false;
            tav_delay_ms(50);
        }
        return ext()->PollingRoundCount >= rounds;
    }
};

const char* const HOLD = "\"PollingHoldEnable\"=dword:00000001\n";

TEST_F(E2eIoPolling, ParkedThreadIsWokenByACardInterrupt)
{
    run_with_card(
        [&] {
            ASSERT_TRUE(wait_parked(true, 120000));
            EXPECT_EQ(ext()->cr->tavx_stat, TAVX_STAT_SS);
            // Parked with the token given back: requests still run.
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            insert_card();
            EXPECT_TRUE(wait_parked(false, 2000));
            EXPECT_TRUE(wait_card(CARD_READY, true));
            EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
        },
        HOLD, false);
}

// Settings under which the thread must not park although polling_hold_en is set. With a
// thermal sensor or card detection in D3 the chip still reaches its selective-suspend run
// state and the thread keeps polling at that state's interval; with selective suspend to
// D3 available the reader will leave D0 instead (its idle time here far beyond the test);
// patterns 1 and 3 run no core pass at all, so the run state stays where the start left it.
struct NoParkCase {
    const char* name;
    const char* parameters;
    bool reaches_ss;
};

const NoParkCase no_park_cases[] = {
    {"thermal_sensor", "\"ThermalSensorEnable\"=dword:00000001\n", true},
    {"sd_d3_card_detect", "\"SDD3CDEnable\"=dword:00000001\n", true},
    {"selective_suspend_to_d3", "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000e10\n", true},
    {"pattern_1", "\"Pattern\"=dword:00000001\n", false},
    {"pattern_3", "\"Pattern\"=dword:00000003\n", false},
};

class E2eIoPollingNoPark : public E2eIoPolling, public ::testing::WithParamInterface<NoParkCase> {};

TEST_P(E2eIoPollingNoPark, ThreadKeepsPolling)
{
    const NoParkCase& c = GetParam();
    run_with_card(
        [&] {
            if (c.reaches_ss) {
                for (ULONG waited = 0; ext()->cr->tavx_stat != TAVX_STAT_SS && waited < 120000; waited += 100)
                    tav_delay_ms(100);
                ASSERT_EQ(ext()->cr->tavx_stat, TAVX_STAT_SS);
                // At the selective-suspend interval (250 ms), about 20 cycles in 5 s.
                EXPECT_TRUE(keeps_polling(5000, 10));
                EXPECT_EQ(ext()->cr->tavx_stat, TAVX_STAT_SS);
            } else {
                EXPECT_TRUE(keeps_polling(120000, 10));
                EXPECT_EQ(ext()->cr->tavx_stat, TAVX_STAT_INIT) << "a core pass ran";
            }
        },
        std::string(HOLD) + c.parameters, false);
}

INSTANTIATE_TEST_SUITE_P(Settings, E2eIoPollingNoPark, ::testing::ValuesIn(no_park_cases),
                         [](const ::testing::TestParamInfo<NoParkCase>& i) { return std::string(i.param.name); });

// Two wakes while the thread is parked (here the core's waker, as card interrupts and the
// SCSI power gate call it) queue one work item: the second only adds to the pending count.
// The kernel's workers are kept busy so that the first item is still queued when the second
// wake comes; a second allocation would fail by injection and be counted.
TEST_F(E2eIoPolling, TwoWakesQueueOneWorkItem)
{
    run_with_card(
        [&] {
            ASSERT_TRUE(wait_parked(true, 120000));
            ntsim_test::BusyWorkers workers(ext()->Self);
            ASSERT_NE(workers.queue_until_one_waits(), nullptr);
            ntsim::io::fail_nth(ntsim::io::Allocation::WorkItem, 2);
            cr_wakeup_polling_thread(ext()->cr);
            cr_wakeup_polling_thread(ext()->cr);
            EXPECT_EQ(ntsim::io::injected_failures(ntsim::io::Allocation::WorkItem), 0u) << "a second work item";
            EXPECT_EQ(ext()->Io.PollingWakeupPending, 2);
            EXPECT_EQ(ext()->Io.PollingHeld, 1) << "woken before the work item ran";
            ntsim::io::stop_failing();
            workers.release();
            EXPECT_TRUE(wait_parked(false, 1000));
            EXPECT_EQ(ext()->Io.PollingWakeupPending, 0);
            EXPECT_EQ(ext()->cr->tavx_stat, TAVX_STAT_RUN);
        },
        HOLD, false);
}

} // namespace
