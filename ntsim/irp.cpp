// IRP life: allocation, IoCallDriver, completion with completion routines run
// bottom-up, and the verifier's checks on each step.
#include <cstdlib>
#include <cstring>
#include <new>

#include "io_failures.h"
#include "io_state.h"
#include "io_user.h"

namespace ntsim::io {

namespace {

// Tracks IRPs in a table keyed by address and checks them as they move through a driver stack.
// IoAllocateIrp and IoInitializeIrp enter an IRP in the table, IofCallDriver moves it one stack
// location down and runs the dispatch routine there, and IofCompleteRequest walks it back up
// through the completion routines. IoFreeIrp only marks the record Freed and queues it in a
// quarantine, so later use of the same address can still be recognised. The table is shared under
// table_lock(), which is released before a driver routine runs because such routines call back
// into these functions.
constexpr size_t kQuarantine = 512;

std::string describe(PIRP irp)
{
    char text[64];
    std::snprintf(text, sizeof text, "IRP %p", static_cast<void*>(irp));
    return text;
}

} // namespace

IrpTable& irps()
{
    return state().irps;
}

// The pointer leads into the table itself and is null for an unknown address. Freed records are
// found too while they are in quarantine, so callers that need a live IRP go through live_record.
IrpRecord* IrpTable::find(PIRP irp)
{
    auto it = records_.find(irp);
    return it == records_.end() ? nullptr : &it->second;
}

IrpRecord& IrpTable::add(PIRP irp, bool heap, CCHAR stack_size)
{
    // A leftover quarantine entry would let a later retire drop this address too early: once the
    // IRP is freed again, the old entry reaches the front first and takes the record with it.
    for (auto it = quarantine_.begin(); it != quarantine_.end(); ++it) {
        if (*it == irp) { // a driver's own IRP memory used again
            quarantine_.erase(it);
            break;
        }
    }
    IrpRecord& rec = records_[irp];
    // Starting from an empty record also wipes the old call numbers, which is how an IofCallDriver
    // still waiting on the previous use notices that the IRP has changed hands.
    rec = IrpRecord{};
    rec.heap = heap;
    rec.allocated_by = current_driver();
    // Levels are indexed directly by CurrentLocation, which runs from 1 to stack_size + 1. With a
    // stack size of 2 the vector has 4 entries, 0 to 3, and calls use entries 1 and 2.
    rec.levels.resize(static_cast<size_t>(stack_size) + 2);
    return rec;
}

// Keeps both the record and any heap memory after the free, so a stale pointer still meets a
// record in state Freed. With a limit of 512, the 513th quarantined IRP pushes out the oldest one.
void IrpTable::retire(PIRP irp)
{
    IrpRecord* rec = find(irp);
    if (!rec)
        return;
    rec->state = IrpState::Freed;
    quarantine_.push_back(irp);
    while (quarantine_.size() > kQuarantine) {
        PIRP old = quarantine_.front();
        quarantine_.pop_front();
        auto it = records_.find(old);
        if (it != records_.end() && it->second.state == IrpState::Freed) {
            // Memory passed to IoInitializeIrp belongs to the driver, so only its record is
            // dropped.
            if (it->second.heap)
                ::operator delete(old);
            records_.erase(it);
        }
    }
}

// Counts an IRP as held when the driver allocated it or when it currently sits at one of the
// driver's devices. Freed records are skipped.
std::vector<PIRP> IrpTable::held_by(PDRIVER_OBJECT driver)
{
    std::vector<PIRP> out;
    for (auto& [irp, rec] : records_) {
        if (rec.state == IrpState::Freed)
            continue;
        bool in_device = false;
        // The range check comes first because an IRP at StackCount + 1 has no current stack
        // location to read.
        if (rec.state == IrpState::InDriver && irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
            PDEVICE_OBJECT dev = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            in_device = dev && dev->DriverObject == driver;
        }
        if (in_device || rec.allocated_by == driver)
            out.push_back(irp);
    }
    return out;
}

// Quarantined IRPs still have their records, so walking records_ alone frees each heap block once,
// whether the IRP is live or already retired.
void IrpTable::clear()
{
    for (auto& [irp, rec] : records_)
        if (rec.heap)
            ::operator delete(irp);
    records_.clear();
    quarantine_.clear();
}

// Reports a violation and returns null for an unknown or freed IRP. A record in state Completed
// passes, so callers that must refuse it test for that themselves. Call it with the table lock
// held.
IrpRecord* live_record(const char* call, PIRP irp)
{
    IrpRecord* rec = irps().find(irp);
    if (!rec) {
        violation(call, describe(irp) + " is not an IRP the I/O manager knows");
        return nullptr;
    }
    if (rec->state == IrpState::Freed) {
        bool completing = std::strcmp(call, "IoCompleteRequest") == 0;
        violation(call, describe(irp) + (completing ? " completed twice: it was already completed and released"
                                                    : " used after completion: it was already completed and released"));
        return nullptr;
    }
    return rec;
}

// Compares a location's pending mark with what its dispatch routine returned,
// once both are known. Table lock held.
static void check_pending(PIRP irp, IrpLevel& l)
{
    // The two facts arrive in either order: a driver that completes inside its dispatch routine
    // sets completed first, one that completes later sets returned first. Whichever side comes
    // second does the comparison.
    if (!l.returned || !l.completed)
        return;
    std::string who = l.driver ? narrow(from_unicode(&l.driver->DriverName)) : std::string("a driver");
    if (l.returned_pending && !l.marked_pending)
        violation("IoCallDriver", "dispatch routine of " + who + " returned STATUS_PENDING without IoMarkIrpPending (" +
                                      describe(irp) + ")");
    if (!l.returned_pending && l.marked_pending)
        violation("IoCallDriver", "dispatch routine of " + who +
                                      " marked the IRP pending but returned another status (" + describe(irp) + ")");
    l.returned = l.completed = false; // checked once
}

} // namespace ntsim::io

