// Timers and DPCs.
#include "irql.h"
#include "objects_check.h"

using namespace ntsim;

extern "C" {

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    const Call c = enter("KeInitializeTimerEx");
    {
        Core::Lock lk(c.k.lock);
        // This has to precede the header reset below, which clears Inserted. A nonzero Inserted
        // alone is not taken as proof that the timer is set; timer_remove must confirm it before a
        // failure is reported.
        if (Timer->Header.Inserted && c.k.timer_remove(Timer))
            c.fail("timer " + hex(Timer) + " is initialised again while it is set");
    }
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = FALSE;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

// Setting a timer that is already set replaces its due time, period and DPC, and the result tells
// the caller that this happened. A bad object or a negative period returns FALSE with the timer
// unchanged.
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    const Call c = enter("KeSetTimerEx");
    check_irql_at_most(c, DISPATCH_LEVEL);
    if (!check_object(c, Timer, {TimerNotificationObject, TimerSynchronizationObject}, "timer"))
        return FALSE;
    if (Period < 0) {
        c.fail("negative period " + std::to_string(Period));
        return FALSE;
    }
    Core::Lock lk(c.k.lock);
    // Removal, new fields and insertion share one hold of the Core lock, so other holders see
    // either the old setting or the new one. The signal state is cleared so that a wait does not
    // pass on an earlier expiry.
    const bool was_set = c.k.timer_remove(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    c.k.timer_insert(Timer, c.k.deadline_from(DueTime));
    return was_set;
}

// A period of 0 makes the timer fire once.
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// TRUE means the timer was still set; FALSE means there was nothing to remove, for example because
// a one-shot timer had already expired.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
    const Call c = enter("KeCancelTimer");
    check_irql_at_most(c, DISPATCH_LEVEL);
    Core::Lock lk(c.k.lock);
    return c.k.timer_remove(Timer);
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer)
{
    const Call c = enter("KeReadStateTimer");
    Core::Lock lk(c.k.lock);
    return Timer->Header.SignalState > 0;
}

// Must run before KeInsertQueueDpc, which accepts a DPC only with this Type and a routine that is
// not null. It clears the list links as well, so it must not be used on a DPC that is still
// queued.
VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    const Call c = enter("KeInsertQueueDpc");
    if (Dpc->Type != DpcObject || Dpc->DeferredRoutine == nullptr) {
        c.fail(hex(Dpc) + " is not an initialised DPC");
        return FALSE;
    }
    Core::Lock lk(c.k.lock);
    return c.k.dpc_insert(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
    const Call c = enter("KeRemoveQueueDpc");
    Core::Lock lk(c.k.lock);
    return c.k.dpc_remove(Dpc);
}

VOID NTAPI KeFlushQueuedDpcs(VOID)
{
    const Call c = enter("KeFlushQueuedDpcs");
    Thread* t = require_thread(c);
    // Flushing waits for other work, so it is done only at PASSIVE_LEVEL; at a higher IRQL the
    // failure is reported and nothing is flushed.
    if (t == nullptr || !check_irql_at_most(c, PASSIVE_LEVEL))
        return;
    Core::Lock lk(c.k.lock);
    c.k.dpc_flush(lk, t);
}

VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = static_cast<USHORT>(Number); }

} // extern "C"
