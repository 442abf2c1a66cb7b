// Completing a request, and passing one down synchronously.
#include "kernel_helpers.h"

// Ends a request with a final status, or sends it down and blocks on a stack event until the lower
// driver completes it, leaving the request with the caller.
NTSTATUS tav_complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI tav_sync_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(irp);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts completion processing here, so the I/O manager leaves the IRP alone and the woken
    // caller can still read its status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS tav_forward_irp_sync(fdx* fdx, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, tav_sync_completion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(fdx->NextLowerDriver, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}
