// Plug and Play of a child: state changes, identities, text, bus information,
// capabilities, relations, removal and surprise removal.
#include "pnp_pdo.h"

#include "../config/child_ids.h"
#include "../config/drive_icons.h"
#include "../config/friendly_name.h"
#include "../config/registry.h"
#include "../core/cm.h"
#include "../core/cr.h"
#include "../io/send_cmd.h"
#include "child_requests.h"
#include "children.h"
#include "container_id.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "pnp_names.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

// Answers the Plug and Play requests of a child disk. tav_pnp_pdo first turns away children whose
// parent link is cleared or whose function device is removed, then picks a handler by minor code.
// Handlers put their answer in the request's Information field and return a status, and the common
// tail completes the request; removal instead completes it first, because the child may be
// deleted. Relation queries leave a short history behind that a later removal reads to recognize a
// safe removal. Either kind of removal may put a fresh child in the LUN's slot and clear
// ParentFdo, which marks the old one as detached.
constexpr ULONG ids_tag = NT_TAG("IQ12");
constexpr ULONG instance_id_tag = NT_TAG("II12");
constexpr ULONG bus_info_tag = NT_TAG("BQ12");
constexpr ULONG target_relation_tag = NT_TAG("RT12");
// Room for eight WCHARs, that is seven characters and the terminating zero.
constexpr ULONG instance_id_bytes = 16;
constexpr WCHAR description[] = NT_TEXT("Disk drive");
constexpr WCHAR enum_root[] = NT_TEXT("\\REGISTRY\\Machine\\System\\CurrentControlSet\\Enum\\");

// Keeps one step of history for restore_state: a query-remove on a working child leaves
// PreviousState Working and DeviceState PendingRemove. A second change overwrites that step, so
// only the latest one can be taken back.
void set_state(pdx* p, LONG state)
{
    KIRQL irql;
    KeAcquireSpinLock(&p->StateLock, &irql);
    p->PreviousState = p->DeviceState;
    p->DeviceState = state;
    KeReleaseSpinLock(&p->StateLock, irql);
}

// Undoes a query only while the child is still in the pending state that query set. A cancel that
// arrives without its query finds another state and changes nothing.
void restore_state(pdx* p, LONG pending)
{
    KIRQL irql;
    KeAcquireSpinLock(&p->StateLock, &irql);
    if (p->DeviceState == pending) {
        p->DeviceState = p->PreviousState;
    }
    KeReleaseSpinLock(&p->StateLock, irql);
}

// Gives the requester its own paged-pool copy through Information; the requester frees it, so the
// driver must not keep or free the pointer. The byte count has to include the terminating zeros.
// If the allocation fails, Information stays as it came.
NTSTATUS copy_text(const void* text, ULONG bytes, ULONG tag, PIRP irp)
{
    auto* copy = ExAllocatePoolWithTag(PagedPool, bytes, tag);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, text, bytes);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
    return STATUS_SUCCESS;
}

// Size in bytes with the terminating zero: "AB" gives (2 + 1) * 2 = 6. The text must not be NULL.
ULONG wide_bytes(PCWSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return (n + 1) * sizeof(WCHAR);
}

// Whether the child's instance key exists: before the first installation of the disk it
// does not (asked only on Windows XP and Server 2003).
bool instance_key_exists(const pdx* p, PCWSTR instance)
{
    PCWSTR device = tav_get_lun_device_id(p);
    WCHAR path[TAV_REG_PATH_MAX];
    UNICODE_STRING name;
    HANDLE key = NULL;
    // The path is the root, the device ID, a backslash and the instance ID. The chain stops at the
    // first step that fails, so a missing device ID or a path that does not fit never reaches the
    // open below.
    const bool built = device != NULL && NT_SUCCESS(RtlStringCbCopyW(path, sizeof(path), enum_root)) &&
                       NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), device)) &&
                       NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), NT_TEXT("\\"))) &&
                       NT_SUCCESS(RtlStringCbCatW(path, sizeof(path), instance)) && tav_reg_path_string(path, &name);
    // Every failure counts as a missing key, not just an absent one.
    if (!built || !NT_SUCCESS(tav_reg_open_key(NULL, &name, KEY_READ, FALSE, &key))) {
        return false;
    }
    ZwClose(key);
    return true;
}

