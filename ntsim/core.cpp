/*
 * Shares one simulated processor among many host threads and moves a virtual clock from one due
 * time to the next. A thread made runnable joins a queue, dispatch() picks from its front, and the
 * caller then releases the picked thread's `dispatched`, on which its host thread sleeps. A thread
 * that waits or ends gives the processor up, and if that leaves none running, its own host thread
 * advances the clock and expires what is due before it sleeps or exits. A watchdog on a separate
 * host thread looks for threads that run too long. A deadlock or livelock wrecks the run: running
 * threads park for good, so that run() can still return.
 */
#include "core.h"

#include "io_internal.h"
#include "io_state.h"
#include "io_user.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ntsim {

namespace {
// Serves host threads that are not simulated threads, such as the one that calls run(); a
// simulated thread carries its own core.
Core* g_core = nullptr;
}

Core* core_or_null()
{
    Thread* t = current_thread();
    return t ? &t->core : g_core;
}

Core& core()
{
    Core* c = core_or_null();
    if (c == nullptr) {
        std::fprintf(stderr, "ntsim: a kernel routine was called with no simulated kernel\n");
        std::abort();
    }
    return *c;
}

void set_core(Core* c) { g_core = c; }

Call enter(const char* name)
{
    Core& k = core();
    Thread* t = current_thread();
    if (t) {
        t->last_call = name;
        // The watchdog reads this counter from another host thread. Just the number matters, so
        // relaxed order is enough.
        t->calls.fetch_add(1, std::memory_order_relaxed);
    }
    return Call{k, t, name};
}

std::string hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

Core::Core()
{
    pool.set_release_check([this](const char* call, uintptr_t begin, uintptr_t end) { release_check(call, begin, end); });
    start_services();
    // Started in the body rather than as a member initializer: watchdog_loop uses watchdog_cv_,
    // which is declared after watchdog_ and would not be constructed yet.
    watchdog_ = std::thread(&Core::watchdog_loop, this);
}

Core::~Core()
{
    // A run that was not wrecked has already stopped the services and set shutdown_. This branch
    // serves a kernel on which run() was never called.
    if (!shutdown_) {
        Lock lk(lock);
        stop_services(lk);
    }
    stop_watchdog();
    io::kernel_ends(this);  // the I/O manager drops what it kept for this kernel
}

uint64_t Core::deadline_from(const LARGE_INTEGER& due) const
{
    const uint64_t base = now;
    uint64_t delta;
    // Relative times are negative and count 100 ns ticks: -10000 gives 10000 ticks, so 1000000 ns
    // (1 ms) after now.
    if (due.QuadPart < 0) {
        // INT64_MIN has no positive counterpart, so negating it would overflow; INT64_MAX, one
        // tick less, stands in.
        const uint64_t ticks = due.QuadPart == INT64_MIN ? uint64_t(INT64_MAX) : uint64_t(-due.QuadPart);
        // The limit is compared before multiplying, since the product could wrap. Too long a wait
        // saturates, so that base + delta is exactly UINT64_MAX.
        delta = ticks > (UINT64_MAX - base) / 100 ? UINT64_MAX - base : ticks * 100;
    } else {
        // system_time() drops the part of now below one tick, so the result may lie up to 99 ns
        // after the exact instant but not before it. With now at 250, a due time 3 ticks after
        // boot is 1 tick ahead and gives 350, not 300.
        const LONGLONG st = system_time();
        if (due.QuadPart <= st)
            return base;
        const uint64_t ticks = uint64_t(due.QuadPart - st);
        delta = ticks > (UINT64_MAX - base) / 100 ? UINT64_MAX - base : ticks * 100;
    }
    return base + delta;
}

// --- threads -----------------------------------------------------------------

