/*
 * Routes SCSI IRPs by device object and runs them one at a time through the function device's
 * StartIo. A child's IRP takes the child's remove lock, gets the child's LUN and is passed to the
 * parent, which takes its own lock and queues it. StartIo answers every request before it returns,
 * and that completion starts the next packet and drops the function device's lock. uIoIsRunning
 * and DeviceIsIdle tell whether a command is in progress.
 */
#include "scsi_dispatch.h"

#include "general.h"
#include "pnp_pdo.h"
#include "scsi_commands.h"
#include "trace.h"

namespace {

PSCSI_REQUEST_BLOCK srb_of(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Scsi.Srb; }

NTSTATUS NTAPI child_srb_done(PDEVICE_OBJECT Pdo, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    // The pending mark of the lower driver has to be carried up to this stack location, since the
    // dispatch routine returned the parent's status unchanged.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    release_removelock(&pdo_of(Pdo)->RemoveLock);
    return STATUS_SUCCESS;
}

// The child's SRB goes to the function device with the child's LUN.
NTSTATUS PdoDispatchScsi(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    NTSTATUS status = acquire_removelock(&child->RemoveLock);
    if (!NT_SUCCESS(status))
        return CompleteRequest(Irp, status, 0);
    PSCSI_REQUEST_BLOCK srb = srb_of(Irp);
    if (srb == nullptr) {
        release_removelock(&child->RemoveLock);
        return CompleteRequest(Irp, STATUS_NOT_SUPPORTED, 0);
    }
    // The function device finds the child by this LUN, so whatever the sender put there is
    // overwritten.
    srb->Lun = static_cast<UCHAR>(child->uLunNum);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    // Called on success, error and cancel alike, so the child's remove lock is released whatever
    // the outcome.
    IoSetCompletionRoutine(Irp, child_srb_done, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(child->parent, Irp);
}

// Queued for StartIo under the function device's remove lock, which the
// completion of the request releases.
NTSTATUS FdoDispatchScsi(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    if (pdx->DevicePnPState == Stopped)
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_STATE, 0);
    const NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        return CompleteRequest(Irp, status, 0);
    }
    // Marked before queueing: IoStartPacket can run StartIo at once, and the IRP may be completed
    // before it returns.
    IoMarkIrpPending(Irp);
    IoStartPacket(Fdo, Irp, nullptr, nullptr);
    return STATUS_PENDING;
}

// Completion of a request StartIo answered itself.
void start_io_complete(fdo_pdx* pdx, PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    // The remove lock goes last, because StartNextPacket still uses the device extension.
    CompleteRequest(Irp, status, information);
    StartNextPacket(pdx);
    release_removelock(&pdx->RemoveLock);
}

} // namespace

NTSTATUS NTAPI DispatchScsi(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispatchScsi(DeviceObject, Irp) : PdoDispatchScsi(DeviceObject, Irp);
}

void StartNextPacket(fdo_pdx* pdx)
{
    // IoStartNextPacket may call DriverStartIo before it returns, which sets the flag again for a
    // command; a flag still 0 afterwards means that the device is idle.
    pdx->uIoIsRunning = 0;
    IoStartNextPacket(pdx->Fdo, FALSE);
    if (!pdx->uIoIsRunning)
        KeSetEvent(&pdx->DeviceIsIdle, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI DriverStartIo(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    PSCSI_REQUEST_BLOCK srb = srb_of(Irp);
    if (srb == nullptr || srb->Length != sizeof(SCSI_REQUEST_BLOCK))
        return start_io_complete(pdx, Irp, STATUS_NOT_SUPPORTED, 0);
    if (pdx->IsRemove) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return start_io_complete(pdx, Irp, STATUS_DEVICE_REMOVED, 0);
    }
    // Success is set in advance; the failing paths below overwrite it.
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = SCSISTAT_GOOD;
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        break;
    case SRB_FUNCTION_CLAIM_DEVICE:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_FLUSH_QUEUE:
    case SRB_FUNCTION_LOCK_QUEUE:
    case SRB_FUNCTION_UNLOCK_QUEUE:
        return start_io_complete(pdx, Irp, STATUS_SUCCESS, 0);
    default:
        // A refused function does not report success in its SRB.
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return start_io_complete(pdx, Irp, STATUS_NOT_SUPPORTED, 0);
    }
    // Tested again here because the device can stop while the request waits in the queue. The
    // functions answered above do not need a started device.
    if (pdx->DevicePnPState == Stopped) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return start_io_complete(pdx, Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }

    // StartIo runs at DISPATCH_LEVEL, so the lock is taken without raising the IRQL.
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    pdx->uIoIsRunning = 1;
    KeClearEvent(&pdx->DeviceIsIdle);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);

    const LONG result = Scsi_DispatchCdb(pdx, srb);
    // Error words have the top bit set and so are negative: code 0x83 gives 0x83000000. Other
    // results are byte counts and go into the IRP's information field.
    if (scsi_is_error(result)) {
        Scsi_SetSenseData(srb, result);
        return start_io_complete(pdx, Irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    start_io_complete(pdx, Irp, STATUS_SUCCESS, static_cast<ULONG>(result));
}
