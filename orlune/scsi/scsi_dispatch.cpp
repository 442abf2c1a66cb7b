#include "scsi_dispatch.h"

#include "../frame/general.h"
#include "../pnp/pnp_pdo.h"
#include "../power/pwr.h"
#include "../power/rtd3_idle.h"
#include "scsi_commands.h"
#include "scsi_ms_commands.h"
#include "scsi_rw_setup.h"
#include "../ms/ms_host.h"
#include "../sd/sd_host.h"
#include "../sd/sd_sffdisk.h"
#include "../frame/trace.h"

namespace {

PSCSI_REQUEST_BLOCK srb_of(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.Scsi.Srb; }

// Context: the IRP's own MDL when the way down carried a partial MDL in its place.
NTSTATUS NTAPI child_srb_done(PDEVICE_OBJECT Pdo, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (Context != nullptr) {
        IoFreeMdl(Irp->MdlAddress);
        Irp->MdlAddress = static_cast<PMDL>(Context);
    }
    release_removelock(&pdo_of(Pdo)->RemoveLock);
    return STATUS_SUCCESS;
}

// A disk class driver that splits a transfer sends each piece over the whole
// request's MDL with DataBuffer at the piece's place in it. The piece travels
// with a partial MDL of its own range, so that everything below moves its data
// from DataBuffer on. A range outside the IRP's MDL is refused.
NTSTATUS child_data_mdl(PIRP Irp, PSCSI_REQUEST_BLOCK srb, PMDL* partial)
{
    *partial = nullptr;
    PMDL mdl = Irp->MdlAddress;
    if (mdl == nullptr || srb->DataBuffer == MmGetMdlVirtualAddress(mdl))
        return STATUS_SUCCESS;
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
    const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(srb->DataBuffer);
    const ULONG size = MmGetMdlByteCount(mdl);
    if (at < start || at - start >= size || srb->DataTransferLength > size - (at - start)) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return STATUS_INVALID_PARAMETER;
    }
    *partial = IoAllocateMdl(srb->DataBuffer, srb->DataTransferLength, FALSE, FALSE, nullptr);
    if (*partial == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoBuildPartialMdl(mdl, *partial, srb->DataBuffer, srb->DataTransferLength);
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
    srb->Lun = static_cast<UCHAR>(child->uLunNum);
    PMDL partial;
    status = child_data_mdl(Irp, srb, &partial);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(parent_of(child));
        release_removelock(&child->RemoveLock);
        return CompleteRequest(Irp, status, 0);
    }
    PMDL own = nullptr;
    if (partial != nullptr) {
        own = Irp->MdlAddress;
        Irp->MdlAddress = partial;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, child_srb_done, own, TRUE, TRUE, TRUE);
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
    IoMarkIrpPending(Irp);
    IoStartPacket(Fdo, Irp, nullptr, nullptr);
    return STATUS_PENDING;
}


} // namespace

NTSTATUS NTAPI DispatchScsi(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispatchScsi(DeviceObject, Irp) : PdoDispatchScsi(DeviceObject, Irp);
}

void StartNextPacket(fdo_pdx* pdx)
{
    pdx->uIoIsRunning = 0;
    IoStartNextPacket(pdx->Fdo, FALSE);
    if (!pdx->uIoIsRunning)
        KeSetEvent(&pdx->DeviceIsIdle, IO_NO_INCREMENT, FALSE);
}

