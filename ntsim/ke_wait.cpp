// Waits, delays and stalls.
#include "irql.h"
#include "objects_check.h"

using namespace ntsim;

namespace {

// At DISPATCH_LEVEL only a zero time-out (a poll) is allowed; above it nothing.
void check_wait_irql(const Call& c, PLARGE_INTEGER timeout)
{
    const KIRQL irql = c.irql();
    // A null time-out means waiting without end, so at DISPATCH_LEVEL it is refused like a
    // non-zero one. Violations are only reported; wait_for goes on with the wait.
    if (irql > DISPATCH_LEVEL)
        c.fail("waiting at IRQL " + std::to_string(irql) + ", above DISPATCH_LEVEL");
    else if (irql == DISPATCH_LEVEL && (timeout == nullptr || timeout->QuadPart != 0))
        c.fail(std::string("waiting at DISPATCH_LEVEL with ") + (timeout ? "a non-zero" : "no") + " time-out");
}

// Common path of both wait routines. The objects are checked before the Core lock is taken, so one
// wrong object among several ends the call before any of them is waited on.
NTSTATUS wait_for(const Call& c, ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout,
                  PKWAIT_BLOCK blocks)
{
    Thread* t = require_thread(c);
    if (t == nullptr)
        return STATUS_INVALID_PARAMETER;
    check_wait_irql(c, timeout);
    for (ULONG i = 0; i < count; i++)
        if (!check_object(c, objects[i],
                          {EventNotificationObject, EventSynchronizationObject, MutantObject, SemaphoreObject,
                           ThreadObject, TimerNotificationObject, TimerSynchronizationObject},
                          "dispatcher object"))
            return STATUS_INVALID_PARAMETER;
    Core::Lock lk(c.k.lock);
    // The deadline is worked out under the same lock hold as the wait, so the virtual time it is
    // based on fits the moment the wait starts.
    const uint64_t deadline = timeout ? c.k.deadline_from(*timeout) : kNoDeadline;
    // The thread's own blocks serve when the caller gives none. They are enough because
    // KeWaitForMultipleObjects insists on an array above THREAD_WAIT_OBJECTS.
    return c.k.wait(lk, t, count, objects, type, deadline, blocks ? blocks : t->own_blocks, c.name);
}

// Blocks the calling thread until `deadline` on the virtual clock.
void sleep_until(const Call& c, Thread* t, uint64_t deadline)
{
    Core::Lock lk(c.k.lock);
    // A deadline already reached returns at once, without blocking the thread.
    if (deadline <= c.k.now)
        return;
    t->waiting_for = c.name;
    c.k.block(lk, t, deadline);
}

} // namespace

extern "C" {

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    const Call c = enter("KeWaitForSingleObject");
    return wait_for(c, 1, &Object, WaitAny, Timeout, nullptr);
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                        KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray)
{
    const Call c = enter("KeWaitForMultipleObjects");
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        c.fail("MAXIMUM_WAIT_OBJECTS_EXCEEDED: " + std::to_string(Count) + " objects");
        return STATUS_INVALID_PARAMETER;
    }
    // THREAD_WAIT_OBJECTS is 3: three objects fit the thread's built-in blocks, a fourth needs the
    // caller's array.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        c.fail("waiting on " + std::to_string(Count) + " objects without a wait block array");
        return STATUS_INVALID_PARAMETER;
    }
    if (WaitType != WaitAll && WaitType != WaitAny) {
        c.fail("wait type " + std::to_string(WaitType) + " is neither WaitAll nor WaitAny");
        return STATUS_INVALID_PARAMETER;
    }
    return wait_for(c, Count, Object, WaitType, Timeout, WaitBlockArray);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    const Call c = enter("KeDelayExecutionThread");
    Thread* t = require_thread(c);
    // Both failures return STATUS_SUCCESS without any delay, so the status does not show whether
    // time has passed.
    if (t == nullptr || !check_irql_at_most(c, APC_LEVEL))
        return STATUS_SUCCESS;
    uint64_t deadline;
    {
        // The inner scope must end before sleep_until, which takes the same non-recursive mutex;
        // holding it across the call would deadlock the thread on itself.
        Core::Lock lk(c.k.lock);
        deadline = c.k.deadline_from(*Interval);
    }
    sleep_until(c, t, deadline);
    return STATUS_SUCCESS;
}

// The stall moves along the virtual clock instead of spinning. No IRQL check is made, since
// drivers may stall at any level.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
    const Call c = enter("KeStallExecutionProcessor");
    Thread* t = require_thread(c);
    if (t == nullptr || MicroSeconds == 0)
        return;
    // The clock counts nanoseconds, so 50 microseconds add 50000. Widening first matters: in 32
    // bits the product would wrap above 4294967 microseconds.
    sleep_until(c, t, c.k.now + uint64_t(MicroSeconds) * 1000u);
}

} // extern "C"
