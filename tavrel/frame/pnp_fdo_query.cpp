// The function device's answers to the bus-relations, capabilities and
// resource-requirements queries.
#include "../config/first_load.h"
#include "../core/cr.h"
#include "container_id.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "pnp_fdo.h"
#include "pnp_names.h"
#include "pnp_pdo.h"
#include "power.h"
#include "trace.h"

namespace {

constexpr ULONG relations_context_tag = NT_TAG("IB90");
constexpr ULONG relations_tag = NT_TAG("RD12");
constexpr ULONG detection_wait_rounds = 15;
// Together with the 15 rounds this bounds the wait at 15 * 200 = 3000 ms.
constexpr ULONG detection_wait_ms = 200;

// Carries one bus-relations request from the completion routine to the work item, which frees it.
struct relations_context {
    PIO_WORKITEM work_item;
    PIRP irp;
    fdx* owner;
};

// The children to report, in LUN order; marks them and the ones left out after a report.
ULONG pick_children(fdx* f, PDEVICE_OBJECT* shown)
{
    ULONG count = 0;
    // Both bounds matter: the array the caller passes has TAV_MAX_CHILDREN slots. Children left
    // out leave no gap, so with LUNs 0 and 2 shown, shown[0] and shown[1] are filled and 2 is
    // returned.
    for (UCHAR lun = 0; lun < f->LunCount && lun < TAV_MAX_CHILDREN; ++lun) {
        PDEVICE_OBJECT child = f->ChildPdo[lun];
        if (child == NULL) {
            TAV_TRACE(TAV_DBG_PNP, "it is strange that DeviceExtension->ChildPdo[%i] == NULL \n", lun);
            continue;
        }
        pdx* p = static_cast<pdx*>(child->DeviceExtension);
        if (tav_pnp_pdo_should_be_reported_exist(p)) {
            TAV_TRACE(TAV_DBG_PNP, "Show lun %i \n", lun);
            p->Reported = 1;
            shown[count++] = child;
        } else if (p->Reported) {
            // Set only on a child that an earlier query reported; one that was never shown has
            // nothing to go missing from.
            p->MissingAfterReport = 1;
        }
    }
    return count;
}

// With cards deciding which children exist, give the detection threads time to see them.
void wait_for_detection(fdx* f)
{
    // Ends early once polling has made two rounds and, if the card-detect thread is enabled, that
    // thread has made one. When the time runs out the caller carries on all the same. It sleeps,
    // so it must run where waiting is allowed, as in the work item.
    for (ULONG i = 1; i <= detection_wait_rounds; ++i) {
        const bool polling_pending = f->PollingRoundCount < 2;
        const bool detect_pending = f->CurrentPara->card_detectthread_en && f->CardDetectRoundCount < 1;
        if (!polling_pending && !detect_pending) {
            return;
        }
        TAV_TRACE(TAV_DBG_PNP,
                  "In tav_pnp_fdo_query_bus_relation_delaywork, wait tav_polling_thread and tav_carddetect_thread "
                  "running for the %ith time \n",
                  i);
        tav_delay_ms(detection_wait_ms);
    }
}

// A card in a reported child: the delink delay starts over, and the first load is over.
void note_card_shown(fdx* f)
{
    const Device_Parameters* paras = f->CurrentPara;
    // Without a core there is no delay to restart, but the first-load step below still runs.
    if (f->cr != NULL) {
        f->cr->option.delink_stage_time[0] = paras->delinkCount * 32;
    }
    // The store is attempted only while the first-load flag is set, and the trace follows only
    // when it succeeded.
    if (paras->driverFirstLoad && tav_store_first_load_over(f)) {
        TAV_TRACE(TAV_DBG_PNP, "driver first load, card inserted, reset delink cnt to %d ms \n",
                  paras->delinkCount * 32);
    }
}

// Merges this device's children into any list already in the request. It sets Information on
// success but leaves Status to the work item.
NTSTATUS build_relations(fdx* f, PIRP irp)
{
    if (f->LunCount == 0) {
        TAV_TRACE(TAV_DBG_PNP, "Enter BusRelations, MaxLunNo < 0, so pass it down \n");
        // Information is left as it was, so a list made by another driver still stands.
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT shown[TAV_MAX_CHILDREN];
    const ULONG count = pick_children(f, shown);
    TAV_TRACE(TAV_DBG_PNP, "MaxLunNo is %i, LunNumToShow is %i \n", f->LunCount - 1, count);
    if (f->CurrentPara->mac && count != 0) {
        wait_for_detection(f);
    }
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    const ULONG previous = old == NULL ? 0 : old->Count;
    TAV_TRACE(TAV_DBG_PNP, "Enter BusRelations, the prevcount is %i, OldDeviceRelations is 0x%p\n", previous, old);
    // Room for the old and new entries together: with 1 earlier object and 2 children, the header
    // is followed by 3 pointers.
    const ULONG size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + (previous + count) * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(tav_pool_type, size, relations_tag));
    if (relations == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "Can't alloc space for  DeviceRelations\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    for (ULONG i = 0; i < previous; ++i) {
        // These objects were referenced by whoever added them, and that reference moves to the new
        // list with the pointer, so none is added here.
        relations->Objects[relations->Count++] = old->Objects[i];
    }
    for (ULONG i = 0; i < count; ++i) {
        // The PnP manager drops one reference on each object in the list once it has used it.
        // Without this one, a child's count would fall too low and it could be freed while still
        // in use.
        ObReferenceObject(shown[i]);
        relations->Objects[relations->Count++] = shown[i];
        if (static_cast<pdx*>(shown[i]->DeviceExtension)->CardLogicalExist) {
            note_card_shown(f);
        }
    }
    if (old != NULL) {
        // Freed only after its entries have been copied; Information then points at the
        // replacement, which the receiver of the request frees.
        ExFreePool(old);
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// Finishes, in a system worker thread, the request that the completion routine held back. Waiting
// for card detection is possible here, but not in a completion routine that may run at
// DISPATCH_LEVEL.
VOID NTAPI tav_pnp_fdo_query_bus_relation_delaywork(PDEVICE_OBJECT fdo, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    auto* work = static_cast<relations_context*>(context);
    fdx* f = work->owner;
    PIRP irp = work->irp;
    NTSTATUS status = build_relations(f, irp);
    if (NT_SUCCESS(status)) {
        tav_update_fdo_container_id(f);
        irp->IoStatus.Status = STATUS_SUCCESS;
    } else {
        irp->IoStatus.Status = status;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeWorkItem(work->work_item);
    ExFreePoolWithTag(work, relations_context_tag);
    // The event lets remove_dev go on, but the count is still held, so the device cannot be
    // deleted while KeSetEvent uses it. For that reason the count must be dropped last.
    KeSetEvent(&f->queryBusRelationEvt, IO_NO_INCREMENT, FALSE);
    tav_decr_io_count(f);
}

NTSTATUS NTAPI tav_pnp_fdo_query_bus_relation_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    const NTSTATUS lower = irp->IoStatus.Status;
    // STATUS_NOT_SUPPORTED means that the lower drivers left the query unanswered, which does not
    // prevent this device from reporting its own children.
    if (NT_SUCCESS(lower) || lower == STATUS_NOT_SUPPORTED) {
        auto* work = static_cast<relations_context*>(
            ExAllocatePoolWithTag(tav_pool_type, sizeof(relations_context), relations_context_tag));
        if (work == NULL) {
            TAV_TRACE(TAV_DBG_ERROR, "In tav_pnp_fdo_query_bus_relation_completion, allocate context fail,finish it\n");
            irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            work->work_item = IoAllocateWorkItem(f->Self);
            if (work->work_item == NULL) {
                TAV_TRACE(TAV_DBG_ERROR,
                          "In tav_pnp_fdo_query_bus_relation_completion, IoAllocateWorkItem fail, finish it \n");
                ExFreePoolWithTag(work, relations_context_tag);
                irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                work->irp = irp;
                work->owner = f;
                // Must come before the queueing. Otherwise the work item could finish and set the
                // event first, the clear would wipe that out, and remove_dev would wait forever.
                KeClearEvent(&f->queryBusRelationEvt);
                IoQueueWorkItem(work->work_item, tav_pnp_fdo_query_bus_relation_delaywork, DelayedWorkQueue, work);
                // Halts completion here; from now on the work item owns the request, the context
                // and the count.
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "In tav_pnp_fdo_query_bus_relation_completion, irp fail with 0x%x,finish it \n",
                  static_cast<unsigned>(lower));
    }
    // No work item was queued on these paths, so the count is given back here while the request
    // completes normally.
    tav_decr_io_count(f);
    return STATUS_CONTINUE_COMPLETION;
}

// Device states mapped to S1 to S3: the last one shallower than D3 powers the reader down.
LONG power_down_level(const DEVICE_CAPABILITIES& caps)
{
    LONG level = 0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s) {
        if (caps.DeviceState[s] < PowerDeviceD3) {
            level = caps.DeviceState[s];
        }
    }
    if (level > PowerDeviceD3) {
        TAV_TRACE(TAV_DBG_PNP, "Invalid PowerDownLevel %#x\n", static_cast<unsigned>(level));
        level = 0;
    }
    if (level == 0 || level == PowerDeviceD0) {
        level = PowerDeviceD2;
    }
    return level;
}

} // namespace

NTSTATUS tav_pnp_fdo_query_dev_relations(fdx* fdx, PIRP irp)
{
    const DEVICE_RELATION_TYPE type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type;
    if (type != BusRelations) {
        if (tav_relation_name(type) == NULL) {
            TAV_TRACE(TAV_DBG_PNP, "Unknown relation type 0x%x \n", type);
        } else {
            TAV_TRACE(TAV_DBG_PNP, "Enter %s \n", tav_relation_name(type));
        }
        return tav_pnp_pass_down(fdx, irp);
    }
    TAV_TRACE(TAV_DBG_PNP, "Enter BusRelations \n");
    // Needed because this path returns STATUS_PENDING whatever the lower driver answers.
    IoMarkIrpPending(irp);
    // Copied rather than skipped, as the completion routine needs a stack location of its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Called on success, error and cancel alike, so the count taken by the dispatcher is given
    // back in every case.
    IoSetCompletionRoutine(irp, tav_pnp_fdo_query_bus_relation_completion, fdx, TRUE, TRUE, TRUE);
    IoCallDriver(fdx->NextLowerDriver, irp);
    return STATUS_PENDING;
}

NTSTATUS tav_pnp_fdo_query_capabilities(fdx* fdx, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps->Version == 0 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
        TAV_TRACE(TAV_DBG_ERROR, "HandleQueryCapabilities::request failed \n");
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR control = fdx->CurrentPara->removable_control;
    // All ones mean "unknown" for the address and the UI number; the lower drivers may fill in
    // real values.
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
    caps->SurpriseRemovalOK = (control >> 3) & 1;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Waits for the lower drivers, so that their answers can be adjusted below before the caller
    // sees them.
    const NTSTATUS status = tav_forward_irp_sync(fdx, irp);
    fdx->PowerDownLevel = 0;
    if (NT_SUCCESS(status)) {
        // Bit 1 of removable_control keeps the bus driver's Removable answer; otherwise bit 2
        // decides it. A value of 0x0C gives Removable 1 and SurpriseRemovalOK 1, while 0x0A keeps
        // Removable as it came.
        if (!(control & 0x02)) {
            caps->Removable = (control >> 2) & 1;
        }
        // Set again because the lower drivers may have overwritten the value given before
        // forwarding.
        caps->SurpriseRemovalOK = (control >> 3) & 1;
        if (caps->DeviceState[PowerSystemWorking] != PowerDeviceD0) {
            TAV_TRACE(TAV_DBG_PNP, "Reset PowerSystemWorking=>%s to PowerSystemWorking=>PowerDeviceD0\n",
                      tav_device_power_name(caps->DeviceState[PowerSystemWorking]));
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        }
        // A copy is taken, so the wake settings changed further down stay in the driver's own
        // record and the caller still sees the lower drivers' values.
        fdx->DeviceCapabilities = *caps;
        fdx->PowerDownLevel = power_down_level(*caps);
        const DEVICE_CAPABILITIES& c = fdx->DeviceCapabilities;
        TAV_TRACE(TAV_DBG_PNP, "deviceExtension->PowerDownLevel:%s \n", tav_device_power_name(fdx->PowerDownLevel));
        TAV_TRACE(TAV_DBG_PNP, "DeviceCapabilities.DeviceWake :%s \n", tav_device_power_name(c.DeviceWake));
        TAV_TRACE(TAV_DBG_PNP, "DeviceCapabilities.SystemWake:%s \n", tav_system_power_name(c.SystemWake));
        TAV_TRACE(TAV_DBG_PNP, "DeviceD1 %i,DeviceD2 %i,DeviceWake %s,SystemWake %s,WakeFromD2 %i \n", c.DeviceD1,
                  c.DeviceD2, tav_device_power_name(c.DeviceWake), tav_system_power_name(c.SystemWake), c.WakeFromD2);
        TAV_TRACE(TAV_DBG_PNP, "Modify DeviceWake to PowerDeviceD3,SystemWake to PowerSystemSleeping1 \n");
        fdx->DeviceCapabilities.DeviceWake = PowerDeviceD3;
        fdx->DeviceCapabilities.SystemWake = PowerSystemSleeping1;
    }
    return status;
}

// A bus driver that does not filter requirements leaves the request as the PnP manager
// made it: STATUS_NOT_SUPPORTED, and Information pointing at the list in force. That list
// is limited in place too, and the request keeps the lower status.
NTSTATUS tav_pnp_fdo_filter_resource_require(fdx* fdx, PIRP irp)
{
    NTSTATUS status = tav_forward_irp_sync(fdx, irp);
    const bool unfiltered = status == STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status) && !unfiltered) {
        return tav_complete_irp(irp, status, irp->IoStatus.Information);
    }
    auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(irp->IoStatus.Information);
    // There is nothing to limit and no lower driver objected, so the request ends with its status
    // unchanged.
    if (list == NULL && unfiltered) {
        return tav_complete_irp(irp, status, 0);
    }
    if (list == NULL) {
        TAV_TRACE(TAV_DBG_ERROR, "IO_RESOURCE_REQUIREMENTS_LIST is NULL, return fail \n");
        return tav_complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
    }
    TAV_TRACE(TAV_DBG_PNP, "ListSize %d,AlternativeLists %d \n", list->ListSize, list->AlternativeLists);
    const ULONG wanted = fdx->CurrentPara->msiCount;
    PIO_RESOURCE_LIST alternative = list->List;
    for (ULONG a = 0; a < list->AlternativeLists; ++a) {
        for (ULONG d = 0; d < alternative->Count; ++d) {
            IO_RESOURCE_DESCRIPTOR& descriptor = alternative->Descriptors[d];
            if (descriptor.Type != CmResourceTypeInterrupt) {
                TAV_TRACE(TAV_DBG_PNP, "resource type %d found \n", descriptor.Type);
                continue;
            }
            TAV_TRACE(TAV_DBG_PNP, "CmResourceTypeInterrupt found,flag %d \n", descriptor.Flags);
            const ULONG available = descriptor.u.Interrupt.MaximumVector - descriptor.u.Interrupt.MinimumVector + 1;
            // Ask for msiCount messages, but never for none or for more than were offered.
            if (descriptor.Flags == (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE) && wanted != 0 &&
                wanted <= available) {
                // Keeps the top of the range: with vectors 0xFFFFFFFB to 0xFFFFFFFE there are 4 on
                // offer, and a wanted count of 1 raises the minimum to 0xFFFFFFFE.
                descriptor.u.Interrupt.MinimumVector = descriptor.u.Interrupt.MaximumVector - wanted + 1;
                TAV_TRACE(TAV_DBG_PNP, "msi found, interrupt messages allocated %d \n", wanted);
            }
        }
        // Alternatives have different lengths and lie back to back, so the next one starts just
        // past the last descriptor of this one; indexing list->List would miss it.
        alternative = reinterpret_cast<PIO_RESOURCE_LIST>(&alternative->Descriptors[alternative->Count]);
    }
    return tav_complete_irp(irp, status, irp->IoStatus.Information);
}
