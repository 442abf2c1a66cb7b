// The simulated kernel's core: the dispatcher lock, the virtual clock, simulated
// threads and everything that can make one runnable (dispatcher objects, timers,
// DPCs, interrupts, work items, device events).
//
// Rules (ntsim/README.md explains them):
// - One lock (`lock`) guards every waitable object, the clock and thread states.
// - A simulated thread counts as running from the moment something makes it
//   runnable (decided under the lock) until it blocks again.
// - Exactly one runnable thread holds the processor at a time; the others wait their
//   turn in order of becoming runnable, and a thread that blocks or ends hands the
//   processor straight to the next one (one wake of that host thread, no broadcast).
// - The clock moves only when no simulated thread runs: it jumps to the earliest
//   deadline (timed wait, stall, timer, device event) and wakes what is due.
// - Nothing running and nothing scheduled while the test body lives: deadlock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <hwsim/sched.h>
#include <nt/host/types.h>
#include <nt/host/ke.h>
#include <nt/host/rtl.h>

#include "debug_log.h"
#include "objects.h"
#include "pool.h"
#include "thread.h"
#include "verifier.h"
#include "version.h"

namespace ntsim {

class Core;

// hwsim's clock, implemented on the kernel's virtual time.
class VirtualScheduler final : public hwsim::Scheduler {
public:
    explicit VirtualScheduler(Core& core) : core_(core) {}
    hwsim::Nanoseconds now() const override;
    EventId schedule_at(hwsim::Nanoseconds when, std::function<void()> fn) override;
    void cancel(EventId id) override;

private:
    Core& core_;
};

class Core {
public:
    using Lock = std::unique_lock<std::mutex>;

    Core();
    ~Core();

    // Runs body as the PASSIVE_LEVEL thread "test" and returns once it has ended
    // and every simulated thread is blocked (or the system is wrecked). Then checks
    // that nothing leaked. True when the verifier saw no unexpected failure.
    bool run(std::function<void()> body);

    Verifier verifier;
    Pool pool{verifier};
    ObjectTable objects{verifier};
    DebugLog debug;
    Version version;
    char cpu_vendor[12] = {'G', 'e', 'n', 'u', 'i', 'n', 'e', 'I', 'n', 't', 'e', 'l'}; // CPUID leaf 0
    VirtualScheduler scheduler{*this};

    std::mutex lock;
    std::mt19937_64 random{20240101};  // guarded by lock

    // --- clock (guarded by lock) ---
    std::atomic<uint64_t> now{0};            // virtual nanoseconds since start; written under lock
    LONGLONG boot_system_time = 133485408000000000LL;  // 2024-01-01 00:00 UTC
    LONGLONG time_zone_bias = 0;             // local = system - bias (100 ns units)
    uint64_t deadline_from(const LARGE_INTEGER& due) const;  // relative (<0) or absolute system time
    LONGLONG system_time() const { return boot_system_time + static_cast<LONGLONG>(now / 100); }

    // --- threads ---
    // Creates a simulated thread that starts running fn at once (counted as running). Lock held.
    Thread* start_thread(std::string name, Thread::Kind kind, KIRQL base_irql, std::function<void()> fn);
    // Blocks the current thread until something readies it; with a deadline it is
    // readied with STATUS_TIMEOUT then. Caller sets t->waiting_for first.
    void block(Lock& lk, Thread* t, uint64_t deadline = kNoDeadline);
    // Makes t runnable: it joins the end of the run queue (lock held).
    void ready(Thread* t);
    // Ends the current thread's wait: unlinks its wait blocks and readies it.
    void finish_wait(Thread* t, NTSTATUS status);
    // Checks that a thread returning to its base leaves IRQL and locks as it found them.
    void check_thread_exit(Thread* t, const char* what);

    // --- dispatcher objects (lock held) ---
    bool signaled_for(DISPATCHER_HEADER* h, Thread* t) const;
    void consume(DISPATCHER_HEADER* h, Thread* t);
    void satisfy_waiters(DISPATCHER_HEADER* h);
    NTSTATUS wait(Lock& lk, Thread* t, ULONG count, PVOID objects[], WAIT_TYPE type, uint64_t deadline,
                  PKWAIT_BLOCK blocks, const char* call);

