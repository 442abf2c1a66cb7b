// Events, semaphores, mutexes and fast mutexes.
#include <climits>

#include "irql.h"
#include "objects_check.h"

using namespace ntsim;

namespace {

// Shared by events, semaphores and mutexes. Size counts LONGs, not bytes: a 24-byte KEVENT gives
// 6. The wait list is emptied without waking anyone, so an object must not be initialised again
// while threads wait on it.
void init_header(DISPATCHER_HEADER* h, UCHAR type, size_t size, LONG state)
{
    h->Type = type;
    h->Signalling = 0;
    h->Size = static_cast<UCHAR>(size / sizeof(LONG));
    h->Inserted = FALSE;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

bool check_event(const Call& c, PRKEVENT e)
{
    return check_object(c, e, {EventNotificationObject, EventSynchronizationObject}, "event");
}

// The part of KeSetEvent that both the routine and fast mutexes use (lock held).
LONG set_event(Core& k, PRKEVENT Event)
{
    // The old state is read first because the caller gets the value from before the call, whatever
    // satisfy_waiters then does to it. The state must be 1 before the waiters are looked at.
    const LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    k.satisfy_waiters(&Event->Header);
    return old;
}

} // namespace

extern "C" {

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    init_header(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                sizeof(KEVENT), State ? 1 : 0);
}

// The priority increment and the Wait flag are ignored. Too high an IRQL is reported but the event
// is still set; a wrong object ends the call with 0, the same value as for an event that was not
// signalled.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    const Call c = enter("KeSetEvent");
    check_irql_at_most(c, DISPATCH_LEVEL);
    if (!check_event(c, Event))
        return 0;
    Core::Lock lk(c.k.lock);
    return set_event(c.k, Event);
}

LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    const Call c = enter("KeResetEvent");
    check_irql_at_most(c, DISPATCH_LEVEL);
    if (!check_event(c, Event))
        return 0;
    Core::Lock lk(c.k.lock);
    const LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return old;
}

