// The kernel's own simulated threads: the DPC CPU, the interrupt CPU, the
// device-event thread (hwsim's clock) and the work-item workers.
#include "core.h"

namespace ntsim {

namespace {
// Upper limit on worker threads; past it, queued work waits until a worker finishes its current
// item.
constexpr unsigned kMaxWorkers = 64;
}

void Core::start_services()
{
    // Each service loop takes this same lock before its first step.
    Lock lk(lock);
    dpc_cpu_ = start_thread("dpc", Thread::Kind::Dpc, DISPATCH_LEVEL, [this] {
        Thread* self = current_thread();
        service_loop(self, [this, self](Lock& l) { return dpc_step(l, self); });
    });
    interrupt_cpu_ = start_thread("interrupt", Thread::Kind::Interrupt, PASSIVE_LEVEL, [this] {
        Thread* self = current_thread();
        service_loop(self, [this, self](Lock& l) { return interrupt_step(l, self); });
    });
    event_thread_ = start_thread("device events", Thread::Kind::Events, PASSIVE_LEVEL, [this] {
        service_loop(current_thread(), [this](Lock& l) { return event_step(l); });
    });
}

// A step is called with the lock held and returns with it held: true means it did some work, false
// that it found none. After true the loop checks for shutdown again before taking more.
void Core::service_loop(Thread* self, const std::function<bool(Lock&)>& step)
{
    Lock lk(lock);
    while (!shutdown_) {
        if (wrecked_)
            park(lk, self);  // a stopped run runs no further DPC, interrupt, device event or work
        if (step(lk))
            continue;
        self->idle = true;
        // Marks the span in which this host thread sleeps at the top of its loop, so it must be
        // cleared as soon as block returns.
        self->idle_wait = true;
        self->waiting_for = "idle";
        block(lk, self);
        self->idle_wait = false;
    }
}

bool Core::dpc_step(Lock& lk, Thread* self)
{
    if (dpcs_.empty())
        return false;
    // The DPC leaves the queue and its fields are copied while the lock is held, because the
    // routine may queue the same object again or release its memory.
    PKDPC dpc = dpcs_.front();
    dpcs_.pop_front();
    dpc->DpcData = nullptr;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    dpc_busy_ = true;
    lk.unlock();
    routine(dpc, context, arg1, arg2);
    check_thread_exit(self, "DPC routine");
    lk.lock();
    dpc_busy_ = false;
    // Flushers wait for an empty queue, so DPCs queued by the routine just run must finish too
    // before anyone is woken.
    if (dpcs_.empty()) {
        for (Thread* t : dpc_flushers_)
            finish_wait(t, STATUS_SUCCESS);
        dpc_flushers_.clear();
    }
    return true;
}

bool Core::interrupt_step(Lock& lk, Thread* self)
{
    if (interrupts_.empty())
        return false;
    auto [irql, fn] = std::move(interrupts_.front());
    interrupts_.pop_front();
    // Covers the time when the entry is off the queue but its routine still runs; without it
    // flush_interrupts would return too early.
    interrupt_busy_ = true;
    lk.unlock();
    // base_irql is the level the code must end at, so it moves together with irql for the length
    // of the routine.
    self->irql = self->base_irql = irql;
    fn();
    check_thread_exit(self, "interrupt routine");
    self->irql = self->base_irql = PASSIVE_LEVEL;
    lk.lock();
    interrupt_busy_ = false;
    if (interrupts_.empty()) {
        for (Thread* t : interrupt_flushers_)
            finish_wait(t, STATUS_SUCCESS);
        interrupt_flushers_.clear();
    }
    return true;
}

bool Core::event_step(Lock& lk)
{
    // Events are ordered by time and then id, so the first is the earliest, and equal times run in
    // the order they were scheduled.
    if (events_.empty() || events_.begin()->first.first > now)
        return false;
    auto first = events_.begin();
    std::function<void()> fn = std::move(first->second);
    // Both maps drop the event before it runs, so a callback that cancels its own id finds
    // nothing. The id is read before erasing the entry that holds it.
    event_times_.erase(first->first.second);
    events_.erase(first);
    lk.unlock();
    fn();
    lk.lock();
    return true;
}

bool Core::work_step(Lock& lk, Thread* self)
{
    if (work_.empty()) {
        // The lock stays held from here until block, so queue_work cannot miss this worker between
        // the two.
        idle_workers_.push_back(self);
        return false;
    }
    std::function<void()> fn = std::move(work_.front());
    work_.pop_front();
    lk.unlock();
    fn();
    check_thread_exit(self, "work item");
    lk.lock();
    return true;
}

// Called with the lock held. Counting first makes the names start at "worker 1" if workers_ starts
// at 0.
void Core::start_worker()
{
    workers_++;
    start_thread("worker " + std::to_string(workers_), Thread::Kind::Worker, PASSIVE_LEVEL, [this] {
        Thread* self = current_thread();
        service_loop(self, [this, self](Lock& l) { return work_step(l, self); });
    });
}

void Core::queue_interrupt(KIRQL irql, std::function<void()> fn)
{
    Lock lk(lock);
    interrupts_.emplace_back(irql, std::move(fn));
    wake_service(interrupt_cpu_);
}

// Must not be called from an interrupt routine: the interrupt thread would wait for a queue that
// only it can empty.
void Core::flush_interrupts(Thread* t)
{
    Lock lk(lock);
    if (interrupts_.empty() && !interrupt_busy_)
        return;
    interrupt_flushers_.push_back(t);
    t->waiting_for = "interrupt CPU (disconnecting an interrupt)";
    block(lk, t);
}

void Core::queue_work(std::function<void()> fn)
{
    Lock lk(lock);
    work_.push_back(std::move(fn));
    // An idle worker is reused before a new one starts. It is taken off the list here, so a second
    // item cannot be given to the same sleeping worker.
    if (!idle_workers_.empty()) {
        Thread* w = idle_workers_.back();
        idle_workers_.pop_back();
        wake_service(w);
    } else if (workers_ < kMaxWorkers) {
        start_worker();
    }
}

// The caller holds the lock. A past time is moved up to now: with now at 500, a request for 300 is
// stored at 500 and wakes the event thread at once.
uint64_t Core::event_schedule(uint64_t when, std::function<void()> fn)
{
    if (when < now)
        when = now;
    const uint64_t id = ++seq_;
    events_.emplace(std::make_pair(when, id), std::move(fn));
    event_times_[id] = when;
    if (when <= now)
        wake_service(event_thread_);
    return id;
}

// Needs the lock held. An id that has already run or been cancelled is ignored, and a callback
// already running is not stopped.
void Core::event_cancel(uint64_t id)
{
    auto it = event_times_.find(id);
    if (it == event_times_.end())
        return;
    events_.erase({it->second, id});
    event_times_.erase(it);
}

hwsim::Nanoseconds VirtualScheduler::now() const { return core_.now; }

hwsim::Scheduler::EventId VirtualScheduler::schedule_at(hwsim::Nanoseconds when, std::function<void()> fn)
{
    // event_schedule does not lock for itself, so the lock is taken here; event callbacks can call
    // this because event_step releases it around them.
    std::lock_guard<std::mutex> lk(core_.lock);
    return core_.event_schedule(when, std::move(fn));
}

void VirtualScheduler::cancel(EventId id)
{
    std::lock_guard<std::mutex> lk(core_.lock);
    core_.event_cancel(id);
}

} // namespace ntsim
