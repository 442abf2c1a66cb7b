// Plug and Play requests of the function device.
#include "pnp_fdo.h"

#include "../frame/driver.h"
#include "../frame/general.h"
#include "pnp_capabilities.h"
#include "pnp_hw_resource.h"
#include "pnp_minor_name.h"
#include "pnp_pdo.h"
#include "../power/rtd3_idle.h"
#include "../frame/trace.h"

namespace {

void cancel_timers(fdo_pdx* pdx)
{
    KeCancelTimer(&pdx->AspmTimer);
    KeCancelTimer(&pdx->Rtd3IdleTimer);
}

// Passes the request down as it stands and releases the remove lock.
NTSTATUS pass_down(PDEVICE_OBJECT Fdo, PIRP Irp, NTSTATUS status)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    Irp->IoStatus.Status = status;
    NTSTATUS result = PassDown(Fdo, Irp);
    release_removelock(&pdx->RemoveLock);
    return result;
}

void set_state(fdo_pdx* pdx, ULONG state)
{
    pdx->PreviousPnPState = pdx->DevicePnPState;
    pdx->DevicePnPState = state;
}

// A queried stop or removal was cancelled: the device is as it was. While the query
// stood, the idle timer started no power-down (nor did a request that ended then arm
// it), so it starts again here: an idle reader would otherwise stay up for good.
void resume_after_cancel(fdo_pdx* pdx)
{
    pdx->DevicePnPState = pdx->PreviousPnPState;
    if (pdx->DevicePnPState == Started)
        rtd3_start_idle_timer(pdx);
}

NTSTATUS stop_device(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    cancel_timers(pdx);
    set_state(pdx, Stopped);
    // StartIo finishes the request it has and whatever is queued behind it.
    while (Fdo->DeviceQueue.Busy || !IsListEmpty(&Fdo->DeviceQueue.DeviceListHead))
        KeWaitForSingleObject(&pdx->DeviceIsIdle, Executive, KernelMode, FALSE, nullptr);
    IoSetDeviceInterfaceState(&pdx->ifSymLinkName, FALSE);
    pnp_stop_resource(Fdo);
    pdx->PowerState = PowerDeviceD3;
    KeClearEvent(&pdx->PwrOnEvent);
    return pass_down(Fdo, Irp, STATUS_SUCCESS);
}

NTSTATUS remove_device(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    cancel_timers(pdx);
    release_removelock_and_wait(&pdx->RemoveLock);
    cancel_timers(pdx); // a DPC may have armed one again meanwhile
    set_state(pdx, Deleted);
    pnp_stop_resource(Fdo);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(Fdo, Irp);
    // Also after a surprise removal, which leaves the interface enabled; an
    // interface that never was is simply not found.
    IoSetDeviceInterfaceState(&pdx->ifSymLinkName, FALSE);
    FdoDelete(pdx);
    return status;
}

// Whether a LUN's child is reported: in RT mode only while it holds a card the
// user has not removed.
bool report_lun(fdo_pdx* pdx, ULONG lun)
{
    if (!pdx->aPdo[lun])
        return false;
    if (pdx->bIsDtmTest && pdx->ext.uExtRtMode)
        return true;
    if (!pdx->ext.uExtRtMode)
        return true;
    if (pdx->ResumeForceRemoveOldDisk) {
        pdx->ResumeForceRemoveOldDisk = 0;
        IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
        return false;
    }
    return (pdx->media_card.flags & MEDIA_CARD_PRESENT) && !pdx->media_card.sys_remove;
}