// Goes through KeResetEvent, so failures are reported under that name.
VOID NTAPI KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    const Call c = enter("KeReadStateEvent");
    if (!check_event(c, Event))
        return 0;
    Core::Lock lk(c.k.lock);
    return Event->Header.SignalState;
}

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    const Call c = enter("KeInitializeSemaphore");
    if (Limit <= 0 || Count < 0 || Count > Limit)
        c.fail("count " + std::to_string(Count) + " and limit " + std::to_string(Limit) + " are not 0 <= count <= limit, limit > 0");
    init_header(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN)
{
    const Call c = enter("KeReleaseSemaphore");
    check_irql_at_most(c, DISPATCH_LEVEL);
    if (!check_object(c, Semaphore, {SemaphoreObject}, "semaphore"))
        return 0;
    Core::Lock lk(c.k.lock);
    const LONG old = Semaphore->Header.SignalState;
    // Subtracting from the limit avoids the overflow that old + Adjustment could cause; the first
    // test has already made Adjustment positive. With limit 5 and count 4, releasing 1 passes (4 >
    // 4 is false) and gives 5, while releasing 2 fails (4 > 3).
    if (Adjustment <= 0 || old > Semaphore->Limit - Adjustment) {
        // Windows raises STATUS_SEMAPHORE_LIMIT_EXCEEDED here; the count stays as it was.
        c.fail("STATUS_SEMAPHORE_LIMIT_EXCEEDED: count " + std::to_string(old) + " + " + std::to_string(Adjustment) +
               " exceeds the limit " + std::to_string(Semaphore->Limit));
        return old;
    }
    Semaphore->Header.SignalState = old + Adjustment;
    c.k.satisfy_waiters(&Semaphore->Header);
    return old;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    const Call c = enter("KeReadStateSemaphore");
    Core::Lock lk(c.k.lock);
    return Semaphore->Header.SignalState;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    // A state of 1 means free. KeReleaseMutex counts back up to it, which is how recursive
    // ownership is tracked.
    init_header(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    const Call c = enter("KeReleaseMutex");
    check_irql_at_most(c, DISPATCH_LEVEL);
    Thread* t = require_thread(c);
    if (t == nullptr || !check_object(c, Mutex, {MutantObject}, "mutex"))
        return 0;
    Core::Lock lk(c.k.lock);
    const LONG old = Mutex->Header.SignalState;
    // Ownership is tested before the count changes, so a release by another thread leaves the
    // mutex untouched.
    if (Mutex->OwnerThread != t->kthread()) {
        // Windows raises STATUS_MUTANT_NOT_OWNED (a bugcheck for kernel mutexes).
        c.fail("STATUS_MUTANT_NOT_OWNED: mutex " + hex(Mutex) + " is not owned by this thread");
        return old;
    }
    // Each release undoes one acquisition. An owner at state -1 needs two: the first gives 0 and
    // the mutex stays owned, the second gives 1 and frees it.
    Mutex->Header.SignalState = old + 1;
    if (Mutex->Header.SignalState == 1) {
        // The old ownership is cleared before waiters are served; doing it afterwards could wipe
        // out an owner set while serving them.
        Mutex->OwnerThread = nullptr;
        std::erase(t->owned_mutexes, Mutex);
        c.k.satisfy_waiters(&Mutex->Header);
    }
    return old;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
    const Call c = enter("KeReadStateMutex");
    Core::Lock lk(c.k.lock);
    return Mutex->Header.SignalState;
}

// Count is 1 when free and 0 when owned. The event is a synchronization event, so one signal lets
// a single waiter through, and it starts unsignalled because nothing has been handed over yet.
VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = PASSIVE_LEVEL;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    const Call c = enter("ExAcquireFastMutex");
    check_irql_at_most(c, APC_LEVEL);
    Thread* t = require_thread(c);
    if (t == nullptr)
        return;
    // The old IRQL stays in a local until the mutex is ours: OldIrql in the mutex belongs to the
    // present owner, whose release still has to read it.
    const KIRQL old = raise_irql(c, t, APC_LEVEL);
    Core::Lock lk(c.k.lock);
    if (FastMutex->Owner == t->kthread()) {
        c.fail("fast mutex " + hex(FastMutex) + " is already owned by this thread (fast mutexes are not recursive)");
        return;
    }
    if (FastMutex->Count == 1) {
        FastMutex->Count = 0;
    } else {
        // The releaser hands the mutex over by setting the event for exactly one waiter.
        FastMutex->Contention++;
        PVOID object = &FastMutex->Event;
        // There is no time-out, so the wait ends by a handover. Count stays 0 across it, and the
        // woken thread only has to record itself as owner.
        c.k.wait(lk, t, 1, &object, WaitAny, kNoDeadline, t->own_blocks, c.name);
    }
    FastMutex->Owner = t->kthread();
    FastMutex->OldIrql = old;
}

BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    const Call c = enter("ExTryToAcquireFastMutex");
    check_irql_at_most(c, APC_LEVEL);
    Thread* t = require_thread(c);
    if (t == nullptr)
        return FALSE;
    Core::Lock lk(c.k.lock);
    // Contention is no error here, not even when the caller itself is the owner: Count is 0, so it
    // gets FALSE. The IRQL is raised only on success, which leaves a refused caller at its own
    // level.
    if (FastMutex->Count != 1)
        return FALSE;
    FastMutex->Count = 0;
    FastMutex->Owner = t->kthread();
    FastMutex->OldIrql = raise_irql(c, t, APC_LEVEL);
    return TRUE;
}

VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    const Call c = enter("ExReleaseFastMutex");
    Thread* t = require_thread(c);
    if (t == nullptr)
        return;
    // Must be read before the mutex is given up, since the next owner overwrites OldIrql.
    const KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    {
        Core::Lock lk(c.k.lock);
        if (FastMutex->Owner != t->kthread()) {
            c.fail("fast mutex " + hex(FastMutex) + " is not owned by this thread");
            return;
        }
        FastMutex->Owner = nullptr;
        // With waiters, Count stays 0 so that no newcomer can take the mutex before the woken
        // thread runs. Without waiters the event must not be set: the signal would remain and let
        // a later waiter through while another thread owns the mutex.
        if (IsListEmpty(&FastMutex->Event.Header.WaitListHead))
            FastMutex->Count = 1;
        else
            set_event(c.k, &FastMutex->Event);
    }
    // Runs after the Core lock's scope has closed, and only once ownership is gone.
    lower_irql(c, t, old);
}

} // extern "C"