Thread* Core::start_thread(std::string name, Thread::Kind kind, KIRQL base_irql, std::function<void()> fn)
{
    // threads_ owns the Thread through a unique_ptr, so the Thread* kept in queues and maps stays
    // valid when the vector grows.
    threads_.push_back(std::make_unique<Thread>(*this, std::move(name), kind, base_irql, next_thread_id_++));
    Thread* t = threads_.back().get();
    running_++;
    t->cpu_when_ready_ns = 0; // a new host thread's clock starts at nothing
    t->calls_when_ready = t->calls;
    t->os = std::thread(&Core::thread_main, this, t, std::move(fn));
    run_queue_.push_back(t);
    // The new host thread may not have reached its acquire yet; the semaphore keeps the release
    // until it does. When another thread has the processor, dispatch() returns nullptr and the new
    // one just waits its turn.
    if (Thread* next = dispatch())
        next->dispatched.release();
    return t;
}

void Core::thread_main(Thread* t, std::function<void()> fn)
{
    set_current_thread(t);
    // Gives the watchdog a clock to read this thread's processor time from outside. The release
    // store makes cpu_clock visible before the flag that announces it.
    if (pthread_getcpuclockid(pthread_self(), &t->cpu_clock) == 0)
        t->cpu_clock_known.store(true, std::memory_order_release);
    pin_to_host_cpu(host_cpu_);
    t->dispatched.acquire();
    // The first pass returns 0 and runs fn. A longjmp to exit_jump comes back here with a nonzero
    // value, so a thread ended from deep inside fn goes through the same clean-up below.
    if (setjmp(t->exit_jump) == 0)
        fn();
    Lock lk(lock);
    if (!t->owned_mutexes.empty())
        fail("thread exit", "thread \"" + t->name + "\" ended owning " + std::to_string(t->owned_mutexes.size()) +
                                " mutex(es)");
    if (objects.contains(t->kthread()))
        objects.dereference("thread exit", t->kthread());  // the reference a thread holds on itself
    t->state = Thread::State::Terminated;
    t->object.Tcb.Header.SignalState = 1;
    // Threads waiting for this one to end are readied while it still holds the processor, so they
    // queue and count in running_. Otherwise release_processor could find nothing running and
    // advance the clock past them.
    satisfy_waiters(&t->object.Tcb.Header);
    // Must precede release_processor: body_done_ keeps advance() from moving the clock or
    // reporting a deadlock once the test is over, and lets notify_if_settled wake run().
    if (t == test_thread_)
        body_done_ = true;
    running_--;
    Thread* next = run_device_events(lk, release_processor(lk));
    lk.unlock();
    if (next != nullptr)
        next->dispatched.release();
}

void Core::notify_if_settled()
{
    if (running_ == 0 && (body_done_ || shutdown_ || wrecked_))
        run_cv_.notify_all();
}

void Core::ready(Thread* t)
{
    if (wrecked_)
        return;  // a stopped run makes nothing runnable: the thread stays where it waits
    t->state = Thread::State::Running;
    // A new value marks a new run of the thread. The watchdog sees that it differs from `watched`
    // and takes a fresh processor-time baseline; the call count restarts here.
    t->readied++;
    t->calls_when_ready = t->calls;
    running_++;
    run_queue_.push_back(t);
    if (Thread* next = dispatch())
        next->dispatched.release();
}

Thread* Core::dispatch()
{
    // If ready() could dispatch during an advance, it would release the thread itself and
    // release_processor would then return nullptr, so run_device_events would never get the chance
    // to take over the event thread's turn.
    if (on_processor_ != nullptr || advancing_ || run_queue_.empty())
        return nullptr;
    on_processor_ = run_queue_.front();
    run_queue_.pop_front();
    return on_processor_;
}

Thread* Core::release_processor(Lock& lk)
{
    // The caller must already have taken itself out of running_. That count covers queued threads
    // as well as the one on the processor, so 0 means the run queue is empty too.
    on_processor_ = nullptr;
    if (running_ == 0) {
        notify_if_settled();
        // What the clock's advance makes runnable joins the run queue in order; the first
        // of it is the next to run, as below.
        advancing_ = true;
        advance(lk);
        advancing_ = false;
    }
    return dispatch();
}

