// The simulated Windows kernel as tests and the rest of the host build use it.
//
//     ntsim::Kernel k;
//     EXPECT_TRUE(k.run([&] { /* driver calls, at PASSIVE_LEVEL on thread "test" */ }));
//
// run() returns once the body has returned and every simulated thread waits;
// then it checks that no pool, handle or object leaked and no system thread is
// left. It returns false when the verifier saw an unexpected failure or an
// expected one did not happen. See ntsim/README.md.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <hwsim/sched.h>
#include <nt/host/types.h>

#include "objects.h"
#include "pool.h"
#include "verifier.h"

namespace ntsim {

class Core;
class Thread;

// Host work inside a simulated thread that the simulated machine does not do: reading or
// writing files of the host, preparing large inputs. Like any code of a running thread it
// takes no virtual time; the livelock watchdog does not count the processor time it takes
// either, so a slow host or a large file is not taken for a thread that never waits.
// Outside a simulated thread, and inside another HostWork, it does nothing.
class HostWork {
public:
    explicit HostWork(const char* what);
    ~HostWork();
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;

private:
    Thread* thread_;
};

class Kernel {
public:
    Kernel();
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    bool run(std::function<void()> body);

    // The machine's clock: device models schedule their work here.
    hwsim::Scheduler& scheduler();
    Pool& pool();
    Verifier& verifier();
    ObjectTable& objects();

    // Debugger output (DbgPrint, DbgPrintEx, KdPrint) captured so far.
    std::string debug_output() const;
    void echo_debug_output(bool echo);

    void set_version(ULONG major, ULONG minor, ULONG build);
    // The processor's vendor identification (CPUID leaf 0): twelve characters, "GenuineIntel"
    // unless a test names another ("AuthenticAMD").
    void set_cpu_vendor(const char (&vendor)[13]);
    // System time now, in 100 ns units since 1601; the clock runs on from there.
    void set_system_time(LONGLONG system_time);
    // Local time = system time - bias (100 ns units), as the time-zone bias is kept.
    void set_time_zone_bias(LONGLONG bias);
    // How much of its own processor time a thread may use without waiting, and how many
    // kernel routines it may enter, before it is a livelock (30 s and 20 million).
    void set_livelock_limit(std::chrono::milliseconds limit);
    void set_livelock_calls(uint64_t calls);
    // Virtual nanoseconds since the kernel started.
    uint64_t now() const;
    // Every thread and what it waits on, for diagnostics.
    std::string describe_threads() const;
    // System threads (PsCreateSystemThread) that have not ended yet.
    size_t system_threads() const;

    // Primitives for the rest of ntsim and for tests:
    // runs isr on the interrupt CPU at `irql` (after what is queued there);
    void queue_interrupt(KIRQL irql, std::function<void()> isr);
    // runs fn at PASSIVE_LEVEL on a worker thread;
    void queue_work(std::function<void()> fn);
    // starts a simulated PASSIVE_LEVEL thread that must end before the test does.
    PKTHREAD start_thread(const std::string& name, std::function<void()> fn);

    Core& core() { return *core_; }

private:
    Core* core_;
};

} // namespace ntsim
