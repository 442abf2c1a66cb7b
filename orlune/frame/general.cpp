#include "general.h"

POOL_TYPE PoolType = NonPagedPool;
ULONG MdlMappingFlag = 0;

void init_removelock(remove_lock* lock)
{
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
    lock->Removed = 0;
    lock->IoCount = 1;
}

// The count is raised before the removed flag is tested, so that a removal that
// starts at the same time either sees this hold and waits for it, or this
// acquire sees the flag and gives the hold back.
NTSTATUS acquire_removelock(remove_lock* lock)
{
    InterlockedIncrement(&lock->IoCount);
    if (lock->Removed) {
        release_removelock(lock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

void release_removelock(remove_lock* lock)
{
    if (InterlockedDecrement(&lock->IoCount) == 0)
        KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void release_removelock_and_wait(remove_lock* lock)
{
    lock->Removed = 1;
    release_removelock(lock);
    release_removelock(lock);
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassDown(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(fdo_of(Fdo)->NextLowerDevice, Irp);
}

bool caller_is_administrator(PIRP Irp)
{
    return Irp->RequestorMode == KernelMode ||
           SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), Irp->RequestorMode);
}