NTSTATUS query_id(pdx* p, PIRP irp)
{
    const BUS_QUERY_ID_TYPE type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType;
    TAV_TRACE(TAV_DBG_PNP, "-> %s IDType %s(%i) \n", "tav_pnp_pdo_query_id", tav_bus_query_id_name(type), type);
    fdx* f = static_cast<fdx*>(p->ParentFdo->DeviceExtension);
    switch (type) {
    case BusQueryDeviceID: {
        PCWSTR id = tav_get_lun_device_id(p);
        // The NULL test has to come first, since wide_bytes reads the text at once.
        return id == NULL ? STATUS_INVALID_PARAMETER : copy_text(id, wide_bytes(id), ids_tag, irp);
    }
    case BusQueryHardwareIDs: {
        // A multi-string brings its own size: wide_bytes would stop at the first inner zero and
        // cut the list after one entry.
        const tav_multi_string ids = tav_get_child_hardware_ids();
        return copy_text(ids.text, ids.bytes, ids_tag, irp);
    }
    case BusQueryCompatibleIDs: {
        const tav_multi_string ids = tav_get_child_compatible_ids();
        return copy_text(ids.text, ids.bytes, ids_tag, irp);
    }
    case BusQueryInstanceID: {
        auto* id = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, instance_id_bytes, instance_id_tag));
        if (id == NULL) {
            irp->IoStatus.Information = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(id, instance_id_bytes);
        tav_print_inst_no(id, instance_id_bytes / sizeof(WCHAR), f);
        // The result is kept for note_safe_removal, which lets one removal pass uncounted when the
        // key was missing. It is worked out here because the instance ID has just been built.
        if (f->OsLevel == 6 || f->OsLevel == 7) {
            p->InstanceKeyMissing = instance_key_exists(p, id) ? 0 : 1;
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
        return STATUS_SUCCESS;
    }
    case BusQueryContainerID: {
        PWCHAR id = NULL;
        NTSTATUS status = tav_query_container_id(p, &id);
        // Set on failure too; id starts as NULL, so no stray pointer is handed out unless the
        // query stored one.
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(id);
        return status;
    }
    default:
        // An identifier type not handled here keeps the status it arrived with, as Plug and Play
        // requires for unanswered queries.
        return irp->IoStatus.Status;
    }
}

NTSTATUS query_text(PIRP irp)
{
    const DEVICE_TEXT_TYPE type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType;
    TAV_TRACE(TAV_DBG_PNP, "-> %s DeviceTextType %s \n", __func__,
              type == DeviceTextDescription ? "DeviceTextDescription" : "DeviceTextLocationInformation");
    // Answers only when no text is there yet, so an earlier answer is neither overwritten nor
    // leaked. The array's sizeof includes the terminating zero: 11 WCHARs, 22 bytes.
    if (type == DeviceTextDescription && irp->IoStatus.Information == 0) {
        return copy_text(description, sizeof(description), ids_tag, irp);
    }
    return irp->IoStatus.Status;
}

NTSTATUS query_bus_info(PIRP irp)
{
    auto* info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION),
                                                                         bus_info_tag));
    if (info == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "alloc space for businfo fail \n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->BusTypeGuid = GUID_TAV_CHILD_BUS_TYPE;
    info->LegacyBusType = PNPBus;
    info->BusNumber = 0;
    // The requester takes over the structure and frees it.
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
    return STATUS_SUCCESS;
}

