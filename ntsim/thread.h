// A simulated thread: one real OS thread that runs driver, kernel or device-model
// code under the dispatcher's rules (see core.h). Its state is guarded by the
// dispatcher lock.
#pragma once

#include <atomic>
#include <csetjmp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <nt/host/types.h>
#include <nt/host/ke.h>

namespace ntsim {
class Core;
class Thread;
}

// The thread object drivers see (PKTHREAD/PETHREAD): waitable, signalled when the thread ends.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    ntsim::Thread* Sim;
};
struct _ETHREAD {
    _KTHREAD Tcb;
};

namespace ntsim {

constexpr uint64_t kNoDeadline = UINT64_MAX;

// A binary semaphore on a private futex for the one host thread that owns it:
// release() lets its acquire() pass, waking it only when it sleeps. acquire() yields
// the host processor once before it sleeps.
class HandOver {
public:
    void acquire();
    void release();

private:
    static constexpr int kYields = 1;
    std::atomic<int> released_{0};
};

class Thread {
public:
    enum class State { Running, Blocked, Terminated };
    enum class Kind { Test, System, Dpc, Interrupt, Worker, Events, Helper };

    Thread(Core& core, std::string name, Kind kind, KIRQL base_irql, uint32_t id);

    Core& core;  // the kernel this thread belongs to
    _ETHREAD object{};
    std::string name;
    Kind kind;
    uint32_t id;
    KIRQL irql;
    KIRQL base_irql;  // the level the thread's code starts and must end at
    KPRIORITY priority = 8;

    // Dispatcher state.
    State state = State::Running;
    bool idle = false;  // a service thread waiting for work
    // The host thread of a service thread sleeps in its idle wait, at the top of its
    // loop, so another host thread may run the service's work in its stead (device events).
    bool idle_wait = false;
    // Released once when the dispatcher hands this thread the processor (Core::dispatch);
    // the host thread sleeps on it while it is blocked or waits its turn.
    HandOver dispatched;
    // The host thread's own processor-time clock, and its reading when the watchdog
    // first saw the thread's current run (plus the host work done since): what it ran
    // without waiting. Reading another thread's clock is a system call, so a wake does
    // not read it: it counts the run (`readied`), and the watchdog takes the reading at
    // its next look (`watched` then equals `readied`).
    clockid_t cpu_clock{};
    std::atomic<bool> cpu_clock_known{false}; // set by the host thread once it runs
    uint64_t cpu_when_ready_ns = 0;
    uint64_t readied = 0;
    uint64_t watched = 0;
    bool livelock_reported = false;
    // Host work in progress (HostWork): what it is, and the processor time at its start.
    const char* host_work = nullptr;
    uint64_t host_work_cpu_ns = 0;

    // The wait in progress: dispatcher objects (blocks), a deadline, and a line for reports.
    PKWAIT_BLOCK wait_blocks = nullptr;
    ULONG wait_count = 0;
    uint64_t deadline = kNoDeadline;
    uint64_t deadline_seq = 0;
    NTSTATUS wait_status = STATUS_SUCCESS;
    std::string waiting_for;
    KWAIT_BLOCK own_blocks[THREAD_WAIT_OBJECTS]{};

    std::vector<PKSPIN_LOCK> held_locks;
    std::vector<PKMUTEX> owned_mutexes;
    const char* last_call = "";
    std::atomic<uint64_t> calls{0};  // kernel routines entered, for livelock reports
    uint64_t calls_when_ready = 0;

    // Processor time this host thread has used, in ns (0 before its clock is known).
    uint64_t cpu_ns() const;

    std::jmp_buf exit_jump{};  // PsTerminateSystemThread returns here
    std::thread os;

    PKTHREAD kthread() { return &object.Tcb; }
    static Thread* of(PKTHREAD t) { return t->Sim; }
};

// The simulated thread running on this OS thread, or nullptr.
Thread* current_thread();
void set_current_thread(Thread* t);

const char* irql_name(KIRQL irql);

// The host processor the calling host thread runs on (-1 when unknown), and binding the
// calling host thread to one (nothing when unknown or refused).
int current_host_cpu();
void pin_to_host_cpu(int cpu);

} // namespace ntsim