using namespace ntsim::io;

// Puts the IRP above its last location, ready for a first call. With two locations CurrentLocation
// starts at 3 and the pointer stands one past the array that follows the IRP header, so the number
// and the pointer must always move together.
static void initialize_irp(PIRP irp, USHORT size, CCHAR stack_size)
{
    std::memset(irp, 0, size);
    irp->Type = 6;
    irp->Size = size;
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
}

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    // The stack size is tested first, so an invalid request does not reach the failure injection.
    if (StackSize < 1 || inject_failure(Allocation::Irp))
        return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto irp = static_cast<PIRP>(::operator new(size, std::nothrow));
    if (!irp)
        return nullptr;
    initialize_irp(irp, size, StackSize);
    std::lock_guard<std::mutex> lock(table_lock());
    irps().add(irp, true, StackSize);
    return irp;
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    if (PacketSize < IoSizeOfIrp(StackSize))
        violation("IoInitializeIrp", "packet of " + std::to_string(PacketSize) + " bytes is too small for " +
                                         std::to_string(StackSize) + " stack locations");
    initialize_irp(Irp, PacketSize, StackSize);
    std::lock_guard<std::mutex> lock(table_lock());
    // Marked as not from the heap, so the table never deletes the driver's memory. An earlier
    // record for the same address is replaced.
    irps().add(Irp, false, StackSize);
}