NTSTATUS query_capabilities(pdx* p, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    const Device_Parameters* paras = static_cast<fdx*>(p->ParentFdo->DeviceExtension)->CurrentPara;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The structure belongs to the requester, so its version and size are checked before anything
    // is written; on a mismatch its fields stay untouched and the query fails.
    if (caps->Version == 1 && caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
        caps->UINumber = 0;
        // Declares the instance ID unique across the system, so no parent prefix is put before it.
        // instance_key_exists relies on this when it joins device and instance ID directly.
        caps->UniqueID = 1;
        // Bit 4 gives Removable and bit 5 SurpriseRemovalOK: 0x10 sets just the first, 0x30 sets
        // both.
        caps->Removable = (paras->removable_control >> 4) & 1;
        caps->SurpriseRemovalOK = (paras->removable_control >> 5) & 1;
        // The eject bits are only ever set here; with mac nonzero they keep the values the request
        // came with.
        if (paras->mac == 0) {
            caps->EjectSupported = 1;
            caps->WarmEjectSupported = 1;
        }
        status = STATUS_SUCCESS;
    }
    TAV_TRACE(TAV_DBG_PNP,
              "deviceCapabilities->Removable is %i,deviceCapabilities->SurpriseRemovalOK is %i,"
              "deviceCapabilities->UniqueID is %i, ntStatus is 0x%x \n",
              caps->Removable, caps->SurpriseRemovalOK, caps->UniqueID, static_cast<unsigned>(status));
    return status;
}

NTSTATUS query_relations(pdx* p, PIRP irp)
{
    const DEVICE_RELATION_TYPE type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type;
    // Shifts a history of two. Removal relations followed by ejection relations leave Prev as
    // RemovalRelations and Last as EjectionRelations, the pair note_safe_removal looks for. Any
    // further query, of whatever type, pushes that pair out.
    p->PrevRelationType = p->LastRelationType;
    p->LastRelationType = static_cast<UCHAR>(type);
    if (type == BusRelations || type == TargetDeviceRelation) {
        tav_show_on_relations(p, type == TargetDeviceRelation);
    }
    if (type == BusRelations) {
        TAV_TRACE(TAV_DBG_PNP, "Enter BusRelations 0x%x \n", static_cast<unsigned>(irp->IoStatus.Information));
    } else if (tav_relation_name(type) == NULL) {
        TAV_TRACE(TAV_DBG_PNP, "Unknown relation type 0x%x \n", type);
    } else {
        TAV_TRACE(TAV_DBG_PNP, "Enter %s \n", tav_relation_name(type));
    }
    // Only the target relation is answered with a list; the other types return with the status and
    // Information they have by now.
    if (type != TargetDeviceRelation) {
        return irp->IoStatus.Status;
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS),
                                                                             target_relation_tag));
    if (relations == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "alloc space for relations fail \n");
        irp->IoStatus.Information = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // DEVICE_RELATIONS already has room for one object, so its plain size is enough for this
    // answer.
    relations->Count = 1;
    relations->Objects[0] = p->Self;
    // The requester drops one reference for each object in the list. Without this one the child's
    // count would fall too low and the object could vanish while in use.
    ObReferenceObject(p->Self);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// A child left out of the relations after it was reported is gone for the system: a fresh
// child with the same card flags takes its LUN.
bool replace_if_dropped(pdx* p, fdx* f, PCSTR where)
{
    // All three must hold: mac nonzero, the child reported once, and then left out. With mac 0 a
    // child is never replaced.
    if (!f->CurrentPara->mac || !p->MissingAfterReport || !p->Reported) {
        return false;
    }
    // If the slot holds another object, this child no longer owns the LUN, and replacing it would
    // push out its successor.
    if (f->ChildPdo[p->LunNo] != p->Self) {
        TAV_TRACE(TAV_DBG_PNP, "In %s, Pdo != Fdx->ChildPdo[%i],do nothing \n", where, p->LunNo);
        return false;
    }
    TAV_TRACE(TAV_DBG_PNP, "In %s,Pdo == fdx->ChildPdo[pdx->LunNo] \n", where);
    PDEVICE_OBJECT fresh = NULL;
    if (NT_SUCCESS(tav_create_child_pdo(p->ParentFdo, &fresh, p->LunNo))) {
        pdx* n = static_cast<pdx*>(fresh->DeviceExtension);
        // The copied flags let the fresh child give the same answer in
        // tav_pnp_pdo_should_be_reported_exist as the old one.
        n->ShownCardType = p->ShownCardType;
        n->CardPhysicalExist = p->CardPhysicalExist;
        n->CardLogicalExist = p->CardLogicalExist;
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "In %s, tav_create_child_pdo Fail \n", where);
        // The old child is about to be detached, so the slot must not go on pointing at it.
        f->ChildPdo[p->LunNo] = NULL;
    }
    // True means the old child has lost its place, even when no fresh one could be made; the
    // caller must then detach it.
    return true;
}

