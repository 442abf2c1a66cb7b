// The dispatcher runs one simulated thread at a time: a thread made runnable waits until
// the running one blocks, and threads due at the same virtual time run in the order they
// became runnable, whatever the host.
#include <string>
#include <vector>

#include <nt/host/ke.h>

#include "support/sim_test.h"

namespace {

class SchedulerOrderTest : public ntsim_test::SimTest {};

TEST_F(SchedulerOrderTest, RunnableThreadsRunOneAtATimeInTheOrderTheyBecameRunnable)
{
    std::vector<std::string> log; // no lock: only one simulated thread runs at a time
    KEVENT go;
    run([&] {
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        std::vector<PKTHREAD> threads;
        for (const char* name : {"a", "b", "c"})
            threads.push_back(kernel.start_thread(name, [&, name] {
                log.push_back(std::string(name) + " started");
                KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
                log.push_back(std::string(name) + " woken");
                LARGE_INTEGER ten_us{.QuadPart = -100};
                KeDelayExecutionThread(KernelMode, FALSE, &ten_us);
                log.push_back(std::string(name) + " due");
            }));
        log.push_back("test runs on");
        LARGE_INTEGER settle{.QuadPart = -10};
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE); // readies a, b and c at once
        log.push_back("test set the event");
        for (PKTHREAD t : threads)
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    });
    const std::vector<std::string> expected = {"test runs on", "a started",  "b started",  "c started",
                                               "test set the event", "a woken", "b woken", "c woken",
                                               "a due",        "b due",      "c due"};
    EXPECT_EQ(log, expected);
}

} // namespace
