// Waits on dispatcher objects: wait-any, atomic wait-all, time-outs, and the
// events, semaphores and mutexes waited on.
#include <atomic>
#include <vector>

#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>
#include <nt/common.h>

#include "support/sim_test.h"

namespace {

// Checks how waits are satisfied, time out and change the objects waited on, using events,
// semaphores, mutexes and fast mutexes. Tests with several threads share a pattern: start the
// threads, sleep briefly in virtual time so that they reach their waits, change the object's
// state, sleep again, then check the results and the state left behind. The objects and results
// are mostly locals captured by reference, so the closing sleep also lets the threads finish
// before those locals go away. The last tests check what the verifier reports for a forbidden wait
// and for a deadlock.
class KeWaitTest : public ntsim_test::SimTest {};

LARGE_INTEGER relative_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    // Negative means relative to now, in units of 100 ns: 250 ms becomes -2500000.
    t.QuadPart = -ms * 10000;
    return t;
}

TEST_F(KeWaitTest, SynchronizationEventReleasesExactlyOneWaiter)
{
    run([&] {
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        std::atomic<int> woken{0};
        for (int i = 0; i < 3; i++)
            kernel.start_thread("waiter", [&] {
                // The time-out lets the waiters that do not get the event finish by themselves.
                LARGE_INTEGER timeout = relative_ms(100);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
                    woken++;
            });
        LARGE_INTEGER settle = relative_ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // 200 ms is past every waiter's 100 ms limit, so by then each has either been woken or
        // timed out.
        LARGE_INTEGER after = relative_ms(200);
        KeDelayExecutionThread(KernelMode, FALSE, &after);
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(KeReadStateEvent(&event), 0);  // consumed by the one waiter
    });
}

TEST_F(KeWaitTest, NotificationEventReleasesAllWaitersAndStaysSignalled)
{
    run([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        std::atomic<int> woken{0};
        for (int i = 0; i < 3; i++)
            kernel.start_thread("waiter", [&] {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                woken++;
            });
        LARGE_INTEGER settle = relative_ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        // The delay is relative, so the same variable gives another full millisecond.
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(woken, 3);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
    });
}

TEST_F(KeWaitTest, TimedWaitReturnsTimeoutAtTheDeadline)
{
    run([&] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        const ULONGLONG start = KeQueryInterruptTime();
        LARGE_INTEGER timeout = relative_ms(250);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, 250u * 10000u);
        // A zero time-out only tests the object and returns at once, which is why the clock reads
        // the same after the second wait.
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, 250u * 10000u);
    });
}

} // namespace

namespace {

class KeWaitAllTest : public ntsim_test::SimTest {};

// Wait-all takes every object at once or none: a semaphore that is free while
// the event is not must keep its count.
TEST_F(KeWaitAllTest, TakesAllObjectsAtOnceOrNone)
{
    run([&] {
        KEVENT event;
        KSEMAPHORE semaphore;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeSemaphore(&semaphore, 1, 1);
        PVOID objects[] = {&event, &semaphore};
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
                  STATUS_TIMEOUT);
        EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);

        std::atomic<NTSTATUS> result{STATUS_PENDING};
        kernel.start_thread("wait-all", [&] {
            // The wait-block array may be null because two objects fit in the blocks built into
            // the thread.
            result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        });
        LARGE_INTEGER settle;
        settle.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        // The initial STATUS_PENDING is still there, so the thread has not come back from its
        // wait.
        EXPECT_EQ(result, STATUS_PENDING);
        EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);  // not taken while the event is clear

        // Now both objects are available and the wait takes them together: the semaphore drops
        // from 1 to 0 and the synchronization event resets itself.
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(result, STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    });
}

TEST_F(KeWaitAllTest, WaitAnyReportsTheFirstSignalledObject)
{
    run([&] {
        KEVENT events[4];
        PVOID objects[4];
        // Waiting on more than THREAD_WAIT_OBJECTS (3) objects requires the caller to supply the
        // wait blocks.
        KWAIT_BLOCK blocks[4];
        for (int i = 0; i < 4; i++) {
            KeInitializeEvent(&events[i], NotificationEvent, FALSE);
            objects[i] = &events[i];
        }
        KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
        KeSetEvent(&events[3], IO_NO_INCREMENT, FALSE);
        // Events 2 and 3 are both set; the scan goes in array order, so the lower index is
        // returned as STATUS_WAIT_0 + 2.
        EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
                  STATUS_WAIT_2);
    });
}

class KeSemaphoreTest : public ntsim_test::SimTest {};