// Used by both kinds of removal, so nothing learned about the old drive carries over to the next
// start.
void forget_drive(pdx* p)
{
    p->Claimed = 0;
    tav_forget_drive_icon(p);
    p->DriveName[0] = 0;
    p->CardIconSettedSuccessfull = 0;
}

// Safe removal: the user asked for removal relations, then ejection relations, then
// removed the disk. TRUE when this removal was one.
bool note_safe_removal(pdx* p, fdx* f)
{
    // When the function device is not working, the child's removal is not counted as the user's
    // choice.
    if (f->DeviceState != Working) {
        return false;
    }
    // The flag is used up here: this one removal is excused, and the next is judged by the
    // relation history.
    if (p->InstanceKeyMissing) {
        p->InstanceKeyMissing = 0;
        return false;
    }
    // CardRemoved also guards against a repeat: once it is 1, the same card is not ejected again.
    if (f->CardRemoved[p->LunNo] == 0 && p->PrevRelationType == RemovalRelations &&
        p->LastRelationType == EjectionRelations) {
        f->CardRemoved[p->LunNo] = 1;
        TAV_TRACE(TAV_DBG_PNP, "Lun%d was safely removed,do eject_card\n", p->LunNo);
        // The core and the card found through it are used under the device lock. A missing core or
        // card just skips the eject; the removal still counts as safe.
        tav_lock_device(f);
        if (f->cr != NULL) {
            card* c = cm_locate_card(f->cr->cm, p->LunNo);
            if (c != NULL) {
                eject_card(c);
            }
        }
        tav_unlock_device(f);
        return true;
    }
    return false;
}

// After a safe removal of a child that stays (mac 0), the LUN's medium is ejected as the
// disk's own START STOP UNIT with LoEj would.
void send_eject(pdx* p, fdx* f)
{
    // The LUN goes into the top three bits of byte 1, so LUN 2 gives 0x40. In byte 4, 0x02 is LoEj
    // with Start clear, which means eject.
    const UCHAR cdb[6] = {SCSIOP_START_STOP_UNIT, static_cast<UCHAR>(p->LunNo << 5), 0, 0, 0x02, 0};
    // The result is only traced, so a failed eject does not stop the removal.
    const NTSTATUS status = tav_send_cmd(f, p->LunNo, cdb, sizeof(cdb), NULL, NULL, TAV_SEND_NO_DATA);
    TAV_TRACE(TAV_DBG_PNP, "Disk was safely-removed,so we send eject cmd,return 0x%x \n", static_cast<unsigned>(status));
}

// Runs after the request is completed, so it must not touch the request. The state changes first,
// so code that checks it sees the child as removed while its requests are being ended.
NTSTATUS remove_child(PDEVICE_OBJECT child, pdx* p, fdx* f)
{
    set_state(p, Removed);
    tav_end_child_requests(f, child);
    const bool safely_removed = note_safe_removal(p, f);
    forget_drive(p);
    // Sent only after note_safe_removal has released the device lock.
    if (!f->CurrentPara->mac && safely_removed) {
        send_eject(p, f);
    }
    if (replace_if_dropped(p, f, "tav_pnp_pdo_remove_dev")) {
        p->ParentFdo = NULL; // a handle may keep the object past the function device
        IoDeleteDevice(child);
    } else {
        // A child that is still present keeps its object after a removal, because the system may
        // start it again.
        TAV_TRACE(TAV_DBG_PNP, "In tav_pnp_pdo_remove_dev,no need delete pdo \n");
    }
    return STATUS_SUCCESS;
}

// Does not delete the child, even when it was replaced: handles may still be open, and a remove
// request follows once they are closed. The relation history is not consulted, since a surprise
// removal is no user's safe removal.
NTSTATUS surprise_remove_child(PDEVICE_OBJECT child, pdx* p, fdx* f)
{
    set_state(p, SurpriseRemoved);
    tav_end_child_requests(f, child);
    forget_drive(p);
    if (replace_if_dropped(p, f, "tav_pnp_pdo_surprise_removal")) {
        p->ParentFdo = NULL; // its removal then only deletes it
    }
    return STATUS_SUCCESS;
}

} // namespace