// Refuses an IRP that a driver still holds, but accepts one that was never sent, one taken back by
// a completion routine and one completed to the top.
VOID NTAPI IoFreeIrp(PIRP Irp)
{
    std::lock_guard<std::mutex> lock(table_lock());
    IrpRecord* rec = live_record("IoFreeIrp", Irp);
    if (!rec)
        return;
    if (rec->state == IrpState::InDriver) {
        violation("IoFreeIrp", describe(Irp) + " freed while a driver still holds it");
        return;
    }
    // Reported, yet still retired: the record becomes Freed while the memory stays with the
    // driver.
    if (!rec->heap)
        violation("IoFreeIrp", describe(Irp) + " was not allocated by IoAllocateIrp");
    irps().retire(Irp);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    std::lock_guard<std::mutex> lock(table_lock());
    IrpRecord* rec = live_record("IoReuseIrp", Irp);
    if (!rec)
        return;
    if (rec->state == IrpState::InDriver) {
        violation("IoReuseIrp", describe(Irp) + " reused while a driver still holds it");
        return;
    }
    // initialize_irp zeroes the whole packet, so the flags have to be carried across it.
    UCHAR allocation_flags = Irp->AllocationFlags;
    initialize_irp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocation_flags;
    Irp->IoStatus.Status = Iostatus;
    // add overwrites the very record rec points to and sets allocated_by to the current driver, so
    // both values are copied out first and the original allocator is put back afterwards.
    bool heap = rec->heap;
    PDRIVER_OBJECT by = rec->allocated_by;
    IrpRecord& fresh = irps().add(Irp, heap, Irp->StackCount);
    fresh.allocated_by = by;
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    uint64_t seq;
    CHAR level;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        IrpRecord* rec = live_record("IoCallDriver", Irp);
        if (!rec)
            return STATUS_INVALID_PARAMETER;
        if (rec->state == IrpState::Completed) {
            violation("IoCallDriver", describe(Irp) + " sent again after its completion ran to the top");
            return STATUS_INVALID_PARAMETER;
        }
        // With StackCount 2 the location starts at 3, the first call moves it to 2 and the second
        // to 1. A third call has nowhere to go and is refused before anything is changed.
        if (Irp->CurrentLocation <= 1) {
            violation("IoCallDriver", describe(Irp) + " has no stack location left for device " +
                                          std::to_string(reinterpret_cast<uintptr_t>(DeviceObject)) +
                                          " (StackCount " + std::to_string(Irp->StackCount) + ")");
            return STATUS_INVALID_PARAMETER;
        }
        Irp->CurrentLocation--;
        Irp->Tail.Overlay.CurrentStackLocation--;
        level = Irp->CurrentLocation;
        // The number identifies this particular call, so that after the dispatch routine returns
        // its result is not matched with a later use of the same IRP and level.
        seq = irps().next_call_seq();
        rec->levels[static_cast<size_t>(level)] = IrpLevel{seq, DeviceObject->DriverObject};
        rec->state = IrpState::InDriver;
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    NTSTATUS status;
    {
        DriverScope scope(driver);
        status = driver->MajorFunction[sp->MajorFunction](DeviceObject, Irp);
    }

    std::lock_guard<std::mutex> lock(table_lock());
    // The IRP may have been completed and freed by now, so only the table and the saved level are
    // consulted, not the IRP's memory. A quarantined record still has its levels, which keeps the
    // pending check possible.
    IrpRecord* rec = irps().find(Irp);
    if (!rec || rec->levels.size() <= static_cast<size_t>(level) || rec->levels[static_cast<size_t>(level)].call_seq != seq)
        return status; // reused for another request meanwhile: nothing left to compare
    IrpLevel& l = rec->levels[static_cast<size_t>(level)];
    l.returned = true;
    l.returned_pending = status == STATUS_PENDING;
    check_pending(Irp, l);
    return status;
}

NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

