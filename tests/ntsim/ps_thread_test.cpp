// System threads, thread objects and handles, and the checks at the end of a test.
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <nt/host/ex.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>

#include "support/sim_test.h"

namespace {

class PsThreadTest : public ntsim_test::SimTest {};

struct Worker {
    KEVENT stop;
    LONG rounds = 0;
    KIRQL irql = HIGH_LEVEL;
};

VOID NTAPI worker_main(PVOID context)
{
    auto* w = static_cast<Worker*>(context);
    w->irql = KeGetCurrentIrql();
    LARGE_INTEGER period;
    period.QuadPart = -10 * 10000;
    while (KeWaitForSingleObject(&w->stop, Executive, KernelMode, FALSE, &period) == STATUS_TIMEOUT)
        w->rounds++;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(PsThreadTest, SystemThreadRunsUntilToldToStopAndIsWaitedOnByItsObject)
{
    run([&] {
        Worker w;
        KeInitializeEvent(&w.stop, NotificationEvent, FALSE);
        HANDLE handle;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_main, &w),
                  STATUS_SUCCESS);
        PVOID thread;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

        LARGE_INTEGER run_for;
        run_for.QuadPart = -55 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &run_for);
        KeSetEvent(&w.stop, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(thread);
        EXPECT_EQ(w.rounds, 5);
        EXPECT_EQ(w.irql, PASSIVE_LEVEL);
    });
}

TEST_F(PsThreadTest, HandlesAreCheckedByType)
{
    run([&] {
        PVOID object;
        EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x1234), 0, *PsThreadType, KernelMode, &object,
                                            nullptr),
                  STATUS_INVALID_HANDLE);
        EXPECT_NE(PsGetCurrentThreadId(), nullptr);
        EXPECT_EQ(reinterpret_cast<PKTHREAD>(PsGetCurrentThread()), KeGetCurrentThread());
        const KPRIORITY old = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
        EXPECT_EQ(KeSetPriorityThread(KeGetCurrentThread(), old), LOW_REALTIME_PRIORITY);
    });
}

VOID NTAPI wait_forever(PVOID context) { KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr); }

// A thread left waiting and a handle left open are both reported; the kernel
// (whose thread can never end) is kept alive rather than destroyed under it.
TEST_F(PsThreadTest, ThreadAndHandleLeftAtTheEndAreReported)
{
    expect_verifier("has not terminated");
    expect_verifier("is still open");
    expect_verifier("still has");
    run([&] {
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        HANDLE handle;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_forever, &never);
    });
}

class WatchdogTest : public ntsim_test::SimTest {};

// The limit is the thread's own processor time: a loaded host only makes the report come
// later in real time, never before the thread has used the limit.
TEST_F(WatchdogTest, ThreadRunningWithoutWaitingIsReportedAsLivelock)
{
    kernel.set_livelock_limit(std::chrono::milliseconds(200));
    expect_verifier("livelock: thread \"test\"");
    std::chrono::nanoseconds used{0};
    run([&] {
        KeQueryInterruptTime();
        while (kernel.verifier().failures().empty())  // until the watchdog reports it
            std::this_thread::yield();
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        used = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    });
    EXPECT_GE(used, std::chrono::milliseconds(200));
}

} // namespace
