// System threads, the current thread, and the object and handle routines.
#include <cstdio>

#include "io_failures.h"
#include "irql.h"

using namespace ntsim;

namespace {
_OBJECT_TYPE thread_type{"Thread"};
// ObReferenceObjectByHandle compares a caller's type with this pointer; drivers reach the same
// value as *PsThreadType.
POBJECT_TYPE thread_type_pointer = &thread_type;
}

extern "C" {

POBJECT_TYPE* PsThreadType = &thread_type_pointer;

// The access mask, object attributes and process handle are ignored. Both early failures return
// before a thread exists and leave *ThreadHandle untouched.
NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                                    PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    const Call c = enter("PsCreateSystemThread");
    if (!check_irql_at_most(c, PASSIVE_LEVEL))
        return STATUS_INVALID_DEVICE_STATE;
    if (ntsim::io::inject_failure(ntsim::io::Allocation::Thread))
        return STATUS_INSUFFICIENT_RESOURCES;
    Thread* t;
    {
        // Held from the thread's creation until its handle is open, so code that takes this lock
        // does not meet the thread without its object entry.
        Core::Lock lk(c.k.lock);
        char name[48];
        std::snprintf(name, sizeof name, "system thread %p", reinterpret_cast<void*>(StartRoutine));
        // Runs on the new thread. A start routine that simply returns gets the same exit check
        // here that PsTerminateSystemThread makes for one that ends itself.
        t = c.k.start_thread(name, Thread::Kind::System, PASSIVE_LEVEL, [StartRoutine, StartContext] {
            StartRoutine(StartContext);
            Thread* self = current_thread();
            self->core.check_thread_exit(self, "system thread");
        });
        // The thread holds a reference to itself until it ends.
        c.k.objects.insert(t->kthread(), thread_type_pointer, "thread \"" + t->name + "\"");
        *ThreadHandle = c.k.objects.open_handle(t->kthread());
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        // The same id * 4 that PsGetCurrentThreadId returns inside the thread, so the two can be
        // compared: id 3 gives 12 in both.
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t->id) * 4);
    }
    return STATUS_SUCCESS;
}

// Does not return: it jumps back to the thread's exit_jump and abandons the driver's frames. The
// jump also skips the check at the end of the start lambda, so the check is made here first.
// Without a current thread there is nowhere to jump, hence the abort. The exit status is ignored.
NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS)
{
    const Call c = enter("PsTerminateSystemThread");
    Thread* t = require_thread(c);
    if (t == nullptr)
        std::abort();
    if (t->kind != Thread::Kind::System)
        c.fail("the calling thread is not a system thread");
    t->core.check_thread_exit(t, c.name);
    std::longjmp(t->exit_jump, 1);
}

// Gives 0 on a thread the simulator does not know.
HANDLE NTAPI PsGetCurrentThreadId(VOID)
{
    Thread* t = current_thread();
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t ? t->id : 0) * 4);
}

PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    Thread* t = current_thread();
    return t ? t->kthread() : nullptr;
}

PETHREAD NTAPI PsGetCurrentThread(VOID)
{
    Thread* t = current_thread();
    return t ? &t->object : nullptr;
}

// Follows the object's Sim pointer back to the simulator's thread, so the argument must be a
// thread object made by the simulator.
BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread) { return Thread->Tcb.Sim->kind == Thread::Kind::System; }

// Reads the old priority and stores the new one under one lock, so the value returned is the one
// replaced. Priority 0 is outside the accepted range.
KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    const Call c = enter("KeSetPriorityThread");
    check_irql_at_most(c, DISPATCH_LEVEL);
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY)
        c.fail("priority " + std::to_string(Priority) + " is outside 1..31");
    Core::Lock lk(c.k.lock);
    const KPRIORITY old = Thread->Sim->priority;
    Thread->Sim->priority = Priority;
    return old;
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread)
{
    Core& k = core();
    Core::Lock lk(k.lock);
    return Thread->Sim->priority;
}

// Every thread reports processor 0, so per-processor data indexed by this number uses its first
// slot.
ULONG NTAPI KeGetCurrentProcessorNumber(VOID) { return 0; }

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                         PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation)
{
    const Call c = enter("ObReferenceObjectByHandle");
    check_irql_at_most(c, PASSIVE_LEVEL);
    // Written before the handle is looked at, so the caller gets zeros even when the call then
    // fails.
    if (HandleInformation != nullptr)
        *HandleInformation = OBJECT_HANDLE_INFORMATION{0, 0};
    // The current-thread pseudo-handle is resolved from the calling thread instead of the handle
    // table. A null ObjectType accepts it; a type other than the thread type is a mismatch.
    if (Handle == NtCurrentThread()) {
        Thread* t = require_thread(c);
        if (t == nullptr || (ObjectType != nullptr && ObjectType != thread_type_pointer))
            return STATUS_OBJECT_TYPE_MISMATCH;
        if (!c.k.objects.contains(t->kthread()))
            return STATUS_INVALID_HANDLE;
        c.k.objects.reference(c.name, t->kthread());
        *Object = t->kthread();
        return STATUS_SUCCESS;
    }
    return c.k.objects.reference_by_handle(Handle, ObjectType, Object);
}

// Reports itself as ObReferenceObject, the name drivers write, which the kernel headers map to
// this function.
LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    const Call c = enter("ObReferenceObject");
    return c.k.objects.reference(c.name, Object);
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    const Call c = enter("ObDereferenceObject");
    check_irql_at_most(c, DISPATCH_LEVEL);
    return c.k.objects.dereference(c.name, Object);
}

NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    const Call c = enter("ZwClose");
    check_irql_at_most(c, PASSIVE_LEVEL);
    const NTSTATUS status = c.k.objects.close(Handle);
    // An unopened handle is also reported as a driver error; other statuses are just returned.
    if (status == STATUS_INVALID_HANDLE)
        c.fail("handle " + hex(Handle) + " is not open");
    return status;
}

} // extern "C"
