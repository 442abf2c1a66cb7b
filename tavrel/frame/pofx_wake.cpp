// Waking the reader for a request when the power framework decides idleness: the request
// activates the framework's component, the framework then asks for device power, and the
// device-power-required work item wakes the reader and reports it on.
#include "../core/cr.h"
#include "../core/cr_pm.h"
#include "../io/polling.h"
#include "kernel_helpers.h"
#include "pofx.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

VOID NTAPI tav_pcie_cancelss_powerup_pofx(PDEVICE_OBJECT fdo, PVOID context)
{
    fdx* f = static_cast<fdx*>(fdo->DeviceExtension);
    if (f->PoHandle != NULL && !f->PofxComponentActive) {
        tav_pofx_activate(f, PO_FX_FLAG_BLOCKING);
    }
    tav_wakeup_polling_thread(f);
    InterlockedExchange(&f->CancelSSWorkItemQueued, 0);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    InterlockedDecrement(&f->PofxWakeWorkItems);
}

} // namespace

void tav_ss_cancel_ss(fdx* f, UCHAR keep_marks)
{
    if (!f->CurrentPara->supportPoFx) {
        tav_pcie_cancel_ss(f, keep_marks);
        return;
    }
    const KIRQL irql = KeGetCurrentIrql();
    TAV_TRACE(TAV_DBG_PNP, "Current IRQL is %s \n", tav_irql_name(irql));
    if (irql >= DISPATCH_LEVEL) {
        if (f->CancelSSWorkItemQueued) {
            TAV_TRACE(TAV_DBG_POWER, "In tav_ss_cancel_ss, power up work item has been scheduled,do nothing\n");
            return;
        }
        PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
        if (work_item == NULL) {
            // This road counts no wake (tav_pcie_cancel_ss does): one running stays counted.
            TAV_TRACE(TAV_DBG_POWER, "In tav_ss_cancel_ss, cannot alloc memory for work item\n");
            return;
        }
        TAV_TRACE(TAV_DBG_POWER, "In tav_ss_cancel_ss, queue work item\n");
        InterlockedExchange(&f->CancelSSWorkItemQueued, 1);
        InterlockedIncrement(&f->PofxWakeWorkItems);
        IoQueueWorkItem(work_item, tav_pcie_cancelss_powerup_pofx, DelayedWorkQueue, work_item);
        return;
    }
    if (f->PoHandle != NULL && !f->PofxComponentActive) {
        // The next RUN pass of the ladder powers the chip fully on again.
        if (f->cr != NULL) {
            cr_pm_set_power_level(f->cr, PM_LEVEL_SAVING);
        }
        tav_pofx_activate(f, PO_FX_FLAG_BLOCKING);
    }
}

VOID NTAPI tav_pofx_active_delaywork(PDEVICE_OBJECT fdo, PVOID context)
{
    fdx* f = static_cast<fdx*>(fdo->DeviceExtension);
    if (f->PoHandle != NULL) {
        tav_pofx_activate(f, PO_FX_FLAG_BLOCKING);
    }
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
    InterlockedDecrement(&f->PofxWakeWorkItems);
}