Thread* Core::run_device_events(Lock& lk, Thread* next)
{
    Thread* const host = current_thread();
    Thread* const e = event_thread_;
    // Loops because release_processor at the end may advance the clock to the next device event
    // and return the event thread again. A series of events thus runs without one switch between
    // host threads.
    while (next == e && host != e && e->idle_wait && !shutdown_ && !wrecked_) {
        // The device-event thread, idle, has the processor: its events run here, on this
        // host thread, which is about to sleep anyway, rather than wake that one. The
        // order is the same: the event thread runs what is due and then waits as idle,
        // handing the processor to the next runnable thread. The watchdog times the run
        // on this host thread's processor clock.
        const clockid_t own_clock = e->cpu_clock;
        e->cpu_clock = host->cpu_clock;
        // Makes block() abort if an event tries to wait while it borrows this host thread.
        events_hosted_ = true;
        set_current_thread(e);
        e->waiting_for.clear();
        {
            // The events see the event thread's own host context: no driver's call and no
            // user process in progress.
            io::DriverScope no_driver(nullptr, false);
            io::ProcessScope no_process(nullptr);
            while (!shutdown_ && !wrecked_ && event_step(lk)) {
            }
        }
        set_current_thread(host);
        events_hosted_ = false;
        e->cpu_clock = own_clock;
        if (shutdown_ || wrecked_)
            return e;  // the event thread's own host thread stops or parks
        // All of this must be in place before release_processor: the clock advances only with
        // running_ at 0, and when it reaches the next event, wake_service readies the event thread
        // only if `idle` is true.
        e->idle = true;
        e->waiting_for = "idle";
        e->state = Thread::State::Blocked;
        running_--;
        next = release_processor(lk);
    }
    return next;
}

void Core::wake_service(Thread* s)
{
    if (s != nullptr && s->idle) {
        // Cleared at once, so a second wake before the thread runs does not put it in the run
        // queue twice.
        s->idle = false;
        ready(s);
    }
}

void Core::block(Lock& lk, Thread* t, uint64_t deadline)
{
    t->state = Thread::State::Blocked;
    if (deadline != kNoDeadline) {
        t->deadline = deadline;
        // The sequence number makes the key unique and orders equal deadlines by who blocked
        // first: of two threads due at 5000 with numbers 7 and 8, number 7 times out first.
        t->deadline_seq = ++seq_;
        deadlines_.insert({deadline, t->deadline_seq});
        deadline_threads_[t->deadline_seq] = t;
    }
    // The event thread's own host thread already sleeps on this same `dispatched`. Waiting here
    // would put two host threads on one semaphore and leave the borrowed one stuck in the middle
    // of its own wait.
    if (t == event_thread_ && events_hosted_) {
        std::fprintf(stderr, "ntsim: a device event waited (\"%s\"); device events must not wait\n", t->last_call);
        std::abort();
    }
    running_--;
    Thread* next = run_device_events(lk, release_processor(lk));
    // The next thread is woken once the lock is free, so that it does not wake only to
    // wait for it. This one sleeps until the dispatcher hands it the processor again (at
    // once when the clock's advance above made it the next to run).
    lk.unlock();
    if (next != nullptr)
        next->dispatched.release();
    t->dispatched.acquire();
    lk.lock();
    t->waiting_for.clear();
}

void Core::finish_wait(Thread* t, NTSTATUS status)
{
    for (ULONG i = 0; i < t->wait_count; i++) {
        KWAIT_BLOCK& wb = t->wait_blocks[i];
        RemoveEntryList(&wb.WaitListEntry);
        // waited_objects_ counts wait blocks per object: with two threads waiting on one event it
        // holds 2, and the entry goes with the last. release_check may have erased the entry
        // already, hence the lookup.
        auto it = waited_objects_.find(wb.Object);
        if (it != waited_objects_.end() && --it->second == 0)
            waited_objects_.erase(it);
    }
    t->wait_blocks = nullptr;
    t->wait_count = 0;
    // Reached after a timeout and after a satisfied wait alike. A deadline left behind here would
    // later end some other wait of this thread.
    if (t->deadline != kNoDeadline) {
        deadlines_.erase({t->deadline, t->deadline_seq});
        deadline_threads_.erase(t->deadline_seq);
        t->deadline = kNoDeadline;
    }
    t->wait_status = status;
    ready(t);
}

