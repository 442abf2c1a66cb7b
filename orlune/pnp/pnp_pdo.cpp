// Plug and Play requests of a child disk.
#include "../frame/general.h"
#include "../frame/guids.h"
#include "../frame/icon.h"
#include "pnp_capabilities.h"
#include "pnp_minor_name.h"
#include "pnp_pdo.h"
#include "../frame/trace.h"

namespace {

NTSTATUS start_child(PDEVICE_OBJECT Pdo, pdo_pdx* child, fdo_pdx* pdx)
{
    pdx->bIsDtmTest = 0;
    if (child->ifSymLinkName.Buffer)
        RtlFreeUnicodeString(&child->ifSymLinkName);
    NTSTATUS status = IoRegisterDeviceInterface(Pdo, &GUID_ORLUNE_DISK_INTERFACE, nullptr, &child->ifSymLinkName);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("PdoPnpStart: IoRegisterDeviceInterface %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return status;
    }
    apply_removable_media_control(Pdo, pdx->ext.uExtCtrlPdoRemovableMedia);
    child->DiskPowerState = PowerDeviceD0;
    if (pdx->ext.uExtSetFriendlyName)
        SetFriendName(child);
    if (pdx->ext.uExtEnableIcon) {
        IconGetDriveLetter(Pdo);
        IconRegKeySet(Pdo);
    }
    return STATUS_SUCCESS;
}

// Whether the function device, started, would report this child for the card in the
// slot now.
bool card_still_reported(PDEVICE_OBJECT Pdo, const pdo_pdx* child, const fdo_pdx* pdx)
{
    return pdx->DevicePnPState == Started && !pdx->IsRemove && pdx->aPdo[child->uLunNum] == Pdo &&
           (pdx->media_card.flags & MEDIA_CARD_PRESENT) && !pdx->media_card.sys_remove;
}

void remove_child(PDEVICE_OBJECT Pdo, pdo_pdx* child, fdo_pdx* pdx)
{
    release_removelock_and_wait(&child->RemoveLock);
    if (child->ifSymLinkName.Buffer)
        RtlFreeUnicodeString(&child->ifSymLinkName);
    // A child reported missing while a card stays in the slot (a resume's forced
    // replacement, or another card in place of one whose disk was still held) is
    // removed only once the handles on its disk are closed. A relations query that
    // came meanwhile found it still leaving, so nothing reported the card's disk
    // afresh: the PnP manager is asked again now that the old one is gone.
    if (child->bSurpriseRemoved && card_still_reported(Pdo, child, pdx)) {
        TRACE("PdoDispatchPnp: LUN %u removed under its card, relations again\n",
              static_cast<unsigned>(child->uLunNum));
        IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
    }
    child->bSurpriseRemoved = 0;
    if (child->bQueryRemovePending) {
        // The user removed the disk safely: it stays away until a new card or a query of its IDs.
        child->bQueryRemovePending = 0;
        pdx->media_card.sys_remove = 1;
    }
}

NTSTATUS query_capabilities(PIRP Irp, fdo_pdx* pdx)
{
    PDEVICE_CAPABILITIES c = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    const fdo_settings& ext = pdx->ext;
    c->Removable = 0;
    c->SurpriseRemovalOK = 0;
    c->UniqueID = 1;
    c->Address = 0xFFFFFFFF;
    c->UINumber = 0xFFFFFFFF;
    c->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        c->DeviceState[s] = PowerDeviceD3;
    c->SystemWake = PowerSystemSleeping1;
    c->DeviceWake = PowerDeviceD0;
    if (ext.uExtRtMode) {
        c->EjectSupported = 1;
        c->Removable = 1;
        c->WarmEjectSupported = 1;
    }
    if (ext.uExtNoSafeRemove)
        c->SurpriseRemovalOK = 1;
    ApplyCapabilityMask(c, ext.uExtPdoCapabilityMask, ext.uExtPdoCapabilityValue);
    return STATUS_SUCCESS;
}

NTSTATUS PdoPnpQueryDeviceRelations(PDEVICE_OBJECT Pdo, PIRP Irp, fdo_pdx* pdx)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->Parameters.QueryDeviceRelations.Type) {
    case BusRelations:
        return STATUS_SUCCESS;
    case TargetDeviceRelation: {
        auto relations = static_cast<PDEVICE_RELATIONS>(alloc_pool(sizeof(DEVICE_RELATIONS), POOL_TAG_DEVICE));
        if (!relations) {
            ERR_RECORD(pdx);
            TRACE("PdoPnpQueryDeviceRelations: no memory, XXXXXXXXXXXXXXXX\n");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (Irp->IoStatus.Information) {
            ERR_RECORD(pdx);
            ExFreePool(reinterpret_cast<PVOID>(Irp->IoStatus.Information));
        }
        relations->Count = 1;
        relations->Objects[0] = Pdo;
        ObReferenceObject(Pdo);
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        if (pdx->ext.uExtEnableIcon) {
            IconGetDriveLetter(Pdo);
            IconRegKeySet(Pdo);
        }
        return STATUS_SUCCESS;
    }
    default:
        return Irp->IoStatus.Status;
    }
}

} // namespace

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    fdo_pdx* pdx = parent_of(child);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;

    // A removed child whose IDs are asked for again comes back to life.
    if (child->RemoveLock.IoCount == 0 && minor == IRP_MN_QUERY_ID) {
        pdx->bIsDtmTest = 1;
        if (pdx->ext.uExtRtMode)
            pdx->media_card.sys_remove = 0;
        init_removelock(&child->RemoveLock);
    }

    NTSTATUS status = acquire_removelock(&child->RemoveLock);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("PdoDispatchPnp: acquire_removelock %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return CompleteRequest(Irp, minor == IRP_MN_REMOVE_DEVICE ? STATUS_SUCCESS : status,
                               Irp->IoStatus.Information);
    }
    TRACE("PdoDispatchPnp: LUN %u, %s\n", static_cast<unsigned>(child->uLunNum), PnpMinorName(minor));

    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = start_child(Pdo, child, pdx);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        child->bQueryRemovePending = 1;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        child->bQueryRemovePending = 0;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        IconRegKeyDel(Pdo);
        // The object stays: the function device deletes it, or a new card's child replaces it.
        remove_child(Pdo, child, pdx);
        return CompleteRequest(Irp, STATUS_SUCCESS, Irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
        IconRegKeyDel(Pdo);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = PdoPnpQueryDeviceRelations(Pdo, Irp, pdx);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = query_capabilities(Irp, pdx);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = PdoPnpQueryDeviceText(Pdo, Irp);
        break;
    case IRP_MN_QUERY_ID:
        status = PdoPnpQueryId(Pdo, Irp);
        break;
    case IRP_MN_QUERY_BUS_INFORMATION:
        status = PdoPnpQueryBusInformation(Pdo, Irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        if (pdx->ext.uExtRtMode)
            child->bSurpriseRemoved = 1;
        status = STATUS_SUCCESS;
        break;
    default:
        status = Irp->IoStatus.Status;
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    release_removelock(&child->RemoveLock);
    return status;
}
