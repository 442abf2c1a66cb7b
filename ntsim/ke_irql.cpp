// IRQL and spin locks.
#include "irql.h"

namespace ntsim {

// Callers must test the result for nullptr before they touch t, and they then skip their work
// without writing their out parameters.
Thread* require_thread(const Call& c)
{
    if (c.t == nullptr)
        c.fail("called outside a simulated thread");
    return c.t;
}

// The previous IRQL is returned even when the raise is refused, and t->irql then stays as it was.
// Raising to the current level is allowed and changes nothing.
KIRQL raise_irql(const Call& c, Thread* t, KIRQL new_irql)
{
    const KIRQL old = t->irql;
    if (new_irql < old)
        c.fail("raising to IRQL " + std::to_string(new_irql) + ", below the current IRQL " + std::to_string(old));
    else
        t->irql = new_irql;
    return old;
}

void lower_irql(const Call& c, Thread* t, KIRQL new_irql)
{
    if (new_irql > t->irql) {
        c.fail("lowering to IRQL " + std::to_string(new_irql) + ", above the current IRQL " + std::to_string(t->irql));
        return;
    }
    // base_irql is the floor for this thread: code called at DISPATCH_LEVEL may raise further and
    // come back, but may not drop under the level its caller relied on.
    if (new_irql < t->base_irql) {
        c.fail("lowering to IRQL " + std::to_string(new_irql) + ", below the IRQL " + std::to_string(t->base_irql) +
               " this code was called at");
        return;
    }
    // Unlike the two checks above, this one only reports; the IRQL is still lowered.
    if (new_irql < DISPATCH_LEVEL && !t->held_locks.empty())
        c.fail("lowering below DISPATCH_LEVEL while holding the spin lock " + hex(t->held_locks.front()));
    t->irql = new_irql;
}

// The result lets a caller choose: the lock and event routines ignore it and carry on after the
// report, while KeDelayExecutionThread and KeFlushQueuedDpcs give up on false.
bool check_irql_at_most(const Call& c, KIRQL highest)
{
    if (c.irql() <= highest)
        return true;
    c.fail(std::string("called at IRQL ") + std::to_string(c.irql()) + ", above " + irql_name(highest));
    return false;
}

namespace {

void acquire(const Call& c, Thread* t, PKSPIN_LOCK spin)
{
    Core::Lock lk(c.k.lock);
    c.k.spin_acquire(lk, t, spin, c.name);
}

void release(const Call& c, Thread* t, PKSPIN_LOCK spin)
{
    Core::Lock lk(c.k.lock);
    c.k.spin_release(t, spin, c.name);
}

// Acquire from IRQL <= DISPATCH_LEVEL, raising to DISPATCH_LEVEL.
KIRQL acquire_raising(const Call& c, Thread* t, PKSPIN_LOCK spin)
{
    check_irql_at_most(c, DISPATCH_LEVEL);
    const KIRQL old = t->irql;
    // The raise comes before the acquire, so the thread is never below DISPATCH_LEVEL while it
    // owns the lock. A thread already at or above that level keeps its IRQL. From PASSIVE_LEVEL
    // (0) the thread goes to 2 and 0 is returned, for the release to restore.
    if (old < DISPATCH_LEVEL)
        t->irql = DISPATCH_LEVEL;
    acquire(c, t, spin);
    return old;
}

// Leaves the IRQL alone, so there is no old level to hand back; a caller below DISPATCH_LEVEL is
// reported but still gets the lock.
void acquire_at_dpc_level(const Call& c, Thread* t, PKSPIN_LOCK spin)
{
    if (t->irql < DISPATCH_LEVEL)
        c.fail(std::string("called at IRQL ") + std::to_string(t->irql) + ", below DISPATCH_LEVEL");
    acquire(c, t, spin);
}

} // namespace
} // namespace ntsim

using namespace ntsim;

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    Thread* t = current_thread();
    // Outside the simulation this answers PASSIVE_LEVEL instead of failing, unlike the routines
    // that need a thread.
    return t ? t->irql : PASSIVE_LEVEL;
}

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    const Call c = enter("KeRaiseIrql");
    if (Thread* t = require_thread(c))
        *OldIrql = raise_irql(c, t, NewIrql);
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    const Call c = enter("KeLowerIrql");
    if (Thread* t = require_thread(c))
        lower_irql(c, t, NewIrql);
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID)
{
    const Call c = enter("KeRaiseIrqlToDpcLevel");
    Thread* t = require_thread(c);
    return t ? raise_irql(c, t, DISPATCH_LEVEL) : PASSIVE_LEVEL;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    const Call c = enter("KeTestSpinLock");
    Core::Lock lk(c.k.lock);
    return *SpinLock == 0;
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    const Call c = enter("KeAcquireSpinLock");
    if (Thread* t = require_thread(c))
        *OldIrql = acquire_raising(c, t, SpinLock);
}

KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    const Call c = enter("KeAcquireSpinLockRaiseToDpc");
    Thread* t = require_thread(c);
    return t ? acquire_raising(c, t, SpinLock) : PASSIVE_LEVEL;
}

VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    const Call c = enter("KeReleaseSpinLock");
    if (Thread* t = require_thread(c)) {
        // The release must come before the lowering, because lower_irql reports a drop below
        // DISPATCH_LEVEL while held_locks is not empty. With two locks nested, the inner release
        // should therefore pass 2, and only the outer one 0.
        release(c, t, SpinLock);
        lower_irql(c, t, NewIrql);
    }
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    const Call c = enter("KeAcquireSpinLockAtDpcLevel");
    if (Thread* t = require_thread(c))
        acquire_at_dpc_level(c, t, SpinLock);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    const Call c = enter("KeReleaseSpinLockFromDpcLevel");
    if (Thread* t = require_thread(c))
        release(c, t, SpinLock);
}

VOID FASTCALL KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    const Call c = enter("KeAcquireInStackQueuedSpinLock");
    LockHandle->LockQueue.Next = nullptr;
    // The handle remembers the lock because the release routines receive nothing else; it must
    // stay intact until then.
    LockHandle->LockQueue.Lock = SpinLock;
    if (Thread* t = require_thread(c))
        LockHandle->OldIrql = acquire_raising(c, t, SpinLock);
}

VOID FASTCALL KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    const Call c = enter("KeReleaseInStackQueuedSpinLock");
    if (Thread* t = require_thread(c)) {
        release(c, t, LockHandle->LockQueue.Lock);
        lower_irql(c, t, LockHandle->OldIrql);
    }
}

VOID FASTCALL KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    const Call c = enter("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    LockHandle->LockQueue.Next = nullptr;
    // OldIrql is not filled in here, so this handle belongs with the FromDpcLevel release, which
    // reads only LockQueue.Lock.
    LockHandle->LockQueue.Lock = SpinLock;
    if (Thread* t = require_thread(c))
        acquire_at_dpc_level(c, t, SpinLock);
}

VOID FASTCALL KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    const Call c = enter("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    if (Thread* t = require_thread(c))
        release(c, t, LockHandle->LockQueue.Lock);
}

} // extern "C"
