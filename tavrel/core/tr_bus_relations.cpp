// The bus-relations update: after a card change the I/O engine's card-status pass brings
// the children in line with the cards (and asks the PnP manager to enumerate them again).
// Requests are counted; the first one queues the work item, which runs one pass per
// request, a second pass at once when the first found a card exchanged.
#include "tr_pcie.h"

#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "io/card_status.h"

namespace {

VOID NTAPI tr_update_bus_relations(PDEVICE_OBJECT device, PVOID context)
{
    auto* item = static_cast<PIO_WORKITEM>(context);
    auto* fdx = static_cast<struct fdx*>(device->DeviceExtension);
    do {
        if (tav_update_carddetect_status(fdx) == TAV_CARD_REPLACED)
            tav_update_carddetect_status(fdx);
    } while (InterlockedDecrement(&fdx->BusRelationsUpdatePending) != 0);
    IoFreeWorkItem(item);
    TAV_TRACE(TAV_DBG_ENTRY, "<- %s\n", __func__);
    tav_decr_io_count(fdx);
}

} // namespace

// A work item that cannot be allocated leaves no request counted, so the next card change
// tries again instead of finding the updates stopped for good.
void tr_schedule_update_bus_relations(fdx* fdx)
{
    if (InterlockedIncrement(&fdx->BusRelationsUpdatePending) != 1)
        return;
    PIO_WORKITEM item = IoAllocateWorkItem(fdx->Self);
    if (item == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "no work item for the bus-relations update\n");
        InterlockedExchange(&fdx->BusRelationsUpdatePending, 0);
        return;
    }
    tav_incr_io_count(fdx);
    IoQueueWorkItem(item, tr_update_bus_relations, DelayedWorkQueue, item);
}