void Core::check_thread_exit(Thread* t, const char* what)
{
    // Call without the lock, which is taken below and is not recursive. After each report the
    // state is put right, so the run can go on and other threads do not hang on a lock nobody will
    // release.
    if (t->irql != t->base_irql) {
        fail(what, std::string("returned at IRQL ") + std::to_string(t->irql) + ", it was entered at " +
                       std::to_string(t->base_irql));
        t->irql = t->base_irql;
    }
    if (!t->held_locks.empty()) {
        Lock lk(lock);
        fail(what, "returned holding " + std::to_string(t->held_locks.size()) + " spin lock(s), first " +
                       hex(t->held_locks.front()));
        while (!t->held_locks.empty())
            spin_release(t, t->held_locks.back(), what);
    }
}

// --- the clock ---------------------------------------------------------------

void Core::advance(Lock& lk)
{
    (void)lk;
    // Repeats until something is runnable, as an expired timer with no waiter and no DPC readies
    // nobody. Before run() sets started_, idle service threads are no deadlock and the clock
    // stands still.
    while (running_ == 0 && started_ && !body_done_ && !wrecked_) {
        // The earliest of the three sources wins: with a deadline at 5000, a timer at 3000 and an
        // event at 9000, the clock jumps to 3000. A due time saturated to UINT64_MAX counts as
        // nothing scheduled.
        uint64_t next = UINT64_MAX;
        if (!deadlines_.empty())
            next = std::min(next, deadlines_.begin()->first);
        if (!timers_.empty())
            next = std::min(next, timers_.begin()->first.first);
        if (!events_.empty())
            next = std::min(next, events_.begin()->first.first);
        if (next == UINT64_MAX) {
            wreck("deadlock", "nothing is running and nothing is scheduled; threads:\n" + describe_threads());
            return;
        }
        // A timer or event may have been set for a moment already past; it expires now, and the
        // clock does not go back.
        if (next > now)
            now = next;
        expire_due();
    }
}

bool Core::expire_due()
{
    bool woke = false;
    // finish_wait erases the entry at the front, which is what moves this loop on.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Thread* t = deadline_threads_.at(deadlines_.begin()->second);
        finish_wait(t, STATUS_TIMEOUT);
        woke = true;
    }
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        const uint64_t due = timers_.begin()->first.first;
        PKTIMER timer = timers_.begin()->second;
        // Taken off the list before anyone is told, so the timer is no longer set when its waiters
        // are satisfied and its key is free for the periodic re-insert below.
        timer_remove(timer);
        timer->Header.SignalState = 1;
        satisfy_waiters(&timer->Header);
        if (timer->Dpc != nullptr) {
            // The DPC gets the system time as two 32-bit halves, low then high, which fit its
            // pointer-sized arguments on a 32-bit build too.
            const ULARGE_INTEGER st{.QuadPart = static_cast<ULONGLONG>(system_time())};
            dpc_insert(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(st.LowPart)),
                       reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(st.HighPart)));
        }
        // Counts from the due time rather than from now, so a periodic timer does not drift: due
        // at 5 ms with a period of 10, it is next due at 15 ms even if handled late. Periods
        // already missed expire one by one in this same loop.
        if (timer->Period > 0)
            timer_insert(timer, due + static_cast<uint64_t>(timer->Period) * 1000000u);
        woke = true;
    }
    if (!events_.empty() && events_.begin()->first.first <= now)
        wake_service(event_thread_);
    return woke;
}