TEST_F(KeSemaphoreTest, CountsDownToZeroThenTimesOut)
{
    run([&] {
        KSEMAPHORE semaphore;
        // The count starts at 2 with a limit of 3, so two polls succeed and the third finds 0.
        KeInitializeSemaphore(&semaphore, 2, 3);
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        // The return value is the count before the release, 0; adding 3 lands exactly on the
        // limit, which is allowed.
        EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
        EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
    });
}

TEST_F(KeSemaphoreTest, ReleasePastTheLimitIsCaughtAndLeavesTheCount)
{
    expect_verifier("STATUS_SEMAPHORE_LIMIT_EXCEEDED");
    run([&] {
        KSEMAPHORE semaphore;
        KeInitializeSemaphore(&semaphore, 2, 3);
        // 2 + 2 would be 4, over the limit of 3. The release is refused as a whole, not cut down
        // to what fits.
        EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), 2);
        EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    });
}

class KeMutexTest : public ntsim_test::SimTest {};

TEST_F(KeMutexTest, OwnerMayAcquireRecursivelyAndOthersWaitForTheLastRelease)
{
    run([&] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        // The owner's second wait succeeds at once and deepens the ownership, so two releases are
        // needed.
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());

        std::atomic<NTSTATUS> other{STATUS_PENDING};
        kernel.start_thread("other", [&] {
            // Polling makes the other thread report STATUS_TIMEOUT while the mutex is owned,
            // instead of blocking until it is released.
            LARGE_INTEGER poll{};
            other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
        });
        LARGE_INTEGER settle;
        settle.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(other, STATUS_TIMEOUT);

        KeReleaseMutex(&mutex, FALSE);
        EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());  // still held once
        KeReleaseMutex(&mutex, FALSE);
        EXPECT_EQ(mutex.OwnerThread, nullptr);
        // A state of 1 means the mutex is free.
        EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    });
}

TEST_F(KeMutexTest, ReleaseByANonOwnerIsCaught)
{
    expect_verifier("STATUS_MUTANT_NOT_OWNED");
    run([&] {
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        KeReleaseMutex(&mutex, FALSE);
        // The refused release must not push the state of a free mutex beyond 1.
        EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    });
}

TEST_F(KeMutexTest, FastMutexSerialisesAndHandsOverToOneWaiter)
{
    run([&] {
        FAST_MUTEX mutex;
        ExInitializeFastMutex(&mutex);
        // Plain integers are enough, as the contenders touch them only while holding the mutex.
        int inside = 0;
        int most_inside = 0;
        std::vector<PKTHREAD> threads;
        for (int i = 0; i < 4; i++)
            kernel.start_thread("contender", [&] {
                ExAcquireFastMutex(&mutex);
                // A fast mutex is held at APC_LEVEL, and its release puts the earlier IRQL back.
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                most_inside = std::max(most_inside, ++inside);
                // Stalling while inside leaves time for the other threads to contend; if two ever
                // got in together, most_inside would reach 2.
                KeStallExecutionProcessor(10);
                --inside;
                ExReleaseFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            });
        LARGE_INTEGER settle;
        // Four turns of 10 microseconds take 40 in all, well within this 1 ms.
        settle.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_EQ(most_inside, 1);
        // A count of 1 means free, with no waiter still accounted for.
        EXPECT_EQ(mutex.Count, 1);
    });
}

class KeVerifierWaitTest : public ntsim_test::SimTest {};

TEST_F(KeVerifierWaitTest, WaitingAtDispatchLevelWithATimeoutIsCaught)
{
    expect_verifier("KeWaitForSingleObject: waiting at DISPATCH_LEVEL with a non-zero time-out (thread \"test\", DISPATCH_LEVEL");
    run([&] {
        KEVENT event;
        // The event starts signalled, so neither wait needs to block: the non-zero time-out alone
        // is what gets reported.
        KeInitializeEvent(&event, NotificationEvent, TRUE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);  // allowed
        LARGE_INTEGER timeout;
        // 1 microsecond is enough, since any non-zero time-out breaks the rule at this IRQL.
        timeout.QuadPart = -10;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        KeLowerIrql(old);
    });
}

TEST_F(KeVerifierWaitTest, DeadlockIsReportedWithEveryWaiter)
{
    expect_verifier("deadlock");
    run([&] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        // Nothing sets this event, the wait has no time-out and no other thread can make progress,
        // so virtual time has nothing to advance to.
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    const auto failures = kernel.verifier().failures();
    // This is an ASSERT because the checks below index the first failure.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find("\"test\" at PASSIVE_LEVEL: KeWaitForSingleObject: any of NotificationEvent"),
              std::string::npos)
        << failures[0].message;
    // The report covers the idle DPC thread as well as the blocked one.
    EXPECT_NE(failures[0].message.find("\"dpc\" at DISPATCH_LEVEL: idle"), std::string::npos) << failures[0].message;
}

} // namespace
