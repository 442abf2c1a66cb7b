// The livelock watchdog: it judges a thread by its own processor time and its kernel
// calls, never by real time; what its report says about the thread it caught, and host
// work (files, set-up) that it does not count.
#include <atomic>
#include <mutex>
#include <time.h>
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
     "ms of its own processor time without waiting, with no kernel call since it started; virtual time stood "
     "at 0 ns"},
    {"SpinsAfterAWait", true, false,
     "ms of its own processor time without waiting, with no kernel call since KeDelayExecutionThread returned; "
     "virtual time stood at 1000000 ns"},
    {"PollsTheKernel", true, true,
     "kernel call(s) in that time, the last KeQueryInterruptTime; virtual time stood at 1000000 ns"},
};

class LivelockReport : public ntsim_test::SimTest, public ::testing::WithParamInterface<livelock_case> {};

TEST_P(LivelockReport, SaysWhatTheThreadDidWhileItRan)
{
    const livelock_case& c = GetParam();
    kernel.set_livelock_limit(200ms);
    expect_verifier(c.report);
    run([&] {
        if (c.wait_first)
            delay_1ms();
        // Until the watchdog reports it: a polling thread then parks at its next call, one
        // that runs its own code must end its run by itself before run() can return.
        while (kernel.verifier().failures().empty())
            if (c.poll_kernel)
                KeQueryInterruptTime();
            else
                std::this_thread::yield();
    });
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

// Processor time this thread has used.
std::chrono::nanoseconds own_cpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The thread's own run before and after host work still adds up: the watchdog reports
// it after less processor time past the host work than a fresh run would need.
TEST_F(HostWorkTest, RunningAroundItStillCounts)
{
    static std::atomic<int64_t> ran_after_ns;
    ran_after_ns = 0;
    kernel.set_livelock_limit(500ms);
    expect_verifier("livelock: thread \"test\"");
    run([&] {
        const auto start = own_cpu();
        while (own_cpu() - start < 400ms)
            std::this_thread::yield();
        {
            const ntsim::HostWork work("writing a large file");
            { const ntsim::HostWork inner("an inner scope changes nothing"); }
            spin_for(700ms);
        }
        const auto work_ended = own_cpu();
        while (kernel.verifier().failures().empty()) {
            std::this_thread::yield();
            ran_after_ns = (own_cpu() - work_ended).count();
        }
    });
    EXPECT_LT(std::chrono::nanoseconds(ran_after_ns.load()), 400ms);
}

class WatchdogJudge : public ntsim_test::SimTest {};

// A thread the host does not run (a loaded host; here a host lock held for longer than
// the limit) has used no processor time: it is no livelock, however long it takes.
TEST_F(WatchdogJudge, ThreadTheHostHoldsBackIsNoLivelock)
{
    kernel.set_livelock_limit(200ms);
    std::mutex host_lock;
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        const std::lock_guard<std::mutex> hold(host_lock);
        holding = true;
        std::this_thread::sleep_for(700ms);
    });
    while (!holding)
        std::this_thread::yield();
    run([&] {
        KeQueryInterruptTime();
        const std::lock_guard<std::mutex> waits(host_lock);
        delay_1ms();
    });
    holder.join();
}

// A polling loop is caught by its number of kernel calls, the same on any host, long
// before its processor time would count.
TEST_F(WatchdogJudge, PollingLoopIsCaughtByItsKernelCalls)
{
    kernel.set_livelock_limit(std::chrono::hours(1));
    kernel.set_livelock_calls(100000);
    expect_verifier("kernel call(s) in that time, the last KeQueryInterruptTime");
    run([&] {
        for (;;)
            KeQueryInterruptTime();  // parks here once the run is stopped
    });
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