void Core::wreck(const std::string& call, const std::string& why)
{
    fail(call, why);
    // When advance() calls this, nothing runs and run() is woken at once. When the watchdog does,
    // run() goes on waiting until the last running thread has blocked or parked.
    wrecked_ = true;
    stopped_.store(true, std::memory_order_release);
    leak_ = true;
    // Each thread still running gets a fresh livelock limit to reach its next kernel call.
    for (const auto& t : threads_) {
        if (t->state != Thread::State::Running)
            continue;
        t->cpu_when_ready_ns = t->cpu_ns();
        t->calls_when_ready = t->calls;
        t->livelock_reported = false;
    }
    notify_if_settled();
}

void Core::park(Lock& lk, Thread* t)
{
    t->state = Thread::State::Blocked;
    t->waiting_for = "stopped with the run";
    running_--;
    // The processor goes to the next thread still to reach its own park; nothing
    // hands it back to this one (a stopped run readies no thread).
    Thread* next = release_processor(lk);
    // Unlocked by hand because this function never returns, so the destructor of lk would never
    // free the lock for the others.
    lk.unlock();
    if (next != nullptr)
        next->dispatched.release();
    for (;;)
        t->dispatched.acquire();
}

void Core::park_stopped(Thread* t)
{
    Lock lk(lock);
    park(lk, t);
}

void stop_point()
{
    Thread* t = current_thread();
    // The flag is atomic, so an ordinary run passes here without taking the lock.
    if (t != nullptr && t->core.stopped())
        t->core.park_stopped(t);
}

// --- reports -----------------------------------------------------------------

std::string Core::describe_wait(const Thread* t) const
{
    switch (t->state) {
    case Thread::State::Running:
        if (t->host_work != nullptr)
            return std::string("running host work (") + t->host_work + ")";
        return std::string("running (last kernel call ") + t->last_call + ")";
    case Thread::State::Terminated:
        return "terminated";
    case Thread::State::Blocked:
        break;
    }
    std::string s = t->waiting_for.empty() ? std::string("blocked") : t->waiting_for;
    if (t->deadline != kNoDeadline)
        s += " (until " + std::to_string(t->deadline) + " ns)";
    return s;
}

std::string Core::describe_threads() const
{
    std::string s;
    for (const auto& t : threads_) {
        if (t->state == Thread::State::Terminated)
            continue;
        s += "  \"" + t->name + "\" at " + irql_name(t->irql) + ": " + describe_wait(t.get()) + "\n";
    }
    s += "  virtual time " + std::to_string(now) + " ns";
    return s;
}

size_t Core::system_threads() const
{
    size_t n = 0;
    for (const auto& t : threads_)
        n += t->kind == Thread::Kind::System && t->state != Thread::State::Terminated;
    return n;
}

void Core::release_check(const char* call, uintptr_t begin, uintptr_t end)
{
    // The pool must call this without the core lock. Each stale entry is reported and then taken
    // out, except held spin locks, so that the clock or a DPC does not reach into freed memory
    // later.
    Lock lk(lock);
    auto inside = [&](const void* p) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // The end is exclusive: for a block from 0x1000 to 0x1040, address 0x1040 belongs to
        // whatever follows it.
        return a >= begin && a < end;
    };
    for (auto it = timer_keys_.begin(); it != timer_keys_.end();) {
        // The iterator moves on first, because timer_remove below takes the current entry out of
        // this map.
        PKTIMER timer = (it++)->first;
        if (inside(timer)) {
            fail(call, "freed pool holds the timer " + hex(timer) + ", still set");
            timer_remove(timer);
        }
    }
    for (auto it = dpcs_.begin(); it != dpcs_.end();) {
        if (inside(*it)) {
            fail(call, "freed pool holds the DPC " + hex(*it) + ", still queued");
            it = dpcs_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = waited_objects_.begin(); it != waited_objects_.end();) {
        if (!inside(it->first)) {
            ++it;
            continue;
        }
        fail(call, "freed pool holds the object " + hex(it->first) + ", which a thread waits on");
        // Detach the waiters' blocks so that ending their waits later touches no freed memory.
        auto* h = static_cast<DISPATCHER_HEADER*>(it->first);
        while (!IsListEmpty(&h->WaitListHead)) {
            PLIST_ENTRY e = RemoveHeadList(&h->WaitListHead);
            // An entry linked to itself can be unlinked again harmlessly: RemoveEntryList in
            // finish_wait then writes to the entry alone.
            e->Flink = e->Blink = e;
        }
        it = waited_objects_.erase(it);
    }
    for (const auto& t : threads_)
        for (PKSPIN_LOCK spin : t->held_locks)
            if (inside(spin))
                fail(call, "freed pool holds the spin lock " + hex(spin) + ", held by \"" + t->name + "\"");
}

