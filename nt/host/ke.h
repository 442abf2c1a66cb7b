// Kernel core for the host build: IRQL, spin locks, dispatcher objects (events,
// semaphores, mutexes, timers, threads), waits, DPCs, time and interlocked
// operations. Windows names and layouts for this build's pointer width;
// implemented by the simulated kernel (ntsim).
#pragma once

#include "types.h"

// ---------------------------------------------------------------------------
// IRQL
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#if defined(NT_HOST_64)
// The 64-bit scale ends at 15 and the 32-bit one at 31, so levels must be used by name:
// CLOCK_LEVEL is 13 here and 28 in the other branch.
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define DRS_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15
#else
#define CMCI_LEVEL 5
#define PROFILE_LEVEL 27
#define CLOCK1_LEVEL 28
#define CLOCK2_LEVEL 28
#define CLOCK_LEVEL 28
#define IPI_LEVEL 29
#define POWER_LEVEL 30
#define HIGH_LEVEL 31
#endif
// Follows IPI_LEVEL and so the pointer width: 14 - 2 = 12 on 64-bit, 29 - 2 = 27 on 32-bit.
#define SYNCH_LEVEL (IPI_LEVEL - 2)

typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    // Set explicitly, not by counting on: the named reasons run from 0 (Executive) to 13
    // (WrUserRequest), so 14 to 36 have no name here.
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
// The values line up with KOBJECTS: an event type equals its object type (0 or 1), and a timer
// type plus 8 gives TimerNotificationObject or TimerSynchronizationObject. Renumbering either enum
// breaks that relation.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// Dispatcher object types as stored in DISPATCHER_HEADER.Type.
typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
    // A KDPC has no DISPATCHER_HEADER, but its own Type byte also sits at offset 0, so the first
    // byte tells it apart from the waitable objects.
    DpcObject = 19,
    ThreadedDpcObject = 24
} KOBJECTS;

// A wait on up to this many objects may pass a NULL WaitBlockArray, because the thread has blocks
// of its own; a larger Count needs a caller-supplied array, up to MAXIMUM_WAIT_OBJECTS.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// A count, one past the highest usable priority (31).
#define MAXIMUM_PRIORITY 32
#define EVENT_INCREMENT 1
#define IO_NO_INCREMENT 0
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT 1
#define MUTEX_INCREMENT 1

typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD *PETHREAD;
typedef struct _KPROCESS *PKPROCESS;
typedef struct _EPROCESS *PEPROCESS;

// Events, semaphores, mutexes and timers begin with this record, which lets a wait routine take a
// plain PVOID and still find the type, the signal state and the waiters at fixed offsets.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;      // KOBJECTS
    UCHAR Signalling;
    // For example, a KEVENT is 24 / 4 = 6 on 64-bit and 16 / 4 = 4 on 32-bit.
    UCHAR Size;      // in LONGs, as Windows stores it
    UCHAR Inserted;  // timers: in the timer queue
    // Above 0 means signalled. A semaphore keeps its count here; a mutex has 1 when free, 0 when
    // owned once, and goes below 0 as its owner acquires it again.
    LONG SignalState;
    // Heads the circular list of KWAIT_BLOCK.WaitListEntry. An empty list points at itself, so an
    // initialized object must not be copied or moved to another address.
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Upper bound for Header.SignalState. On 64-bit the members take 24 + 4 = 28 bytes and padding
    // brings the record to 32.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    // Identifies the thread that may acquire the mutex again without blocking and that has to
    // release it.
    struct _KTHREAD* OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

struct _KDPC;
// A function type, not a pointer: a driver can declare its routine with it and have the signature
// checked. The routine runs at DISPATCH_LEVEL, so it must not block or touch pageable memory.
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                     PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// Numeric order is not order of urgency: MediumHighImportance is 3 but ranks below HighImportance,
// which is 2. Test for equality, not with < or >.
typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
    UCHAR Type;        // DpcObject
    UCHAR Importance;  // KDPC_IMPORTANCE
    USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    // Fixed when the DPC is initialized, whereas the two system arguments come from the call that
    // queues it.
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;     // non-NULL while the DPC is queued
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time of expiry while inserted
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
#if defined(NT_HOST_64)
    // Processor and Period together fill the last 8 bytes: 24 + 8 + 16 + 8 + 4 + 4 = 64. The
    // 32-bit record has no such member and comes to 40.
    ULONG Processor;
#endif
    LONG Period;             // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

// Joins one waiting thread to one object: WaitListEntry hangs in the object's WaitListHead, while
// NextWaitBlock chains the blocks that belong to the same wait.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    struct _KTHREAD* Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    // For a WaitAny wait, the index of the object, from which the returned status is formed.
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

