// Power work against a stop of the reader, and power-ups that overlap: the core is never
// freed under a power-up, nothing arms the idle timer of a reader that stops, and a chip
// that one power-up resumed is not resumed again by another.
#include <atomic>

#include "e2e_power_fixture.h"
#include "tavrel/frame/selective_suspend.h"

namespace {

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

class E2ePowerTeardown : public power_test::PowerReaderTest {};

// A power-up inside the chip's resume holds the after-power-on gate (taken here by the
// test, as the power-up does). A stop that comes meanwhile frees the core only once the
// gate is given back, and gives the gate back itself: after a new start, a sleep and
// resume pass through it again.
TEST_F(E2ePowerTeardown, StopFreesTheCoreOnlyAfterAPowerUpInsideIt)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 51);
        ASSERT_EQ(write(60, data).srb_status, SRB_STATUS_SUCCESS);

        KeWaitForSingleObject(&ext()->EveAldaneDone, Executive, KernelMode, FALSE, nullptr);
        std::atomic<bool> stopped{false};
        NTSTATUS status = STATUS_PENDING;
        PKTHREAD pnp = kernel.start_thread("pnp", [&] {
            status = ntsim::pnp::stop(pdo());
            stopped = true;
        });
        tav_delay_ms(3000);
        EXPECT_FALSE(stopped.load()) << "the stop ended while a power-up was inside the core";
        EXPECT_NE(ext()->cr, nullptr) << "the core was freed under a power-up";
        KeSetEvent(&ext()->EveAldaneDone, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(wait_for([&] { return stopped.load(); })) << "the stop never ended";
        KeWaitForSingleObject(pnp, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(ext()->cr, nullptr);

        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready()) << "the resume after the restart did not get through the gate";
        std::vector<UCHAR> back;
        ASSERT_EQ(read(60, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

// A wake that ends after the stop began (its work item ran late) arms no idle timer: the
// timer and its DPC live in the extension that a removal frees.
TEST_F(E2ePowerTeardown, NoIdleTimerAfterTheStopBegan)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_FALSE(KeCancelTimer(&ext()->SSTimer)) << "the stop left the idle timer set";
        tav_set_idle_timer(ext()); // where a late wake ends
        EXPECT_FALSE(KeCancelTimer(&ext()->SSTimer)) << "a late wake armed the idle timer of a stopped reader";
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
    });
}

// A stop queried and sent while a request's wake from runtime D3 is still running (kc61b's
// waits for the chip's power to settle): the stop's own requests pass the wake check on
// their way in, and the wake must stay counted as running, so the stop waits for it.
// Otherwise the stop takes the I/O token from under the wake, which then finds it given
// back and leaves the chip as D3cold left it (its interrupt enables off) while the stop
// flushes and takes down a reader it takes for restored. Started again, the reader still
// idles (no wake left counted).
TEST_F(E2ePowerTeardown, StopWaitsForAWakeStillRunning)
{
    reader_test::ReaderSetup setup;
    setup.chip = reader_test::ChipId::kc61b;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const auto asleep = [&] { return ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume; };
        ASSERT_TRUE(wait_for(asleep));
        std::atomic<bool> done{false};
        uint32_t interrupts_after_wake = 0;
        PKTHREAD caller = kernel.start_thread("caller", [&] {
            std::vector<UCHAR> back;
            read(120, 4, &back); // the stop may fail it: the wake is what matters here
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            interrupts_after_wake = chip().bier();
            done = true;
        });
        for (ULONG waited = 0; ext()->CancelSSIsCalling == 0 && waited < 1000; waited++)
            tav_delay_ms(1);
        ASSERT_NE(ext()->CancelSSIsCalling, 0) << "the read woke nothing";
        ASSERT_FALSE(done.load()) << "the wake had ended before the stop";
        EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
        EXPECT_NE(interrupts_after_wake, 0u) << "the wake left the chip unrestored: the stop took over from it";
        EXPECT_EQ(ext()->CancelSSIsCalling, 0) << "a wake is still counted after the stop";

        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        EXPECT_TRUE(wait_for(asleep)) << "the reader started again no longer idles";
    });
}

// Two wakes at once: the first resumes the chip and gives the I/O token back; the second,
// finding the token given back, leaves the chip alone (resuming it again would start the
// card over behind requests already running).
TEST_F(E2ePowerTeardown, SecondPowerUpLeavesAResumedChipAlone)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 52);
        ASSERT_EQ(write(90, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_TRUE(settle());
        const size_t before = identifications();
        const size_t accesses = [&] {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            return chip().journal().entries().size();
        }();

        tav_do_after_wake_pwron(ext()); // the second waker, after the first has finished
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(chip().journal().entries().size(), accesses) << "the resumed chip was resumed again";
        }
        EXPECT_EQ(ext()->PowerTokenHeld, 0);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(90, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(identifications(), before) << "the card was started over";
    });
}

} // namespace
