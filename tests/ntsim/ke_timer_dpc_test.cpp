// Timers and DPCs on the virtual clock: order, periods, cancelling, flushing.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>
#include <nt/common.h>

#include "support/sim_test.h"

namespace {

// Checks timers, DPCs and the clocks against virtual time, where interrupt time counts 100 ns
// units and starts at zero for a test. Most timer tests go through arm(), which ties a timer to a
// DPC running record_dpc, which appends the timer's name and the time in milliseconds to a shared
// Fired log. The test body then sleeps in virtual time and compares the log with the expected
// times. Tests that need a DPC to stay queued use HeldDpcCpu to block the DPC CPU in the meantime.
class KeTimerDpcTest : public ntsim_test::SimTest {};

struct Fired {
    std::mutex mutex;
    std::vector<std::pair<std::string, uint64_t>> log;  // (name, interrupt time in ms)
};

// Both kernel objects and what the DPC needs to report live in one block, whose address is the
// DPC's context. It must stay in place until the timer has fired or been cancelled and the DPC has
// run or been removed.
struct TimerWithDpc {
    KTIMER timer;
    KDPC dpc;
    const char* name;
    Fired* fired;
    KIRQL irql_seen = PASSIVE_LEVEL;
};

VOID NTAPI record_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<TimerWithDpc*>(context);
    t->irql_seen = KeGetCurrentIrql();
    std::lock_guard<std::mutex> lock(t->fired->mutex);
    // 10000 units of 100 ns make a millisecond, so an interrupt time of 300000 is logged as 30.
    t->fired->log.emplace_back(t->name, KeQueryInterruptTime() / 10000);
}

void arm(TimerWithDpc& t, const char* name, Fired& fired, LONGLONG due_ms, LONG period_ms = 0)
{
    // The name and the log are set before the timer, since record_dpc reads both as soon as it
    // fires.
    t.name = name;
    t.fired = &fired;
    KeInitializeTimer(&t.timer);
    KeInitializeDpc(&t.dpc, record_dpc, &t);
    LARGE_INTEGER due;
    // A negative due time is relative to now: 30 ms becomes -300000. The period passed below is in
    // plain milliseconds, and 0 means the timer fires once.
    due.QuadPart = -due_ms * 10000;
    KeSetTimerEx(&t.timer, due, period_ms, &t.dpc);
}

void sleep_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

TEST_F(KeTimerDpcTest, TimersFireInVirtualTimeOrderAndRunTheirDpcsAtDispatchLevel)
{
    run([&] {
        Fired fired;
        TimerWithDpc a, b, c;
        arm(a, "a", fired, 30);
        arm(b, "b", fired, 10);
        arm(c, "c", fired, 20);
        sleep_ms(100);
        const std::vector<std::pair<std::string, uint64_t>> expected = {{"b", 10}, {"c", 20}, {"a", 30}};
        EXPECT_EQ(fired.log, expected);
        EXPECT_EQ(a.irql_seen, DISPATCH_LEVEL);
        // KeInitializeTimer makes a notification timer, which stays signalled after it expires.
        EXPECT_TRUE(KeReadStateTimer(&a.timer));
    });
}

TEST_F(KeTimerDpcTest, PeriodicTimerRepeatsUntilCancelled)
{
    run([&] {
        Fired fired;
        TimerWithDpc t;
        arm(t, "tick", fired, 5, 10);
        // With a first due time of 5 ms and a period of 10 ms, ticks fall at 5, 15, 25 and 35;
        // waking at 36 leaves the next one, at 45, still to come.
        sleep_ms(36);
        // A periodic timer is set again at each expiry, so the first cancel finds it active and
        // the second does not.
        EXPECT_TRUE(KeCancelTimer(&t.timer));
        EXPECT_FALSE(KeCancelTimer(&t.timer));
        sleep_ms(100);
        KeFlushQueuedDpcs();
        const std::vector<std::pair<std::string, uint64_t>> expected = {
            {"tick", 5}, {"tick", 15}, {"tick", 25}, {"tick", 35}};
        EXPECT_EQ(fired.log, expected);
    });
}