typedef struct _KSPIN_LOCK_QUEUE {
    // Volatile because another processor, queueing behind this one, writes its own entry here
    // while the owner watches for it.
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Usually a local variable of the acquiring function. It is part of the lock's queue until the
// release, so it must stay in place that long, and two locks held at once need two handles.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

typedef VOID NTAPI KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// The same sizes Windows gives these records on this pointer width.
#if defined(NT_HOST_64)
static_assert(sizeof(DISPATCHER_HEADER) == 24, "DISPATCHER_HEADER layout");
static_assert(sizeof(KEVENT) == 24, "KEVENT layout");
static_assert(sizeof(KSEMAPHORE) == 32, "KSEMAPHORE layout");
static_assert(sizeof(KMUTEX) == 56, "KMUTEX layout");
static_assert(sizeof(KDPC) == 64, "KDPC layout");
static_assert(sizeof(KTIMER) == 64, "KTIMER layout");
static_assert(sizeof(KWAIT_BLOCK) == 48, "KWAIT_BLOCK layout");
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 24, "KLOCK_QUEUE_HANDLE layout");
#else
static_assert(sizeof(DISPATCHER_HEADER) == 16, "DISPATCHER_HEADER layout");
static_assert(sizeof(KEVENT) == 16, "KEVENT layout");
static_assert(sizeof(KSEMAPHORE) == 20, "KSEMAPHORE layout");
static_assert(sizeof(KMUTEX) == 32, "KMUTEX layout");
static_assert(sizeof(KDPC) == 32, "KDPC layout");
static_assert(sizeof(KTIMER) == 40, "KTIMER layout");
static_assert(sizeof(KWAIT_BLOCK) == 24, "KWAIT_BLOCK layout");
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 12, "KLOCK_QUEUE_HANDLE layout");
#endif
// Holds for both pointer widths because four single-byte members come before SignalState.
static_assert(offsetof(DISPATCHER_HEADER, SignalState) == 4, "DISPATCHER_HEADER layout");
static_assert(offsetof(KEVENT, Header) == 0 && offsetof(KTIMER, Header) == 0, "dispatcher objects start with their header");

extern "C" {

// IRQL
NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
// NewIrql must not be below the current level. Keep OldIrql, as it is the value to hand to
// KeLowerIrql.
NTHALAPI VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTHALAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
NTHALAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID);

// Spin locks
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL before taking the lock, so the holder cannot be preempted on its
// processor. The lock is not recursive: acquiring it again while holding it deadlocks.
NTHALAPI VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
// NewIrql is the level saved by the matching acquire; with nested locks, passing the outer lock's
// level too early would drop below DISPATCH_LEVEL while a lock is still held.
NTHALAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as DPC routines. It leaves the IRQL alone, so it
// pairs with KeReleaseSpinLockFromDpcLevel.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID FASTCALL KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
// Needs only the handle, which carries both the lock's address and the IRQL to restore.
NTKERNELAPI VOID FASTCALL KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID FASTCALL KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI VOID FASTCALL KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// Events
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, nonzero if the event was already signalled. Wait is TRUE only when a
// wait call follows at once.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Reports the previous state; KeClearEvent does the same reset without reporting it.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// Semaphores (releasing past the limit raises STATUS_SEMAPHORE_LIMIT_EXCEEDED)
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the count before the release. With Limit 3 and a count of 2, an Adjustment of 2 would
// give 4 and raises the exception; the count stays 2.
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Mutexes (recursive for their owner)
NTKERNELAPI VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous signal state: 0 means this call gave the mutex up, a negative value means
// the owner still holds it from earlier acquires.
NTKERNELAPI LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

// Waits
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// A satisfied WaitAny returns STATUS_WAIT_0 plus the object's index. A NULL Timeout waits without
// limit, a pointer to 0 only polls, which is the form allowed at DISPATCH_LEVEL.
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
// Interval is in 100 ns units: negative is relative, positive an absolute system time. -10000
// waits 1 ms.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Busy-waits MicroSeconds of (virtual) time; allowed at any IRQL.
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// The processor's identification (the compiler intrinsic of the Windows build): CPUID leaf
// InfoType into CPUInfo[0..3] = EAX, EBX, ECX, EDX. The simulated processor answers leaf 0
// (highest leaf 1, the vendor in EBX, EDX, ECX) and zeros for every other leaf.
void __cpuid(int CPUInfo[4], int InfoType);

// Timers
NTKERNELAPI VOID NTAPI KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Setting a timer that is still queued cancels the earlier setting first and returns TRUE;
// otherwise the result is FALSE.
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times differ in unit: a 10 ms periodic timer takes DueTime -100000 (100 ns units) and
// Period 10 (milliseconds).
NTKERNELAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE if the timer was still queued. Cancelling does not take back a DPC that an earlier expiry
// has queued, so flush or remove that before freeing its memory.
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// DPCs
NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued; the new arguments are then dropped and the routine
// runs once, with the first ones.
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// FALSE also covers a routine that has already started, so the result alone does not show that it
// has finished.
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID NTAPI KeFlushQueuedDpcs(VOID);
NTKERNELAPI VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
NTKERNELAPI VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);

// Threads
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);
NTKERNELAPI KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);
NTKERNELAPI ULONG NTAPI KeGetCurrentProcessorNumber(VOID);

// Time. Interrupt time and tick count start at 0 when the simulated machine starts;
// system time is settable (100 ns units since 1601).
NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTime(VOID);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
// Length of one tick in 100 ns units. Ticks times this value give elapsed time: at 156250, 64
// ticks are 10000000 units, or 1 s.
NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTHALAPI LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

} // extern "C"

// ---------------------------------------------------------------------------
// Interlocked operations: full barriers, return the value the WDK documents.
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, so with a reference count exactly one caller sees 0.
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, unlike InterlockedAdd: adding 3 to 5 yields 5 here and 8
// there.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) { return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST); }
// Or, And and Xor return the value before the operation, so a caller can tell whether it was the
// one that changed a bit.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) { return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    // On a mismatch the builtin stores the value it found into Comparand; on a match Comparand
    // already equals the old value. The argument false asks for the strong form: a spurious
    // failure would return Comparand and look like a successful swap.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // The old value in both cases. With 7 in memory, Comparand 7 returns 7 and stores Exchange;
    // Comparand 5 returns 7 and stores nothing.
    return Comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline VOID KeMemoryBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Restrains only the compiler's reordering; no fence instruction is issued, so the processor may
// still reorder. Use KeMemoryBarrier for ordering seen by other processors or devices.
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
