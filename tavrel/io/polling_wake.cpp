// Waking the reader and a parked polling thread. Above DISPATCH_LEVEL (from the ISR) only
// the DPC is queued; the DPC queues one work item, and the work item, at PASSIVE_LEVEL,
// sets the run state and opens the hold gate.
#include "polling.h"

#include "config/device_parameters.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/trace.h"
#include "isr.h"

namespace {

// Gets a polling thread that waits at the hold gate running again, or, if none is parked, only
// sets the run state and renews the last I/O time. A wake comes in through
// cr_wakeup_polling_thread, which chooses by the hold setting, Io.PollingHeld and the current
// IRQL. The parked case goes on to tav_wakeup_polling_thread and its work item.
// Io.PollingWakeupPending is the state they share: it keeps a burst of wakes from queuing more
// than one item.
bool pcie_transport(cr* cr) { return cr != nullptr && cr->tr != nullptr && cr->tr->name != nullptr; }

LONGLONG system_time()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

void wake_without_hold(fdx* fdx)
{
    cr_set_stat(fdx->cr, TAVX_STAT_RUN);
    fdx->Io.LastResentIoTime = system_time();
    TAV_TRACE(TAV_DBG_POWER, "Not support hold polling thread function, wakeup for PCIe directly\n");
}

VOID NTAPI cr_wakeup_polling_delaywork(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* item = static_cast<PIO_WORKITEM>(context);
    auto* fdx = static_cast<struct fdx*>(device->DeviceExtension);
    // Cleared before the gate opens, so a wake that comes later can queue an item of its own.
    InterlockedExchange(&fdx->Io.PollingWakeupPending, 0);
    fdx->Io.PollingHeld = 0;
    if (fdx->cr != nullptr)
        cr_set_stat(fdx->cr, TAVX_STAT_RUN);
    fdx->Io.LastResentIoTime = system_time();
    tav_resume_polling(fdx);
    IoFreeWorkItem(item);
}

} // namespace

void tav_start_polling(fdx* fdx) { tav_resume_polling(fdx); }

void tav_resume_polling(fdx* fdx)
{
    if (fdx->CurrentPara->polling_hold_en)
        KeSetEvent(&fdx->PollingHoldEvent, IO_NO_INCREMENT, FALSE);
}

void tav_hold_polling(fdx* fdx)
{
    // The wait has no timeout: a parked thread goes on only when tav_resume_polling sets the
    // event.
    if (fdx->CurrentPara->polling_hold_en)
        KeWaitForSingleObject(&fdx->PollingHoldEvent, Executive, KernelMode, FALSE, nullptr);
}

void tav_wakeup_polling_thread(fdx* fdx)
{
    if (fdx->cr == nullptr || fdx->cr->tr == nullptr) {
        TAV_TRACE(TAV_DBG_POWER, "Device not accessiable, return directly\n");
        return;
    }
    if (!fdx->Io.PollingHeld) {
        wake_without_hold(fdx);
        return;
    }
    TAV_TRACE(TAV_DBG_POWER, "wakeup for PCIe\n");
    // Only the step from 0 to 1 queues an item; a second wake counts to 2 and leaves the work to
    // the first.
    if (InterlockedIncrement(&fdx->Io.PollingWakeupPending) != 1)
        return;
    PIO_WORKITEM item = IoAllocateWorkItem(fdx->Self);
    if (item == nullptr) {
        // Let a later wake try again rather than leave the thread parked for good.
        InterlockedExchange(&fdx->Io.PollingWakeupPending, 0);
        return;
    }
    IoQueueWorkItem(item, cr_wakeup_polling_delaywork, DelayedWorkQueue, item);
}

void cr_wakeup_polling_thread(cr* cr)
{
    fdx* fdx = cr != nullptr ? cr->fdx : nullptr;
    if (!pcie_transport(cr) || fdx == nullptr)
        return;
    if (fdx->CurrentPara->polling_hold_en && fdx->Io.PollingHeld) {
        // Pool allocation and KeSetEvent are not allowed above DISPATCH_LEVEL, so there the wake
        // is passed on to the DPC.
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL) {
            tav_wakeup_polling_thread(fdx);
        } else if ((cr->int_reg & BIPR_TRANSFER_BITS) == 0) {
            TAV_TRACE(TAV_DBG_POWER, "schedule DPC for wake up from holding polling thread \n");
            IoRequestDpc(fdx->Self, nullptr, fdx);
        }
        return;
    }
    wake_without_hold(fdx);
}
