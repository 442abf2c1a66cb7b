// The real-time livelock watchdog: what its report says about the thread it caught,
// and host work (files, set-up) that it does not count.
#include <atomic>
#include <chrono>
#include <thread>

#include <nt/host/ke.h>

#include "support/sim_test.h"

namespace {

using namespace std::chrono_literals;

void delay_1ms()
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void spin_for(std::chrono::milliseconds d)
{
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

struct livelock_case {
    const char* name;
    bool wait_first;      // the thread waits once, then spins
    bool poll_kernel;     // the spin calls the kernel each round
    const char* report;   // in the watchdog's report
};

const livelock_case livelock_cases[] = {
    {"SpinsFromTheStart", false, false,
     "ms of real time without waiting, with no kernel call since it started; virtual time stood at 0 ns"},
    {"SpinsAfterAWait", true, false,
     "ms of real time without waiting, with no kernel call since KeDelayExecutionThread returned; virtual time "
     "stood at 1000000 ns"},
    {"PollsTheKernel", true, true,
     "kernel call(s) in that time, the last KeQueryInterruptTime; virtual time stood at 1000000 ns"},
};

class LivelockReport : public ntsim_test::SimTest, public ::testing::WithParamInterface<livelock_case> {};

TEST_P(LivelockReport, SaysWhatTheThreadDidWhileItRan)
{
    static std::atomic<bool> release;
    release = false;
    const livelock_case& c = GetParam();
    kernel.set_livelock_limit(200ms);
    expect_verifier(c.report);
    run([&] {
        if (c.wait_first)
            delay_1ms();
        while (!release)
            if (c.poll_kernel)
                KeQueryInterruptTime();
            else
                std::this_thread::yield();
    });
    release = true; // let the spinning thread finish; its kernel is kept
}

INSTANTIATE_TEST_SUITE_P(Threads, LivelockReport, ::testing::ValuesIn(livelock_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class HostWorkTest : public ntsim_test::SimTest {};

// Reading a large file on a slow host is not a livelock, however long it takes.
TEST_F(HostWorkTest, IsNotCountedAsRunningWithoutWaiting)
{
    kernel.set_livelock_limit(300ms);
    uint64_t virtual_before = 0, virtual_after = 0;
    run([&] {
        virtual_before = KeQueryInterruptTime();
        {
            const ntsim::HostWork work("reading a large file");
            spin_for(700ms);
        }
        spin_for(100ms);
        virtual_after = KeQueryInterruptTime();
        delay_1ms();
    });
    EXPECT_EQ(virtual_after, virtual_before); // host work takes no virtual time
}

// The thread's own run before and after host work still adds up: the watchdog reports
// it sooner after the host work than a fresh run would allow.
TEST_F(HostWorkTest, RunningAroundItStillCounts)
{
    static std::atomic<bool> release;
    release = false;
    kernel.set_livelock_limit(500ms);
    expect_verifier("livelock: thread \"test\"");
    std::chrono::steady_clock::time_point work_ended;
    run([&] {
        spin_for(400ms);
        {
            const ntsim::HostWork work("writing a large file");
            { const ntsim::HostWork inner("an inner scope changes nothing"); }
            spin_for(700ms);
        }
        work_ended = std::chrono::steady_clock::now();
        while (!release)
            std::this_thread::yield();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - work_ended, 500ms);
    release = true;
}

// A thread in host work is described as such when the kernel lists its threads.
TEST_F(HostWorkTest, IsNamedInTheThreadList)
{
    std::string threads;
    run([&] {
        const ntsim::HostWork work("reading the input file");
        threads = kernel.describe_threads();
    });
    EXPECT_NE(threads.find("\"test\" at PASSIVE_LEVEL: running host work (reading the input file)"), std::string::npos)
        << threads;
}

} // namespace