    // --- spin locks (lock held) ---
    void spin_acquire(Lock& lk, Thread* t, PKSPIN_LOCK spin, const char* call);
    void spin_release(Thread* t, PKSPIN_LOCK spin, const char* call);

    // --- timers (lock held) ---
    void timer_insert(PKTIMER timer, uint64_t due);
    bool timer_remove(PKTIMER timer);

    // --- DPCs (lock held) ---
    bool dpc_insert(PKDPC dpc, PVOID arg1, PVOID arg2);
    bool dpc_remove(PKDPC dpc);
    void dpc_flush(Lock& lk, Thread* t);

    // --- primitives for the rest of ntsim (take the lock themselves) ---
    // Runs fn on the interrupt CPU at `irql`, after what is already queued there.
    void queue_interrupt(KIRQL irql, std::function<void()> fn);
    // Blocks the calling simulated thread until the interrupt CPU has run everything
    // queued there, so no service routine of a disconnected interrupt is still running.
    void flush_interrupts(Thread* t);
    // Runs fn at PASSIVE_LEVEL on a worker thread.
    void queue_work(std::function<void()> fn);

    // --- device events (lock held) ---
    uint64_t event_schedule(uint64_t when, std::function<void()> fn);
    void event_cancel(uint64_t id);

    // Readies a service thread that is idle.
    void wake_service(Thread* s);
    // Stops the watchdog; a wrecked kernel (deadlock, livelock, a thread that never
    // ended) must then be leaked, since its threads stay parked on its lock.
    void stop_watchdog();
    bool must_leak() const { return leak_; }
    // A wrecked run stops: nothing is made runnable again, and each thread still running
    // parks for good when it waits, between two items of service work (DPCs, interrupts,
    // device events, work items) or at a stop point, so run() can return with no simulated
    // thread left to touch what its caller frees.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void park_stopped(Thread* t);  // the calling thread, no lock held

    // Verifier failure from the current thread.
    void fail(const std::string& call, const std::string& message) { verifier.fail(call, message); }
    // A thread that runs without waiting for this much of its own processor time, or
    // enters this many kernel routines, is a livelock. Neither depends on how loaded the
    // host is, and the count not even on how fast it is: a polling loop is caught at the
    // same call whatever the host; a loop that never calls the kernel by its time.
    std::chrono::milliseconds livelock_limit{30000};
    uint64_t livelock_calls = 20'000'000;
    // Host work of a running thread (HostWork): the watchdog does not count its time.
    void begin_host_work(Thread* t, const char* what);
    void end_host_work(Thread* t);

    // A description of every thread and what it waits on (lock held).
    std::string describe_threads() const;
    size_t system_threads() const; // not yet terminated; lock held

private:
    void advance(Lock& lk);
    // Gives the processor to the first thread of the run queue when no thread holds it,
    // and returns that thread, whose `dispatched` the caller then releases; else nullptr.
    Thread* dispatch();
    // The current thread gives up the processor: the clock advances when nothing else
    // is runnable; returns the next thread to run as dispatch() does.
    Thread* release_processor(Lock& lk);
    // Called by a thread about to sleep with `next`, the thread it hands the processor
    // to: when that is the idle device-event thread, runs its due events on the calling
    // host thread and returns the thread to hand the processor to after them.
    Thread* run_device_events(Lock& lk, Thread* next);
    // Wakes run() and stop_services(), which wait for every thread to block once the
    // body has ended or the services stop: only then can what they wait for be true.
    void notify_if_settled();
    bool expire_due();
    void wreck(const std::string& call, const std::string& why);
    void park(Lock& lk, Thread* t);
    // A thread that runs on without a kernel call after the run stopped cannot be
    // parked; the process ends rather than free the machine under it.
    [[noreturn]] void unstoppable(const Thread& t, std::chrono::milliseconds ran) const;
    void release_check(const char* call, uintptr_t begin, uintptr_t end);
    void watchdog_loop();
    std::string livelock_report(const Thread& t, std::chrono::milliseconds ran) const;
    void thread_main(Thread* t, std::function<void()> fn);
    void service_loop(Thread* self, const std::function<bool(Lock&)>& step);
    bool dpc_step(Lock& lk, Thread* self);
    bool interrupt_step(Lock& lk, Thread* self);
    bool event_step(Lock& lk);
    bool work_step(Lock& lk, Thread* self);
    void start_worker();
    void start_services();
    void stop_services(Lock& lk);
    void end_of_test_checks(Lock& lk);
    std::string describe_wait(const Thread* t) const;

