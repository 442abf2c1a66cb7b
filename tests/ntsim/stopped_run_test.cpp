// A run the watchdog stops: before run() returns every simulated thread has parked or
// blocked for good and no device event starts any more, so the caller may free the
// machine those threads used; a thread that cannot be parked ends the process instead.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hal_fake_platform.h"
#include "ntsim/hal_machine.h"
#include "support/sim_test.h"

namespace {

using namespace std::chrono_literals;
using ntsim_test::FakePlatform;

struct StoppedRun : ntsim_test::SimTest {
    std::unique_ptr<FakePlatform> machine = std::make_unique<FakePlatform>(kernel.scheduler());
    void SetUp() override { ntsim::hal::attach(machine.get()); }
    void TearDown() override { ntsim::hal::attach(nullptr); }

    PULONG map_bar()
    {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = FakePlatform::kBar;
        return static_cast<PULONG>(MmMapIoSpace(pa, 0x100, MmNonCached));
    }

    // A device at work: each step touches its registers and schedules the next at the
    // same virtual time, so device events stay pending for as long as the run goes on.
    void start_device_steps()
    {
        step_ = [this] {
            machine->regs[0]++;
            kernel.scheduler().schedule_at(kernel.scheduler().now(), step_);
        };
        kernel.scheduler().schedule_at(kernel.scheduler().now(), step_);
    }

    std::function<void()> step_;
};

// The test thread polls the clock until the watchdog catches it while a helper polls the
// device's registers and device events keep coming: once run() returns nothing runs, so
// freeing the machine is safe (AddressSanitizer would see a step or a register read).
TEST_F(StoppedRun, StopsEveryThreadAndDeviceEventBeforeRunReturns)
{
    kernel.set_livelock_limit(1h);
    kernel.set_livelock_calls(100000);
    expect_verifier("livelock: thread");
    run([&] {
        PULONG regs = map_bar();
        ASSERT_NE(regs, nullptr);
        start_device_steps();
        kernel.start_thread("poller", [regs] {
            for (;;)
                READ_REGISTER_ULONG(regs);
        });
        for (;;)
            KeQueryInterruptTime();
    });
    const std::string threads = kernel.describe_threads();
    EXPECT_EQ(threads.find(": running"), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"poller\" at PASSIVE_LEVEL: stopped with the run"), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"test\" at PASSIVE_LEVEL: stopped with the run"), std::string::npos) << threads;
    EXPECT_NE(threads.find("\"device events\" at PASSIVE_LEVEL: stopped with the run"), std::string::npos) << threads;
    ntsim::hal::attach(nullptr);
    machine.reset();
}

// A thread that runs on without ever reaching a point where it could stop (no kernel
// call, no wait) cannot be parked: rather than free the machine under it, the process
// ends, saying which thread it was.
TEST_F(StoppedRun, ThreadThatCannotStopEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel.set_livelock_limit(200ms);
            kernel.verifier().set_hook(nullptr);
            run([&] {
                for (;;)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            });
        },
        "the run was stopped, but thread \"test\" ran on for [0-9]+ ms .* ending the process rather than "
        "freeing the machine under it");
}

// The same for a device event that never returns. It runs on the host thread of the body
// that waited (the one that handed the event thread the processor), and the watchdog
// times it on that host thread's clock, so it is still caught and named.
TEST_F(StoppedRun, DeviceEventThatCannotStopEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel.set_livelock_limit(200ms);
            kernel.verifier().set_hook(nullptr);
            run([&] {
                kernel.scheduler().schedule_at(0, [] {
                    for (;;)
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                });
                LARGE_INTEGER ms{.QuadPart = -10000};
                KeDelayExecutionThread(KernelMode, FALSE, &ms);
            });
        },
        "the run was stopped, but thread \"device events\" ran on for [0-9]+ ms .* ending the process rather than "
        "freeing the machine under it");
}

} // namespace