TEST_F(KeTimerDpcTest, SettingATimerAgainReplacesItsDueTime)
{
    run([&] {
        Fired fired;
        TimerWithDpc t;
        arm(t, "t", fired, 10);
        LARGE_INTEGER later;
        later.QuadPart = -50 * 10000;
        // Both due times count from time zero, so the single log entry must read 50; an entry at
        // 10 would mean the first setting survived.
        EXPECT_TRUE(KeSetTimer(&t.timer, later, &t.dpc));  // it was still set
        sleep_ms(100);
        ASSERT_EQ(fired.log.size(), 1u);
        EXPECT_EQ(fired.log[0].second, 50u);
    });
}

TEST_F(KeTimerDpcTest, SynchronizationTimerWakesOneWaiterAndResets)
{
    run([&] {
        KTIMER timer;
        KeInitializeTimerEx(&timer, SynchronizationTimer);
        LARGE_INTEGER due;
        due.QuadPart = -20 * 10000;
        KeSetTimer(&timer, due, nullptr);
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeQueryInterruptTime(), 20u * 10000u);
        // The satisfied wait consumed the signal, unlike with a notification timer.
        EXPECT_FALSE(KeReadStateTimer(&timer));
    });
}

// Holds the DPC CPU from hold() to release(): the DPC CPU runs DPCs in queue
// order, and a DPC that waits for a lock the test holds keeps the ones behind it
// queued, whatever the host's scheduling of the DPC CPU.
class HeldDpcCpu {
public:
    HeldDpcCpu()
    {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&blocker_, take_and_drop_lock, &lock_);
    }

    void hold()
    {
        // This raises the caller to DISPATCH_LEVEL until release(), so code between the two must
        // not block.
        KeAcquireSpinLock(&lock_, &old_);
        // The insert succeeds on every hold() because release() flushes the queue, leaving the
        // blocker free to be queued again.
        EXPECT_TRUE(KeInsertQueueDpc(&blocker_, nullptr, nullptr));
    }

    // Lets the DPC CPU go and waits until it has run everything queued.
    void release()
    {
        // The lock has to go first: the flush waits for the blocker, which itself waits for this
        // lock. It also brings the caller back to PASSIVE_LEVEL, which the flush requires.
        KeReleaseSpinLock(&lock_, old_);
        KeFlushQueuedDpcs();
    }

private:
    static VOID NTAPI take_and_drop_lock(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* lock = static_cast<PKSPIN_LOCK>(context);
        // A DPC already runs at DISPATCH_LEVEL, so the variant that leaves the IRQL alone is used.
        KeAcquireSpinLockAtDpcLevel(lock);
        KeReleaseSpinLockFromDpcLevel(lock);
    }

    KSPIN_LOCK lock_;
    KDPC blocker_;
    KIRQL old_ = PASSIVE_LEVEL;
};

TEST_F(KeTimerDpcTest, DpcQueuedTwiceRunsOnceAndRemovedDpcNotAtAll)
{
    run([&] {
        Fired fired;
        TimerWithDpc t{};
        t.name = "dpc";
        t.fired = &fired;
        KeInitializeDpc(&t.dpc, record_dpc, &t);
        HeldDpcCpu cpu;

        cpu.hold();
        EXPECT_TRUE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
        // A DPC object can be in the queue only once; a second insert changes nothing and returns
        // FALSE.
        EXPECT_FALSE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
        cpu.release();
        EXPECT_EQ(fired.log.size(), 1u);

        cpu.hold();
        EXPECT_TRUE(KeInsertQueueDpc(&t.dpc, nullptr, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&t.dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&t.dpc));
        cpu.release();
        // The count is still the 1 from the first round, so the removed DPC did not run.
        EXPECT_EQ(fired.log.size(), 1u);
    });
}