NTSTATUS query_bus_relations(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    if (Irp->IoStatus.Information) {
        ERR_RECORD(pdx);
        ExFreePool(reinterpret_cast<PVOID>(Irp->IoStatus.Information));
        Irp->IoStatus.Information = 0;
    }
    const ULONG room = pdx->ext.uExtMaxLunNum + 1;
    const SIZE_T size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + room * sizeof(PDEVICE_OBJECT);
    auto relations = static_cast<PDEVICE_RELATIONS>(alloc_pool(size, POOL_TAG_DEVICE));
    if (!relations) {
        ERR_RECORD(pdx);
        TRACE("FdoPnpQueryDeviceRelations: no memory, XXXXXXXXXXXXXXXX\n");
        NTSTATUS status = CompleteRequest(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        release_removelock(&pdx->RemoveLock);
        return status;
    }
    const bool revive_removed = pdx->bIsDtmTest && pdx->ext.uExtRtMode;
    relations->Count = 0;
    for (ULONG lun = 0; lun < room; ++lun) {
        if (!report_lun(pdx, lun))
            continue;
        PDEVICE_OBJECT child = pdx->aPdo[lun];
        pdo_pdx* c = pdo_of(child);
        if (c->RemoveLock.IoCount == 0) {
            if (revive_removed)
                pdx->media_card.sys_remove = 0;
            init_removelock(&c->RemoveLock);
            // Reported afresh: it describes the card in the slot now.
            BuildInquiryData(pdx, &c->InquiryData, lun);
        }
        ObReferenceObject(child);
        relations->Objects[relations->Count++] = child;
    }
    TRACE("BusRelations: %u children\n", static_cast<unsigned>(relations->Count));
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return pass_down(Fdo, Irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI capabilities_done(PDEVICE_OBJECT Fdo, PIRP Irp, PVOID)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PDEVICE_CAPABILITIES c = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (pdx->ext.uExtNoSafeRemove)
        c->SurpriseRemovalOK = 1;
    ApplyCapabilityMask(c, pdx->ext.uExtFdoCapabilityMask, pdx->ext.uExtFdoCapabilityValue);
    release_removelock(&pdx->RemoveLock);
    return STATUS_SUCCESS;
}

// The paging path may only pass through power-pageable devices when the lower
// device is one.
NTSTATUS NTAPI usage_notification_done(PDEVICE_OBJECT Fdo, PIRP Irp, PVOID)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    if (!(pdx->NextLowerDevice->Flags & DO_POWER_PAGABLE))
        Fdo->Flags &= ~DO_POWER_PAGABLE;
    release_removelock(&pdx->RemoveLock);
    return STATUS_SUCCESS;
}

// The reader leaves runtime D3 before a PnP request is served, and the idle
// timer starts again after it; the start arms the timer itself once the reader
// runs. The relations and capabilities queries and the configuration accesses
// need no chip and leave an idle reader asleep.
void wake_for_pnp(fdo_pdx* pdx, UCHAR minor)
{
    switch (minor) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
        return;
    case IRP_MN_START_DEVICE:
        rtd3_power_up_device(pdx, FALSE);
        return;
    default:
        rtd3_power_up_device(pdx, TRUE);
        return;
    }
}

} // namespace

NTSTATUS FdoDispatchPnp(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const UCHAR minor = stack->MinorFunction;
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("FdoDispatchPnp: acquire_removelock %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return CompleteRequest(Irp, minor == IRP_MN_REMOVE_DEVICE ? STATUS_SUCCESS : status, 0);
    }
    pdx->LastPnpMinor = minor;
    TRACE("FdoDispatchPnp: %s\n", PnpMinorName(minor));
    wake_for_pnp(pdx, minor);

    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = FdoPnpStartDevice(Fdo, Irp);
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        release_removelock(&pdx->RemoveLock);
        return status;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        set_state(pdx, RemovePending);
        return pass_down(Fdo, Irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return remove_device(Fdo, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (pdx->DevicePnPState == RemovePending)
            resume_after_cancel(pdx);
        return pass_down(Fdo, Irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        return stop_device(Fdo, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        set_state(pdx, StopPending);
        return pass_down(Fdo, Irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (pdx->DevicePnPState == StopPending)
            resume_after_cancel(pdx);
        return pass_down(Fdo, Irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            return query_bus_relations(Fdo, Irp);
        return pass_down(Fdo, Irp, Irp->IoStatus.Status);
    case IRP_MN_QUERY_CAPABILITIES:
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, capabilities_done, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(pdx->NextLowerDevice, Irp);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        if (!Fdo->AttachedDevice || (Fdo->AttachedDevice->Flags & DO_POWER_PAGABLE))
            Fdo->Flags |= DO_POWER_PAGABLE;
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, usage_notification_done, nullptr, TRUE, TRUE, TRUE);
        return IoCallDriver(pdx->NextLowerDevice, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // Only the state changes: requests still queued or sent now are refused
        // (StartIo), and the removal that follows stops threads and resources.
        set_state(pdx, SurpriseRemovePending);
        return pass_down(Fdo, Irp, STATUS_SUCCESS);
    default:
        return pass_down(Fdo, Irp, Irp->IoStatus.Status);
    }
}
