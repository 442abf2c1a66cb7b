// IRQL changes and spin locks, and the verifier's checks of their misuse.
#include <atomic>
#include <functional>

#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>
#include <nt/common.h>

#include "support/sim_test.h"

namespace {

// Checks the simulated IRQL rules and spin locks on a thread started by run(). The first tests
// follow legal use: acquiring raises to DISPATCH_LEVEL, releasing restores the saved level, and a
// contender gets the lock only once its owner lets go, measured on the virtual clock. Misuse is
// driven by a table: each Misuse row supplies a test name, a piece of the expected verifier
// message and a body, and one parameterised test runs them all.
class KeIrqlTest : public ntsim_test::SimTest {};

TEST_F(KeIrqlTest, SpinLockRaisesToDispatchAndRestores)
{
    run([&] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(old, PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_FALSE(KeTestSpinLock(&lock));
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_TRUE(KeTestSpinLock(&lock));

        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseInStackQueuedSpinLock(&handle);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
}

// A contended lock blocks the second thread (without spinning real time) until released.
TEST_F(KeIrqlTest, ContendedSpinLockWaitsForTheOwner)
{
    run([&] {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        std::atomic<uint64_t> acquired_at{0};
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        kernel.start_thread("contender", [&] {
            KIRQL o;
            KeAcquireSpinLock(&lock, &o);
            acquired_at = KeQueryInterruptTime();
            KeReleaseSpinLock(&lock, o);
        });
        // The stall moves the virtual clock 100 microseconds while the lock is held, so the
        // contender cannot get it before 100 * 10 = 1000 units of 100 ns.
        KeStallExecutionProcessor(100);
        KeReleaseSpinLock(&lock, old);
        LARGE_INTEGER settle;
        // A relative delay of 1 microsecond blocks this thread so that the contender can finish
        // before the locals it captured by reference go away.
        settle.QuadPart = -10;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(acquired_at, 1000u);
    });
}

struct Misuse {
    const char* name;
    const char* expected;
    std::function<void()> body;
};

class KeIrqlMisuseTest : public ntsim_test::SimTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(KeIrqlMisuseTest, IsCaughtByTheVerifier)
{
    // The expected message has to be registered before the body runs, because the misuse is
    // reported during run().
    expect_verifier(GetParam().expected);
    run(GetParam().body);
}

// The table's lambdas capture nothing, so the lock they share is a global. Each body that uses it
// initialises it first, which clears whatever state an earlier row left.
KSPIN_LOCK g_lock;

INSTANTIATE_TEST_SUITE_P(
    Table, KeIrqlMisuseTest,
    ::testing::Values(
        Misuse{"ReleaseNotHeld", "KeReleaseSpinLock: spin lock", [] {
                   KeInitializeSpinLock(&g_lock);
                   KIRQL old;
                   KeRaiseIrql(DISPATCH_LEVEL, &old);
                   KeReleaseSpinLock(&g_lock, old);
               }},
        Misuse{"AcquireTwice", "is already held by this thread", [] {
                   KeInitializeSpinLock(&g_lock);
                   KIRQL old, again;
                   KeAcquireSpinLock(&g_lock, &old);
                   KeAcquireSpinLock(&g_lock, &again);
                   KeReleaseSpinLock(&g_lock, old);
               }},
        Misuse{"LowerAboveCurrent", "KeLowerIrql: lowering to IRQL 2, above the current IRQL 0",
               [] { KeLowerIrql(DISPATCH_LEVEL); }},
        Misuse{"RaiseBelowCurrent", "KeRaiseIrql: raising to IRQL 0", [] {
                   KIRQL old, ignored;
                   KeRaiseIrql(DISPATCH_LEVEL, &old);
                   KeRaiseIrql(PASSIVE_LEVEL, &ignored);
                   KeLowerIrql(old);
               }},
        Misuse{"AtDpcLevelFromPassive", "below DISPATCH_LEVEL", [] {
                   KeInitializeSpinLock(&g_lock);
                   KeAcquireSpinLockAtDpcLevel(&g_lock);
                   KeReleaseSpinLockFromDpcLevel(&g_lock);
               }},
        Misuse{"LowerWhileHoldingLock", "while holding the spin lock", [] {
                   KeInitializeSpinLock(&g_lock);
                   KIRQL old;
                   KeRaiseIrql(DISPATCH_LEVEL, &old);
                   KeAcquireSpinLockAtDpcLevel(&g_lock);
                   // This is the misuse. The steps after it raise the IRQL again and release the
                   // lock properly, so the body still ends at PASSIVE_LEVEL with nothing held.
                   KeLowerIrql(PASSIVE_LEVEL);
                   KIRQL ignored;
                   KeRaiseIrql(DISPATCH_LEVEL, &ignored);
                   KeReleaseSpinLockFromDpcLevel(&g_lock);
                   KeLowerIrql(old);
               }},
        Misuse{"EndAtRaisedIrql", "test body: returned at IRQL 2", [] {
                   KIRQL old;
                   // Returning without lowering is the point here: the check happens when the body
                   // ends, not in a Ke call.
                   KeRaiseIrql(DISPATCH_LEVEL, &old);
               }}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

} // namespace