TEST_F(KeTimerDpcTest, FreeingPoolThatHoldsASetTimerIsCaught)
{
    expect_verifier("still set");
    run([&] {
        auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), NT_TAG("Tmr1")));
        ASSERT_NE(timer, nullptr);
        KeInitializeTimer(timer);
        LARGE_INTEGER due;
        // The timer is due in 100 ms and no virtual time is spent before the free, so it is
        // certainly still set then.
        due.QuadPart = -1000000;
        KeSetTimer(timer, due, nullptr);
        ExFreePoolWithTag(timer, NT_TAG("Tmr1"));
    });
}

// With the DPC CPU held the DPC is surely still queued when its memory is freed:
// the free is reported and the DPC taken off the queue, never to run from freed
// memory.
TEST_F(KeTimerDpcTest, FreeingPoolThatHoldsAQueuedDpcIsCaught)
{
    expect_verifier("still queued");
    run([&] {
        Fired fired;
        // Pool memory gets no constructor call, so the fields that record_dpc reads are filled in
        // by hand.
        auto* t = static_cast<TimerWithDpc*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TimerWithDpc), NT_TAG("Dpc1")));
        ASSERT_NE(t, nullptr);
        t->name = "freed";
        t->fired = &fired;
        KeInitializeDpc(&t->dpc, record_dpc, t);
        HeldDpcCpu cpu;

        cpu.hold();
        EXPECT_TRUE(KeInsertQueueDpc(&t->dpc, nullptr, nullptr));
        ExFreePoolWithTag(t, NT_TAG("Dpc1"));
        cpu.release();
        // release() has flushed the queue by now, so an empty log shows that the DPC was dropped
        // and not merely late.
        EXPECT_TRUE(fired.log.empty());
    });
}

class KeTimeTest : public ntsim_test::SimTest {};

TEST_F(KeTimeTest, TenSecondDelayCostsNoRealTime)
{
    run([&] {
        const auto real_start = std::chrono::steady_clock::now();
        const ULONGLONG start = KeQueryInterruptTime();
        sleep_ms(10000);
        // 10000 ms of 10000 units each.
        EXPECT_EQ(KeQueryInterruptTime() - start, 10000u * 10000u);
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(1));
    });
}

TEST_F(KeTimeTest, StallAdvancesVirtualTimeAtAnyIrqlWithoutTheVerifier)
{
    run([&] {
        const ULONGLONG start = KeQueryInterruptTime();
        KeStallExecutionProcessor(50);
        EXPECT_EQ(KeQueryInterruptTime() - start, 500u);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeStallExecutionProcessor(25);
        KeReleaseSpinLock(&lock, old);
        // The first stall gives 50 * 10 = 500 units and the one at DISPATCH_LEVEL adds 25 * 10 =
        // 250.
        EXPECT_EQ(KeQueryInterruptTime() - start, 750u);
    });
}

TEST_F(KeTimeTest, ClocksAgree)
{
    kernel.set_system_time(133485408000000000LL);  // 2024-01-01 00:00 UTC
    kernel.set_time_zone_bias(-36000000000LL);     // one hour east
    run([&] {
        sleep_ms(1000);
        LARGE_INTEGER system, local, ticks, frequency;
        KeQuerySystemTime(&system);
        EXPECT_EQ(system.QuadPart, 133485408000000000LL + 10000000LL);
        ExSystemTimeToLocalTime(&system, &local);
        // Local time is system time minus the bias, so a negative bias puts local time ahead.
        EXPECT_EQ(local.QuadPart - system.QuadPart, 36000000000LL);
        KeQueryTickCount(&ticks);
        // The tick count is the elapsed second, 10000000 units, divided by the length of a tick.
        EXPECT_EQ(ticks.QuadPart, 10000000LL / KeQueryTimeIncrement());
        const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        EXPECT_EQ(counter.QuadPart, frequency.QuadPart);  // one second of counts

        // An absolute due time in system time waits until then.
        LARGE_INTEGER until;
        // A positive due time is absolute. Half a second past the current 1 s gives an interrupt
        // time of 15000000.
        until.QuadPart = system.QuadPart + 5000000;
        KeDelayExecutionThread(KernelMode, FALSE, &until);
        EXPECT_EQ(KeQueryInterruptTime(), 15000000u);
    });
}

} // namespace
