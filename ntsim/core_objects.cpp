// Dispatcher objects under the dispatcher lock: signalled state, acquisition,
// waking waiters, waits, spin locks, timers and the DPC queue.
#include "core.h"

#include <algorithm>

namespace ntsim {

namespace {
// Names the object in the waiting_for text that wait builds. A type without a case is shown as
// plain "object".
const char* object_kind(const DISPATCHER_HEADER* h)
{
    switch (h->Type) {
    case EventNotificationObject: return "NotificationEvent";
    case EventSynchronizationObject: return "SynchronizationEvent";
    case MutantObject: return "Mutex";
    case SemaphoreObject: return "Semaphore";
    case ThreadObject: return "Thread";
    case TimerNotificationObject: return "NotificationTimer";
    case TimerSynchronizationObject: return "SynchronizationTimer";
    default: return "object";
    }
}
}

// A mutex also counts as signalled for the thread that already owns it, which is what lets the
// owner acquire it again without blocking.
bool Core::signaled_for(DISPATCHER_HEADER* h, Thread* t) const
{
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<PKMUTEX>(h)->OwnerThread == t->kthread();
    return h->SignalState > 0;
}

// Applies the side effect of a successful wait; the caller has already checked signaled_for. Types
// that reach the default case, such as notification events and threads, stay signalled and so
// release every waiter.
void Core::consume(DISPATCHER_HEADER* h, Thread* t)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<PKMUTEX>(h);
        // Only the step from 1 to 0 is a first acquisition and records the owner. A recursive one
        // goes from 0 to -1, then -2, and must not enter the mutex in owned_mutexes twice.
        if (h->SignalState == 1) {
            m->OwnerThread = t->kthread();
            t->owned_mutexes.push_back(m);
        }
        h->SignalState--;
        break;
    }
    default:
        break;
    }
}

// Wakes waiters in queue order while the object stays signalled. A semaphore at 2 with three
// WaitAny waiters releases the first two (2, 1, 0) and leaves the third queued.
void Core::satisfy_waiters(DISPATCHER_HEADER* h)
{
restart:
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead && h->SignalState > 0; e = e->Flink) {
        auto* wb = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        Thread* w = Thread::of(wb->Thread);
        if (wb->WaitType == WaitAny) {
            consume(h, w);
            finish_wait(w, STATUS_WAIT_0 + wb->WaitKey);
            // The scan starts over because finish_wait is relied on to unlink the waiter's blocks,
            // which makes e stale. That unlinking also ends the loop for a notification event,
            // whose state never drops here.
            goto restart;
        }
        // A WaitAll waiter takes nothing until all its objects are signalled for it at once;
        // otherwise it is passed over and later waiters get their chance.
        bool all = true;
        for (ULONG i = 0; i < w->wait_count && all; i++)
            all = signaled_for(static_cast<DISPATCHER_HEADER*>(w->wait_blocks[i].Object), w);
        if (all) {
            for (ULONG i = 0; i < w->wait_count; i++)
                consume(static_cast<DISPATCHER_HEADER*>(w->wait_blocks[i].Object), w);
            finish_wait(w, STATUS_SUCCESS);
            goto restart;
        }
    }
}

