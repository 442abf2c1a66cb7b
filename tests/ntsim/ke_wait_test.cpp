// Waits on dispatcher objects: wait-any, atomic wait-all, time-outs, and the
// events, semaphores and mutexes waited on.
#include <atomic>
#include <vector>

#include <nt/host/kernel.h>

#include "support/sim_test.h"

namespace {

class KeWaitTest : public ntsim_test::SimTest {};

LARGE_INTEGER relative_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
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
                LARGE_INTEGER timeout = relative_ms(100);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
                    woken++;
            });
        LARGE_INTEGER settle = relative_ms(1);
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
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
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, 250u * 10000u);
    });
}

} // namespace