    int running_ = 0;
    bool started_ = false;
    bool body_done_ = false;
    bool wrecked_ = false;
    std::atomic<bool> stopped_{false};  // set with wrecked_, read without the lock by enter()
    bool shutdown_ = false;
    bool leak_ = false;
    bool watchdog_stop_ = false;
    std::condition_variable run_cv_;
    Thread* on_processor_ = nullptr;   // the one simulated thread that may run
    bool advancing_ = false;           // the clock advances: what it readies only queues
    bool events_hosted_ = false;       // device events run on another thread's host thread
    // Every simulated host thread runs on this host processor (the one the kernel was
    // made on): a hand-over between them is then a switch on one processor, not a wake
    // of another, idle one.
    const int host_cpu_ = current_host_cpu();
    std::deque<Thread*> run_queue_;    // runnable, waiting for the processor, in order
    std::vector<std::unique_ptr<Thread>> threads_;
    uint32_t next_thread_id_ = 1;
    Thread* test_thread_ = nullptr;

    uint64_t seq_ = 0;
    std::set<std::pair<uint64_t, uint64_t>> deadlines_;   // (deadline, seq) of blocked threads
    std::map<uint64_t, Thread*> deadline_threads_;        // seq -> thread
    std::map<std::pair<uint64_t, uint64_t>, PKTIMER> timers_;  // (due, seq) -> timer
    std::map<PKTIMER, std::pair<uint64_t, uint64_t>> timer_keys_;
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events_;  // (when, id)
    std::map<uint64_t, uint64_t> event_times_;
    std::map<PKSPIN_LOCK, std::deque<Thread*>> spin_waiters_;
    std::map<PVOID, int> waited_objects_;

    // Service threads: the DPC CPU, the interrupt CPU, the device-event thread, workers.
    std::deque<PKDPC> dpcs_;
    bool dpc_busy_ = false;
    std::vector<Thread*> dpc_flushers_;
    Thread* dpc_cpu_ = nullptr;
    std::deque<std::pair<KIRQL, std::function<void()>>> interrupts_;
    bool interrupt_busy_ = false;
    std::vector<Thread*> interrupt_flushers_;
    Thread* interrupt_cpu_ = nullptr;
    Thread* event_thread_ = nullptr;
    std::deque<std::function<void()>> work_;
    std::vector<Thread*> idle_workers_;
    unsigned workers_ = 0;

    std::thread watchdog_;
    std::condition_variable watchdog_cv_;
};

// The kernel the calling code runs in; aborts with a message when there is none.
Core& core();
Core* core_or_null();
void set_core(Core* c);

// Entry of a kernel routine: the current kernel and thread, recording the call
// for reports. The thread is nullptr for code outside the simulation.
struct Call {
    Core& k;
    Thread* t;
    const char* name;
    KIRQL irql() const { return t ? t->irql : PASSIVE_LEVEL; }
    void fail(const std::string& message) const { k.fail(name, message); }
};
Call enter(const char* name);
// A stop point: the start of a routine drivers call in their loops (register and port
// access, clock queries), where the calling thread holds no lock of ntsim's own. In a
// stopped run the thread parks here for good, so it reaches no register after the
// machine behind them is freed.
void stop_point();
std::string hex(const void* p);

} // namespace ntsim