// Validates the IRP under the lock, then climbs one location at a time until a completion routine
// takes the IRP back or the top is passed. A failed check returns before any routine runs and
// leaves the IRP where it was.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    {
        std::lock_guard<std::mutex> lock(table_lock());
        IrpRecord* rec = live_record("IoCompleteRequest", Irp);
        if (!rec)
            return;
        if (rec->state == IrpState::Completed) {
            violation("IoCompleteRequest", describe(Irp) + " completed twice");
            return;
        }
        // Above the last location there is nothing to complete. completed_once tells an IRP that
        // has already climbed past its top location from one that was never sent.
        if (Irp->CurrentLocation > Irp->StackCount) {
            violation("IoCompleteRequest", describe(Irp) + (rec->completed_once
                                                                 ? " completed twice"
                                                                 : " completed by a driver it was never sent to"));
            return;
        }
        if (Irp->CancelRoutine) {
            violation("IoCompleteRequest", describe(Irp) + " completed with its cancel routine still set");
            return;
        }
        if (Irp->IoStatus.Status == STATUS_PENDING) {
            violation("IoCompleteRequest", describe(Irp) + " completed with status STATUS_PENDING");
            return;
        }
        // IoFreeIrp and IoReuseIrp refuse an IRP in state InDriver, so the state has to change
        // before a routine may free, reuse or resend it.
        rec->state = IrpState::Idle; // completion routines may take it back
    }

    // For an IRP at location 1 of 2, the passes handle locations 1 and 2 and the loop ends at 3.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
        {
            std::lock_guard<std::mutex> lock(table_lock());
            IrpRecord* rec = irps().find(Irp);
            // The record is looked up again on each pass because the lock was dropped while a
            // completion routine ran.
            IrpLevel& l = rec->levels[static_cast<size_t>(Irp->CurrentLocation)];
            l.completed = true;
            l.marked_pending = Irp->PendingReturned;
            check_pending(Irp, l);
            if (Irp->CurrentLocation == Irp->StackCount)
                rec->completed_once = true;
        }
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;

        // The routine and its context are copied out because the location is zeroed before the
        // call.
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL)));
        // The finished location is cleared, as the system does, so nothing below reads stale state.
        std::memset(sp, 0, sizeof *sp);

        if (invoke) {
            // A completion routine is stored in the location below the driver that set it. The IRP
            // has already moved up, so its current location now names that driver's device, or
            // none above the top.
            bool top = Irp->CurrentLocation > Irp->StackCount;
            PDEVICE_OBJECT dev = top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            PDRIVER_OBJECT owner;
            {
                // The routine at the top is the one of whoever allocated the IRP.
                std::lock_guard<std::mutex> lock(table_lock());
                owner = dev ? dev->DriverObject : irps().find(Irp)->allocated_by;
            }
            NTSTATUS result;
            {
                DriverScope scope(owner);
                result = routine(dev, Irp, context);
            }
            // Irp must not be touched after this result, since the routine may already have freed
            // it.
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the routine's owner has the IRP again and completes or frees it
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine run at this level, the pending mark is passed up here. A routine
            // that does run has to pass it on itself.
            IoMarkIrpPending(Irp);
        }
    }

    bool threaded;
    {
        std::lock_guard<std::mutex> lock(table_lock());
        IrpRecord* rec = irps().find(Irp);
        rec->state = IrpState::Completed;
        threaded = rec->threaded;
        // An IRP a driver made with IoAllocateIrp (or IoInitializeIrp) has no thread
        // to finish it: the system would queue the completion to a thread that never
        // asked and crash, so the driver's completion routine must stop completion
        // with STATUS_MORE_PROCESSING_REQUIRED. (IRPs a test body makes stand for the
        // system's own requests and are not checked.)
        if (!threaded && rec->allocated_by)
            violation("IoCompleteRequest", describe(Irp) + " from IoAllocateIrp completed to the top: its completion "
                                                           "routine must return STATUS_MORE_PROCESSING_REQUIRED");
    }
    // Called after the lock is released and as the last step, because finishing the request also
    // frees the IRP.
    if (threaded)
        finish_caller_request(Irp);
}

VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IofCompleteRequest(Irp, PriorityBoost);
}

NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                        BOOLEAN InvokeOnCancel)
{
    // The system's variant keeps the driver loaded until the routine has run; a
    // simulated driver is only unloaded by the test, after its IRPs are done.
    UNREFERENCED_PARAMETER(DeviceObject);
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

} // extern "C"
