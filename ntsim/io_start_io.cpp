// Device queues and the StartIo model: one IRP at a time in the driver's StartIo,
// the rest waiting in the device queue (by key when the driver asks).
#include "io_device.h"

namespace {

// The queue's entries of an IRP.
PIRP irp_of(PKDEVICE_QUEUE_ENTRY entry)
{
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
}

void check_dispatch_level(const char* call)
{
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        ntsim::io::violation(call, "must be called at DISPATCH_LEVEL");
}

// Unlinks an entry the caller found under the queue's lock, which must still be held. Clearing
// Inserted is what stops KeRemoveEntryDeviceQueue from unlinking the same entry a second time.
PKDEVICE_QUEUE_ENTRY remove_entry(PKDEVICE_QUEUE queue, PLIST_ENTRY link)
{
    RemoveEntryList(link);
    auto entry = CONTAINING_RECORD(link, KDEVICE_QUEUE_ENTRY, DeviceListEntry);
    entry->Inserted = FALSE;
    UNREFERENCED_PARAMETER(queue);
    return entry;
}

// Starts `irp` in the driver's StartIo, or, when StartIo is already running on this
// device and the driver asked for deferred StartIo, leaves it to that call.
void call_start_io(PDEVICE_OBJECT device, PIRP irp)
{
    ntsim::io::DriverScope scope(device->DriverObject);
    {
        // The depth is raised under the table lock, but the lock is dropped before StartIo runs:
        // StartIo may call IoStartNextPacket, which takes this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
        ntsim::io::record_of(device)->start_io_depth++;
    }
    device->DriverObject->DriverStartIo(device, irp);
    bool again = false;
    bool cancelable = false;
    {
        std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
        ntsim::io::DeviceRecord* rec = ntsim::io::record_of(device);
        rec->start_io_depth--;
        // Only the outermost StartIo call on the device picks up deferred work, and it takes one
        // request per return. The packet started by that request comes back through this function
        // and picks up the next one.
        if (rec->start_io_depth == 0 && rec->pending_start_next) {
            rec->pending_start_next--;
            again = true;
            cancelable = rec->pending_start_cancelable;
        }
    }
    // This runs after the lock is released because start_next locks the table again. The depth is
    // 0 by now, so the call is not simply deferred once more.
    if (again)
        IoStartNextPacket(device, cancelable);
}

} // namespace

extern "C" {

VOID NTAPI KeInitializeDeviceQueue(PKDEVICE_QUEUE DeviceQueue)
{
    DeviceQueue->Type = 20; // DeviceQueueObject
    DeviceQueue->Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&DeviceQueue->DeviceListHead);
    KeInitializeSpinLock(&DeviceQueue->Lock);
    DeviceQueue->Busy = FALSE;
}

