// Remove locks: a count of I/O in flight that IoReleaseRemoveLockAndWait drains
// before a device goes away.
#include "io_internal.h"

extern "C" {

VOID NTAPI IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                    ULONG HighWatermark, ULONG RemlockSize)
{
    UNREFERENCED_PARAMETER(AllocateTag);
    // The three driver-tuning arguments have no effect here; only the size is checked.
    UNREFERENCED_PARAMETER(MaxLockedMinutes);
    UNREFERENCED_PARAMETER(HighWatermark);
    if (RemlockSize != sizeof(IO_REMOVE_LOCK))
        ntsim::io::violation("IoInitializeRemoveLock", "remove lock size " + std::to_string(RemlockSize) +
                                                           " does not match IO_REMOVE_LOCK");
    Lock->Removed = FALSE;
    // The count starts at 1 for the lock itself, so ordinary acquire and release pairs return it
    // to 1 and leave the event unset until removal.
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS NTAPI IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                     ULONG RemlockSize)
{
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(File);
    UNREFERENCED_PARAMETER(Line);
    UNREFERENCED_PARAMETER(RemlockSize);
    // The count goes up before Removed is read. Checking first would let the drain reach zero and
    // return between the check and the increment, with this caller still going ahead.
    InterlockedIncrement(&RemoveLock->IoCount);
    if (RemoveLock->Removed) {
        // The drain may have counted this short-lived increment and be waiting on it, so undoing
        // it has to signal at zero just as a release does. The caller holds nothing after
        // STATUS_DELETE_PENDING and must not release.
        if (InterlockedDecrement(&RemoveLock->IoCount) == 0)
            KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID NTAPI IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(RemlockSize);
    LONG count = InterlockedDecrement(&RemoveLock->IoCount);
    if (count < 0)
        ntsim::io::violation("IoReleaseRemoveLock", "remove lock released more often than it was acquired");
    if (count == 0)
        KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    UNREFERENCED_PARAMETER(Tag);
    UNREFERENCED_PARAMETER(RemlockSize);
    // Removed is set before the counts drop so that new acquisitions fail while the drain runs.
    RemoveLock->Removed = TRUE;
    // The caller's own acquisition, then the initial count: what remains is I/O in flight.
    InterlockedDecrement(&RemoveLock->IoCount);
    // With one other I/O in flight the count is 3, the two decrements leave 1, and that I/O's
    // release sets the event. A release that comes before the wait is not lost, as a notification
    // event stays signalled.
    if (InterlockedDecrement(&RemoveLock->IoCount) > 0)
        KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

} // extern "C"