// --- run ---------------------------------------------------------------------

bool Core::run(std::function<void()> body)
{
    // Held from before the thread starts, so test_thread_ is assigned by the time thread_main,
    // which needs the lock, compares itself with it.
    Lock lk(lock);
    started_ = true;
    test_thread_ = start_thread("test", Thread::Kind::Test, PASSIVE_LEVEL, [this, body = std::move(body)] {
        body();
        check_thread_exit(current_thread(), "test body");
    });
    // After a wreck too, every thread must have blocked or parked before the caller may
    // free the machine, the cards and the driver's images the threads use.
    run_cv_.wait(lk, [this] { return running_ == 0 && (wrecked_ || body_done_); });
    if (!wrecked_)
        end_of_test_checks(lk);
    if (!wrecked_)
        stop_services(lk);
    // Stopping the watchdog takes the lock and joins a thread that needs it to wake, so holding it
    // here would hang.
    lk.unlock();
    stop_watchdog();
    // A failure that was expected but did not happen makes the run fail as well.
    return verifier.unexpected().empty() && verifier.unmet_expectations().empty();
}

void Core::end_of_test_checks(Lock& lk)
{
    // Must come before stop_services, while threads left over by the test are still as the test
    // left them.
    for (const auto& t : threads_)
        if ((t->kind == Thread::Kind::System || t->kind == Thread::Kind::Helper) && t->state != Thread::State::Terminated)
            fail("end of test", "thread \"" + t->name + "\" has not terminated: " + describe_wait(t.get()));
    for (const auto& [key, timer] : timers_)
        if (timer->Period > 0)
            fail("end of test", "periodic timer " + hex(timer) + " is still set");
    // Dropping the lock is possible because no simulated thread runs any more, and with body_done_
    // set the clock readies none.
    lk.unlock();
    pool.report_leaks("at the end of the test");
    objects.report_leaks("at the end of the test");
    lk.lock();
}

void Core::stop_services(Lock& lk)
{
    shutdown_ = true;
    // With nothing running, the first thread woken gets the processor at once; the others queue
    // and follow as each one ends.
    wake_service(dpc_cpu_);
    wake_service(interrupt_cpu_);
    wake_service(event_thread_);
    for (Thread* w : idle_workers_)
        wake_service(w);
    idle_workers_.clear();
    run_cv_.wait(lk, [this] { return running_ == 0; });
    // A thread still blocked will never end, so it cannot be joined and the kernel it refers to
    // must outlive it.
    for (const auto& t : threads_)
        if (t->state != Thread::State::Terminated)
            leak_ = true;
    lk.unlock();
    for (const auto& t : threads_)
        if (t->state == Thread::State::Terminated && t->os.joinable())
            t->os.join();
    lk.lock();
}

// --- watchdog ----------------------------------------------------------------