namespace {

// The CDB dispatcher: READ(10) and WRITE(10) go to their set-up and are
// completed by the SCSI thread; every other command is answered here.
void dispatch_cdb(fdo_pdx* pdx, PIRP Irp, PSCSI_REQUEST_BLOCK srb)
{
    Scsi_TakeCdb(pdx, srb);
    const UCHAR opcode = srb->Cdb[0];
    if (opcode == SCSIOP_READ || opcode == SCSIOP_WRITE) {
        LONG check = Scsi_CheckRw(pdx, srb);
        if (!check) {
            const NTSTATUS status = Scsi_StartRwIo(pdx, Irp, srb);
            if (NT_SUCCESS(status))
                return;
            ERR_RECORD(pdx);
            srb->SrbStatus = SRB_STATUS_ERROR;
            return start_io_finish(pdx, Irp, status, 0);
        }
        Scsi_SetSenseData(srb, check);
        return start_io_finish(pdx, Irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    const LONG result = Scsi_DispatchCdb(pdx, srb);
    if (scsi_is_error(result)) {
        ERR_RECORD(pdx);
        Scsi_SetSenseData(srb, result);
        return start_io_finish(pdx, Irp, STATUS_IO_DEVICE_ERROR, 0);
    }
    start_io_finish(pdx, Irp, STATUS_SUCCESS, static_cast<ULONG>(result));
}

void mark_running(fdo_pdx* pdx)
{
    pdx->uIoIsRunning = 1;
    KeCancelTimer(&pdx->AspmTimer);
    KeClearEvent(&pdx->DeviceIsIdle);
}

} // namespace

bool wait_d0_and_mark_running(fdo_pdx* pdx)
{
    for (;;) {
        rtd3_power_up_device(pdx, FALSE);
        if (!wait_bounded(&pdx->PwrOnEvent, POWER_WAIT_LIMIT_MS))
            return false;
        KIRQL irql;
        KeAcquireSpinLock(&pdx->IoLock, &irql);
        const bool up = pdx->PowerState == PowerDeviceD0;
        if (up)
            mark_running(pdx);
        KeReleaseSpinLock(&pdx->IoLock, irql);
        if (up)
            return true;
    }
}

namespace {

// PASSIVE_LEVEL: waits for D0, then dispatches (READ(10) and WRITE(10) at
// DISPATCH_LEVEL, as StartIo would).
VOID NTAPI power_up_work_item(PDEVICE_OBJECT Fdo, PVOID Context)
{
    UNREFERENCED_PARAMETER(Fdo);
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    PIRP irp = pdx->DeferredIrp;
    pdx->DeferredIrp = nullptr;
    PSCSI_REQUEST_BLOCK srb = srb_of(irp);
    KIRQL irql;
    if (!wait_d0_and_mark_running(pdx)) {
        ERR_RECORD(pdx);
        TRACE("power_up_work_item: the reader did not reach D0, XXXXXXXXXXXXXXXX\n");
        srb->SrbStatus = SRB_STATUS_ERROR;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        start_io_finish(pdx, irp, STATUS_DEVICE_NOT_READY, 0);
        KeLowerIrql(irql);
        return;
    }
    const UCHAR opcode = srb->Cdb[0];
    if (opcode == SCSIOP_READ || opcode == SCSIOP_WRITE) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        dispatch_cdb(pdx, irp, srb);
        KeLowerIrql(irql);
        return;
    }
    // Answers complete at DISPATCH_LEVEL, as in StartIo.
    Scsi_TakeCdb(pdx, srb);
    const LONG result = Scsi_DispatchCdb(pdx, srb);
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    if (scsi_is_error(result)) {
        Scsi_SetSenseData(srb, result);
        start_io_finish(pdx, irp, STATUS_IO_DEVICE_ERROR, 0);
    } else {
        start_io_finish(pdx, irp, STATUS_SUCCESS, static_cast<ULONG>(result));
    }
    KeLowerIrql(irql);
    // A format that the card-initialisation thread now follows keeps the
    // reader up: that thread starts the idle timer when the format is over.
    if (!pdx->MsFormatRequest)
        rtd3_start_idle_timer(pdx);
}

void queue_power_up(fdo_pdx* pdx, PIRP Irp)
{
    pdx->DeferredIrp = Irp;
    IoQueueWorkItem(pdx->PowerUpWorkItem, power_up_work_item, DelayedWorkQueue, pdx);
}

// An eject that must close an open continuous transfer waits for the card:
// it runs at PASSIVE_LEVEL in the work item.
bool eject_needs_wait(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK srb)
{
    return srb->Cdb[0] == SCSIOP_START_STOP_UNIT && (srb->Cdb[4] & 0x03) == 0x02 && pdx->sd->cont_opcode != 0;
}

// After a format the formatter's next command initialises the stick again,
// under the card mutex: below DISPATCH_LEVEL only.
bool ms_reinit_pending(fdo_pdx* pdx) { return scsi_ms_formatter(pdx) && pdx->ms->xMsFormatReinitial; }

// A Memory Stick with the formatter setting: every command but READ(10),
// WRITE(10) and a TEST UNIT READY with no re-initialisation pending may talk
// to the card, so it runs in the work item at PASSIVE_LEVEL.
bool ms_needs_wait(fdo_pdx* pdx, PSCSI_REQUEST_BLOCK srb)
{
    if (!scsi_ms_formatter(pdx))
        return false;
    const UCHAR op = srb->Cdb[0];
    if (op == SCSIOP_READ || op == SCSIOP_WRITE)
        return false;
    return op != SCSIOP_TEST_UNIT_READY || ms_reinit_pending(pdx);
}

} // namespace

void start_io_finish(fdo_pdx* pdx, PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    CompleteRequest(Irp, status, information);
    StartNextPacket(pdx);
    release_removelock(&pdx->RemoveLock);
}

VOID NTAPI DriverStartIo(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    PSCSI_REQUEST_BLOCK srb = srb_of(Irp);
    if (srb == nullptr || srb->Length != sizeof(SCSI_REQUEST_BLOCK))
        return start_io_finish(pdx, Irp, STATUS_NOT_SUPPORTED, 0);
    // Once surprise-removed, a request still queued or sent now ends here: the
    // reader is gone (or failed) and the removal that follows stops its threads.
    if (pdx->IsRemove || pdx->DevicePnPState == SurpriseRemovePending) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return start_io_finish(pdx, Irp, STATUS_DEVICE_REMOVED, 0);
    }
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
        return start_io_finish(pdx, Irp, STATUS_SUCCESS, 0);
    default:
        // A refused function does not report success in its SRB.
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return start_io_finish(pdx, Irp, STATUS_NOT_SUPPORTED, 0);
    }
    if (pdx->DevicePnPState == Stopped) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return start_io_finish(pdx, Irp, STATUS_INVALID_DEVICE_STATE, 0);
    }
    if (srb_has_tag(srb, SRB_TAG_NOP))
        return start_io_finish(pdx, Irp, STATUS_SUCCESS, srb->DataTransferLength);
    if (srb_has_tag(srb, SRB_TAG_SFFDISK)) {
        if ((pdx->media_card.card_type & CARD_FAMILY_MASK) != CARD_FAMILY_SD ||
            !(pdx->media_card.flags & MEDIA_CARD_PRESENT)) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return start_io_finish(pdx, Irp, STATUS_NOT_SUPPORTED, 0);
        }
        pdx->DeferredIrp = Irp;
        IoQueueWorkItem(pdx->PowerUpWorkItem, sd_sffdisk_dev_cmd, DelayedWorkQueue, pdx);
        return;
    }

    // In runtime D3 the slot's state is answered without waking the reader.
    if (pdx->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING) {
        const UCHAR opcode = srb->Cdb[0];
        const bool at_once = opcode == SCSIOP_TEST_UNIT_READY ||
                             (pdx->bS0IdleActive && (opcode == SCSIOP_SYNCHRONIZE_CACHE || opcode == SCSIOP_START_STOP_UNIT));
        if (!at_once || ms_reinit_pending(pdx))
            return queue_power_up(pdx, Irp);
        Scsi_TakeCdb(pdx, srb);
        const LONG result = Scsi_DispatchCdb(pdx, srb);
        if (scsi_is_error(result)) {
            Scsi_SetSenseData(srb, result);
            return start_io_finish(pdx, Irp, STATUS_IO_DEVICE_ERROR, 0);
        }
        return start_io_finish(pdx, Irp, STATUS_SUCCESS, static_cast<ULONG>(result));
    }
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    const bool power_up = pdx->PowerState != PowerDeviceD0 || eject_needs_wait(pdx, srb) || ms_needs_wait(pdx, srb);
    if (!power_up)
        mark_running(pdx);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
    if (power_up)
        return queue_power_up(pdx, Irp);
    dispatch_cdb(pdx, Irp, srb);
}