// Tries to satisfy the wait at once, then times out or queues one block per object and sleeps. For
// WaitAny the lowest signalled index wins and is the only object consumed.
NTSTATUS Core::wait(Lock& lk, Thread* t, ULONG count, PVOID objects[], WAIT_TYPE type, uint64_t deadline,
                    PKWAIT_BLOCK blocks, const char* call)
{
    auto header = [&](ULONG i) { return static_cast<DISPATCHER_HEADER*>(objects[i]); };
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; i++) {
            if (signaled_for(header(i), t)) {
                consume(header(i), t);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else {
        bool all = true;
        for (ULONG i = 0; i < count && all; i++)
            all = signaled_for(header(i), t);
        if (all) {
            for (ULONG i = 0; i < count; i++)
                consume(header(i), t);
            return STATUS_SUCCESS;
        }
    }
    // Checked after the objects, so a wait with an expired deadline still acquires whatever is
    // already signalled.
    if (deadline <= now)
        return STATUS_TIMEOUT;

    std::string what = std::string(call) + (type == WaitAll ? ": all of" : ": any of");
    for (ULONG i = 0; i < count; i++) {
        KWAIT_BLOCK& wb = blocks[i];
        wb.Thread = t->kthread();
        wb.Object = objects[i];
        wb.WaitKey = static_cast<USHORT>(i);
        wb.WaitType = static_cast<UCHAR>(type);
        // The blocks form a ring: with three objects 0 links to 1, 1 to 2 and 2 back to 0.
        wb.NextWaitBlock = &blocks[(i + 1) % count];
        InsertTailList(&header(i)->WaitListHead, &wb.WaitListEntry);
        waited_objects_[objects[i]]++;
        what += std::string(" ") + object_kind(header(i)) + " " + hex(objects[i]);
    }
    // satisfy_waiters reads the blocks through the thread, so they must be set before block and
    // stay valid until the wait ends.
    t->wait_blocks = blocks;
    t->wait_count = count;
    t->waiting_for = what;
    block(lk, t, deadline);
    return t->wait_status;
}

// --- spin locks --------------------------------------------------------------

void Core::spin_acquire(Lock& lk, Thread* t, PKSPIN_LOCK spin, const char* call)
{
    const ULONG_PTR me = reinterpret_cast<ULONG_PTR>(t->kthread());
    if (*spin == me) {
        fail(call, "spin lock " + hex(spin) + " is already held by this thread");
        return;
    }
    if (*spin == 0) {
        *spin = me;
        t->held_locks.push_back(spin);
        return;
    }
    auto owner = std::find_if(threads_.begin(), threads_.end(),
                              [&](const auto& o) { return reinterpret_cast<ULONG_PTR>(o->kthread()) == *spin; });
    // A value that matches no thread can never be released by anyone, so the lock is reported and
    // then taken over instead of waited for.
    if (owner == threads_.end()) {
        fail(call, "spin lock " + hex(spin) + " was never initialised (it holds " + hex(reinterpret_cast<void*>(*spin)) +
                       ")");
        *spin = me;
        t->held_locks.push_back(spin);
        return;
    }
    // Nothing is retried after block: spin_release has by then written this thread into the lock
    // word and its held_locks.
    spin_waiters_[spin].push_back(t);
    t->waiting_for = std::string(call) + ": spin lock " + hex(spin) + " held by \"" + (*owner)->name + "\"";
    block(lk, t);
}

void Core::spin_release(Thread* t, PKSPIN_LOCK spin, const char* call)
{
    const ULONG_PTR me = reinterpret_cast<ULONG_PTR>(t->kthread());
    if (*spin != me) {
        fail(call, "spin lock " + hex(spin) + (*spin == 0 ? " is not held" : " is held by another thread"));
        return;
    }
    t->held_locks.erase(std::find(t->held_locks.begin(), t->held_locks.end(), spin));
    auto it = spin_waiters_.find(spin);
    if (it == spin_waiters_.end()) {
        *spin = 0;
        return;
    }
    // Ownership passes straight to the longest waiter. The word never becomes 0 in between, so no
    // other thread can slip in ahead of it.
    Thread* next = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        spin_waiters_.erase(it);
    *spin = reinterpret_cast<ULONG_PTR>(next->kthread());
    next->held_locks.push_back(spin);
    finish_wait(next, STATUS_SUCCESS);
}

// --- timers ------------------------------------------------------------------

void Core::timer_insert(PKTIMER timer, uint64_t due)
{
    // The sequence number keeps timers with equal due times apart and orders them by insertion. A
    // queued timer must go through timer_remove first, since timer_keys_ remembers only one key
    // for it.
    const auto key = std::make_pair(due, ++seq_);
    timers_[key] = timer;
    timer_keys_[timer] = key;
    timer->Header.Inserted = TRUE;
    // DueTime counts 100 ns units: a due of 1,000,000 is stored as 10,000.
    timer->DueTime.QuadPart = due / 100;
}

bool Core::timer_remove(PKTIMER timer)
{
    auto it = timer_keys_.find(timer);
    if (it == timer_keys_.end())
        return false;
    timers_.erase(it->second);
    timer_keys_.erase(it);
    timer->Header.Inserted = FALSE;
    return true;
}

// --- DPCs ----------------------------------------------------------------------

bool Core::dpc_insert(PKDPC dpc, PVOID arg1, PVOID arg2)
{
    // A non-null DpcData marks the DPC as queued. A second insert returns false and leaves the
    // first call's arguments in place.
    if (dpc->DpcData != nullptr)
        return false;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = this;
    if (dpc->Importance == HighImportance)
        dpcs_.push_front(dpc);
    else
        dpcs_.push_back(dpc);
    wake_service(dpc_cpu_);
    return true;
}

bool Core::dpc_remove(PKDPC dpc)
{
    if (dpc->DpcData == nullptr)
        return false;
    dpcs_.erase(std::find(dpcs_.begin(), dpcs_.end(), dpc));
    dpc->DpcData = nullptr;
    return true;
}

void Core::dpc_flush(Lock& lk, Thread* t)
{
    // Returns at once only if nothing is queued and no DPC is running; otherwise the thread sleeps
    // without a deadline.
    if (dpcs_.empty() && !dpc_busy_)
        return;
    dpc_flushers_.push_back(t);
    t->waiting_for = "KeFlushQueuedDpcs";
    block(lk, t);
}

} // namespace ntsim