void Core::watchdog_loop()
{
    Lock lk(lock);
    while (!watchdog_stop_) {
        // How often it looks changes only when a livelock is reported, never whether.
        watchdog_cv_.wait_for(lk, std::chrono::milliseconds(100));
        for (const auto& t : threads_) {
            // Queued threads are Running too, but they use no processor time and make no calls, so
            // waiting for a turn does not count against them.
            if (t->state != Thread::State::Running || t->host_work != nullptr || t->livelock_reported)
                continue;
            const uint64_t cpu = t->cpu_ns();
            if (t->watched != t->readied) { // a run not seen before: it counts from here
                t->watched = t->readied;
                t->cpu_when_ready_ns = cpu;
                continue;
            }
            // The comparison keeps the unsigned difference from wrapping if the baseline is ahead
            // of the clock.
            const auto ran = std::chrono::milliseconds(cpu > t->cpu_when_ready_ns ? (cpu - t->cpu_when_ready_ns) / 1000000 : 0);
            const uint64_t calls = t->calls - t->calls_when_ready;
            // Either limit alone is enough: 30000 ms of processor time, or 20 million kernel calls
            // however quickly they were made.
            if (ran < livelock_limit && calls < livelock_calls)
                continue;
            t->livelock_reported = true;
            // wreck() clears livelock_reported for threads still running, so the culprit is
            // watched for one more full limit. If it reaches that without parking, this branch
            // ends the process.
            if (wrecked_)
                unstoppable(*t, ran);
            wreck("watchdog", livelock_report(*t, ran));
        }
    }
}

void Core::unstoppable(const Thread& t, std::chrono::milliseconds ran) const
{
    std::fprintf(stderr,
                 "ntsim: the run was stopped, but thread \"%s\" ran on for %lld ms of its own processor time "
                 "without a kernel call where it could stop (last %s); ending the process rather than freeing "
                 "the machine under it\n",
                 t.name.c_str(), static_cast<long long>(ran.count()), *t.last_call ? t.last_call : "none");
    std::fflush(stderr);
    std::abort();
}

// What the watchdog saw of a thread that ran too long: whether it kept calling the
// kernel (a polling loop) or ran code of its own since its last wait ended.
std::string Core::livelock_report(const Thread& t, std::chrono::milliseconds ran) const
{
    const uint64_t calls = t.calls - t.calls_when_ready;
    std::string s = "livelock: thread \"" + t.name + "\" at " + irql_name(t.irql) + " has run for " +
                    std::to_string(ran.count()) + " ms of its own processor time without waiting, ";
    // last_call must never be null; an empty string means that the thread has made no kernel call.
    if (calls == 0)
        s += std::string("with no kernel call since ") +
             (*t.last_call ? std::string(t.last_call) + " returned" : std::string("it started"));
    else
        s += "with " + std::to_string(calls) + " kernel call(s) in that time, the last " + t.last_call;
    return s + "; virtual time stood at " + std::to_string(now) + " ns (host work marked as such is not counted)";
}

void Core::begin_host_work(Thread* t, const char* what)
{
    // Host work does not nest: a second call before end_host_work would overwrite the first one's
    // label and start time.
    const uint64_t cpu = t->cpu_ns();
    Lock lk(lock);
    t->host_work = what;
    t->host_work_cpu_ns = cpu;
}

void Core::end_host_work(Thread* t)
{
    const uint64_t cpu = t->cpu_ns();
    Lock lk(lock);
    // Moves the baseline forward by the time the work took. With a baseline of 100 ms and work
    // from 300 to 900, it becomes 700; at 1000 ms the thread counts as having run 300 ms, 200
    // before the work and 100 after.
    t->cpu_when_ready_ns += cpu - t->host_work_cpu_ns;
    t->host_work = nullptr;
}

void Core::stop_watchdog()
{
    {
        // The inner scope frees the lock before the join, since the watchdog must retake it to see
        // the flag.
        Lock lk(lock);
        watchdog_stop_ = true;
        watchdog_cv_.notify_all();
    }
    // Makes a second call harmless: run() stops the watchdog, and the destructor comes here again.
    if (watchdog_.joinable())
        watchdog_.join();
}

} // namespace ntsim