// Returns FALSE when the queue was idle: the entry is then not linked, the queue becomes busy, and
// the caller must start the request itself. TRUE means that the entry waits for a later removal.
BOOLEAN NTAPI KeInsertDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry)
{
    check_dispatch_level("KeInsertDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    BOOLEAN inserted = DeviceQueue->Busy;
    if (inserted)
        InsertTailList(&DeviceQueue->DeviceListHead, &DeviceQueueEntry->DeviceListEntry);
    else
        DeviceQueue->Busy = TRUE;
    DeviceQueueEntry->Inserted = inserted;
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return inserted;
}

// Follows the same busy protocol as KeInsertDeviceQueue, but keeps the list in ascending key
// order. The key is stored even when the entry is not queued.
BOOLEAN NTAPI KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry,
                                       ULONG SortKey)
{
    check_dispatch_level("KeInsertByKeyDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    DeviceQueueEntry->SortKey = SortKey;
    BOOLEAN inserted = DeviceQueue->Busy;
    if (inserted) {
        // After every entry with a key less than or equal to this one.
        PLIST_ENTRY next = DeviceQueue->DeviceListHead.Flink;
        while (next != &DeviceQueue->DeviceListHead &&
               CONTAINING_RECORD(next, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey <= SortKey)
            next = next->Flink;
        // Inserting at the tail of `next` places the entry just before it, or at the end of the
        // list when `next` is the head. With keys 10, 20, 30 waiting, a new 20 stops at 30 and
        // lands behind the older 20, so equal keys stay first come, first served.
        InsertTailList(next, &DeviceQueueEntry->DeviceListEntry);
    } else {
        DeviceQueue->Busy = TRUE;
    }
    DeviceQueueEntry->Inserted = inserted;
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return inserted;
}

// Called when the current request is finished. Finding nothing to remove marks the queue idle, so
// the next insert returns FALSE and starts directly; handing out an entry leaves it busy.
PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveDeviceQueue(PKDEVICE_QUEUE DeviceQueue)
{
    check_dispatch_level("KeRemoveDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&DeviceQueue->DeviceListHead))
        DeviceQueue->Busy = FALSE;
    else
        entry = remove_entry(DeviceQueue, DeviceQueue->DeviceListHead.Flink);
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return entry;
}

PKDEVICE_QUEUE_ENTRY NTAPI KeRemoveByKeyDeviceQueue(PKDEVICE_QUEUE DeviceQueue, ULONG SortKey)
{
    check_dispatch_level("KeRemoveByKeyDeviceQueue");
    KeAcquireSpinLockAtDpcLevel(&DeviceQueue->Lock);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&DeviceQueue->DeviceListHead)) {
        DeviceQueue->Busy = FALSE;
    } else {
        // The first entry with a key at or above SortKey, wrapping to the first one.
        PLIST_ENTRY link = DeviceQueue->DeviceListHead.Flink;
        // With keys 10, 20, 30 waiting, SortKey 15 picks 20, while 35 runs off the end and wraps
        // to 10. Passing the last position as the key therefore gives a one-way sweep over the
        // keys.
        while (link != &DeviceQueue->DeviceListHead &&
               CONTAINING_RECORD(link, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey < SortKey)
            link = link->Flink;
        if (link == &DeviceQueue->DeviceListHead)
            link = DeviceQueue->DeviceListHead.Flink;
        entry = remove_entry(DeviceQueue, link);
    }
    KeReleaseSpinLockFromDpcLevel(&DeviceQueue->Lock);
    return entry;
}

// Takes one given entry out, as a cancel routine needs to. Unlike the other queue calls it raises
// the IRQL itself, so it may be called below DISPATCH_LEVEL. FALSE means that the entry was not
// waiting. Busy is untouched even if the list becomes empty, since the current request still
// occupies the device.
BOOLEAN NTAPI KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE DeviceQueue, PKDEVICE_QUEUE_ENTRY DeviceQueueEntry)
{
    KIRQL irql;
    KeAcquireSpinLock(&DeviceQueue->Lock, &irql);
    BOOLEAN was = DeviceQueueEntry->Inserted;
    if (was)
        remove_entry(DeviceQueue, &DeviceQueueEntry->DeviceListEntry);
    KeReleaseSpinLock(&DeviceQueue->Lock, irql);
    return was;
}

VOID NTAPI IoSetStartIoAttributes(PDEVICE_OBJECT DeviceObject, BOOLEAN DeferredStartIo, BOOLEAN NonCancelable)
{
    std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
    ntsim::io::DeviceRecord* rec = ntsim::io::record_of(DeviceObject);
    rec->deferred_start_io = DeferredStartIo;
    rec->non_cancelable_start_io = NonCancelable;
}

// Either starts the IRP at once on an idle device or leaves it in the device queue, sorted by *Key
// when Key is given. The IRQL is raised first because the queue calls demand DISPATCH_LEVEL and
// StartIo is to run there.
VOID NTAPI IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PDRIVER_CANCEL CancelFunction)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KIRQL cancel_irql = DISPATCH_LEVEL;
    if (CancelFunction) {
        // The cancel lock is held from setting the routine until the IRP is queued or made
        // current, so a canceller that takes this lock cannot see it halfway. It is taken before
        // the queue's own lock, here and in start_next.
        IoAcquireCancelSpinLock(&cancel_irql);
        Irp->CancelRoutine = CancelFunction;
    }
    PKDEVICE_QUEUE_ENTRY entry = &Irp->Tail.Overlay.DeviceQueueEntry;
    BOOLEAN queued = Key ? KeInsertByKeyDeviceQueue(&DeviceObject->DeviceQueue, entry, *Key)
                         : KeInsertDeviceQueue(&DeviceObject->DeviceQueue, entry);
    if (!queued) {
        // CurrentIrp is set before the cancel lock is released, so a cancel routine can tell the
        // running IRP from a waiting one. The lock must be gone before StartIo, which may take it
        // itself.
        DeviceObject->CurrentIrp = Irp;
        if (CancelFunction)
            IoReleaseCancelSpinLock(cancel_irql);
        call_start_io(DeviceObject, Irp);
    } else if (CancelFunction && Irp->Cancel && IoSetCancelRoutine(Irp, nullptr)) {
        // Cancelled while it was being queued: run the cancel routine now (it releases the lock).
        Irp->CancelIrql = cancel_irql;
        // IoSetCancelRoutine returned the old routine, so no one else has claimed it and it runs
        // once. CancelIrql holds the level that the routine must restore when it releases the
        // lock.
        CancelFunction(DeviceObject, Irp);
    } else if (CancelFunction) {
        IoReleaseCancelSpinLock(cancel_irql);
    }
    KeLowerIrql(irql);
}

// Common path of both start-next calls: a null key takes the head of the queue, otherwise the key
// picks the entry.
static void start_next(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable, const ULONG* key)
{
    {
        std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
        ntsim::io::DeviceRecord* rec = ntsim::io::record_of(DeviceObject);
        // Deferring keeps StartIo from being re-entered while a call is still on the stack.
        // Without the attribute, a call from inside StartIo nests another StartIo directly.
        if (rec->deferred_start_io && rec->start_io_depth > 0) {
            // Called from inside StartIo: run once StartIo has returned.
            rec->pending_start_next++;
            rec->pending_start_cancelable = Cancelable;
            return;
        }
        // The device attribute overrides the caller's argument. A deferred call returned above, so
        // it meets this test when it is replayed.
        if (rec->non_cancelable_start_io)
            Cancelable = FALSE;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Stays null if the queue turns out to be empty, leaving no finished IRP behind as the current
    // one.
    DeviceObject->CurrentIrp = nullptr;
    KIRQL cancel_irql = DISPATCH_LEVEL;
    if (Cancelable)
        IoAcquireCancelSpinLock(&cancel_irql);
    PKDEVICE_QUEUE_ENTRY entry = key ? KeRemoveByKeyDeviceQueue(&DeviceObject->DeviceQueue, *key)
                                     : KeRemoveDeviceQueue(&DeviceObject->DeviceQueue);
    if (entry) {
        PIRP irp = irp_of(entry);
        DeviceObject->CurrentIrp = irp;
        if (Cancelable)
            IoReleaseCancelSpinLock(cancel_irql);
        call_start_io(DeviceObject, irp);
    } else if (Cancelable) {
        IoReleaseCancelSpinLock(cancel_irql);
    }
    KeLowerIrql(irql);
}

VOID NTAPI IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable)
{
    start_next(DeviceObject, Cancelable, nullptr);
}

VOID NTAPI IoStartNextPacketByKey(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable, ULONG Key)
{
    start_next(DeviceObject, Cancelable, &Key);
}

} // extern "C"