bool tav_pnp_pdo_should_be_reported_exist(pdx* pdx)
{
    // ParentFdo is read without a test, so a detached child must not be passed in.
    fdx* f = static_cast<fdx*>(pdx->ParentFdo->DeviceExtension);
    const UCHAR lun = pdx->LunNo;
    TAV_TRACE(TAV_DBG_PNP, "mac=%#x, CardLogicalExist=%#x, CardRemoved=%#x, CardEjected=%#x \n", f->CurrentPara->mac,
              pdx->CardLogicalExist, f->CardRemoved[lun], f->CardEjected[lun]);
    // With mac 1 and a card present, CardRemoved at 1 makes this false, and the child drops out of
    // the answer.
    return f->CurrentPara->mac == 0 || (pdx->CardLogicalExist && !f->CardRemoved[lun] && !f->CardEjected[lun]);
}

NTSTATUS tav_pnp_pdo(PDEVICE_OBJECT child, PIRP irp)
{
    pdx* p = tav_pdx(child);
    // Copied now because the stack location may not be read once the request is completed.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    TAV_TRACE(TAV_DBG_PNP, "-> %s %s %s \n", "DispatchPnP_Pdo ", "PDO", tav_pnp_minor_name(minor));
    // A detached child has no function device to work with. Its remove request deletes it, after
    // completion so that the request no longer needs the object; all other requests fail.
    if (p->ParentFdo == NULL || p->ParentFdo->DeviceExtension == NULL) {
        if (minor == IRP_MN_REMOVE_DEVICE) {
            TAV_TRACE(TAV_DBG_PNP, "NULL == Fdo , is IRP_MN_REMOVE_DEVICE,delete Pdo \n");
            tav_complete_irp(irp, STATUS_SUCCESS, irp->IoStatus.Information);
            IoDeleteDevice(child);
            return STATUS_SUCCESS;
        }
        TAV_TRACE(TAV_DBG_PNP, "NULL == Fdo, not IRP_MN_REMOVE_DEVICE,so return fail with STATUS_DELETE_PENDING\n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    fdx* f = static_cast<fdx*>(p->ParentFdo->DeviceExtension);
    if (f->DeviceState == Removed) {
        TAV_TRACE(TAV_DBG_PNP, "Removed == fdx->DeviceState, so quit \n");
        return tav_complete_irp(irp, STATUS_DELETE_PENDING, 0);
    }
    // Done before the switch, so a pending selective suspend is called off whichever request
    // follows.
    if (tav_ss_available(f)) {
        TAV_TRACE(TAV_DBG_PNP, "call tav_ss_cancel_ss \n");
        tav_ss_cancel_ss(f, 0);
    }
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        set_state(p, Working);
        tav_set_pdo_friendlyname(p);
        // The result is ignored: a child whose policy could not be written still starts.
        tav_modify_disk_policy(child, TAV_DISK_POLICY_EXPECT_SURPRISE_REMOVAL);
        if (f->CurrentPara->mediaRemovable) {
            child->Characteristics |= FILE_REMOVABLE_MEDIA;
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        set_state(p, PendingRemove);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        // Completed first: the child may be deleted below.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns directly, because the common tail would complete the request a second time.
        return remove_child(child, p, f);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        restore_state(p, PendingRemove);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        set_state(p, Stopped);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        set_state(p, PendingStop);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        restore_state(p, PendingStop);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = query_relations(p, irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = query_capabilities(p, irp);
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = query_text(irp);
        break;
    case IRP_MN_QUERY_ID:
        status = query_id(p, irp);
        break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // Information is left alone, so this driver adds no state flags of its own.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_BUS_INFORMATION:
        status = query_bus_info(irp);
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        // Refusing keeps paging, hibernation and crash dump files off the disk.
        status = STATUS_UNSUCCESSFUL;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        status = surprise_remove_child(child, p, f);
        break;
    default:
        // Unhandled minor codes keep their incoming status; a bus driver must not turn them into a
        // success or failure of its own.
        status = irp->IoStatus.Status;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The local copy is returned because the request may already be freed after completion.
    return status;
}
