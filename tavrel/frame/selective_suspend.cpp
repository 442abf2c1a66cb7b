// Selective suspend without the power framework: a periodic timer asks whether the reader
// has been idle for its interval; an idle reader is sent to D3 by a work item and marked
// SSResume, and the first request that needs it (or a wake) brings it back to D0.
#include "selective_suspend.h"

#include "../core/cr.h"
#include "../core/cr_power_cycle.h"
#include "dispatch.h"
#include "kernel_helpers.h"
#include "pofx.h"
#include "power.h"
#include "trace.h"

namespace {

constexpr LONG OS_LEVEL_WIN8 = 2;
constexpr LONGLONG UNITS_PER_SECOND = 10000000; // 100 ns
constexpr ULONG WAIT_STEP_MS = 500;
constexpr int WAKE_WAITS = 40;

LONGLONG now()
{
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

VOID NTAPI tav_completion_on_idle_pwrdown_irp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                              PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    fdx* f = tav_fdx(device);
    if (!NT_SUCCESS(io_status->Status) && f->DeviceState == Working) {
        tav_set_idle_timer(f);
    } else {
        f->IsD0 = 0;
    }
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

VOID NTAPI tav_completion_on_idle_pwrup_irp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                            PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    UNREFERENCED_PARAMETER(io_status);
    TAV_TRACE(TAV_DBG_POWER, "-><- tav_completion_on_idle_pwrup_irp \n");
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Requests `state` for the function device itself and, once accepted, waits until
// `callback` has set the event it is given; returns whether the request was accepted.
NTSTATUS request_own_power(fdx* f, DEVICE_POWER_STATE state, PREQUEST_POWER_COMPLETE callback)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE p;
    p.DeviceState = state;
    const NTSTATUS status = PoRequestPowerIrp(f->Self, IRP_MN_SET_POWER, p, callback, &done, NULL);
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    return status;
}

NTSTATUS tav_ss_pwrdown(fdx* f)
{
    if (f->DevPower != TAV_DEVICE_POWER_D0) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_ss_pwrdown  PowerDeviceD0 != DevPower(%s)\n",
                  tav_device_power_name(f->DevPower));
        return STATUS_POWER_STATE_INVALID;
    }
    if (f->DeviceState != Working) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_ss_pwrdown DeviceState(%s) != Working\n",
                  tav_device_state_name(f->DeviceState));
        return STATUS_UNSUCCESSFUL;
    }
    KeCancelTimer(&f->SSTimer);
    if (tav_wait_wake_enabled(f)) {
        tav_issue_wait_wake(f);
    }
    TAV_TRACE(TAV_DBG_POWER, "Set enter_rtd3 to 1 \n");
    if (f->cr != NULL) {
        cr_pm_mark_rtd3(f->cr);
    }
    const NTSTATUS status = request_own_power(f, PowerDeviceD3, tav_completion_on_idle_pwrdown_irp);
    if (!NT_SUCCESS(status)) {
        tav_set_idle_timer(f);
        TAV_TRACE(TAV_DBG_POWER, "In tav_ss_pwrdown, PoRequestPowerIrp for %s fail(0x%x) \n", "PowerDeviceD3",
                  unsigned(status));
        return status;
    }
    TAV_TRACE(TAV_DBG_POWER, "In tav_ss_pwrdown, PoRequestPowerIrp for %s success(0x%x) \n", "PowerDeviceD3",
              unsigned(status));
    return status;
}

// D0 requested for the function device and the after-power-on work run; `work_item` is
// the work item this runs in, or NULL in the caller's thread.
void tav_pcie_cancelss_powerup(fdx* f, PIO_WORKITEM work_item)
{
    const NTSTATUS status = request_own_power(f, PowerDeviceD0, tav_completion_on_idle_pwrup_irp);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_pcie_cancelss_powerup, PoRequestPowerIrp for D0 fail(0x%x)\n",
                  unsigned(status));
    }
    tav_do_after_wake_pwron(f);
    InterlockedDecrement(&f->CancelSSIsCalling); // the count its wake check added
    tav_set_idle_timer(f);
    if (NT_SUCCESS(status) && f->CurrentPara->supportPoFx && f->PoHandle != NULL) {
        tav_pofx_report_powered_on(f);
    }
    if (work_item != NULL) {
        InterlockedExchange(&f->CancelSSWorkItemQueued, 0);
    }
}

VOID NTAPI cancelss_powerup_workitem(PDEVICE_OBJECT fdo, PVOID context)
{
    PIO_WORKITEM work_item = static_cast<PIO_WORKITEM>(context);
    tav_pcie_cancelss_powerup(tav_fdx(fdo), work_item);
    IoFreeWorkItem(work_item);
}

// The timer stopped and no idle DPC left queued or running: a DPC the timer had already
// queued clears the work-item event only once it runs, so it is flushed before that
// event is trusted.
void stop_idle_timer(fdx* f)
{
    TAV_TRACE(TAV_DBG_PNP, "KeCancelTimer \n");
    KeCancelTimer(&f->SSTimer);
    KeFlushQueuedDpcs();
}

} // namespace

bool tav_ss_available(const fdx* fdx)
{
    const Device_Parameters* paras = fdx->CurrentPara;
    return fdx->OsLevel <= OS_LEVEL_WIN8 && paras->rtd3_en != 0 && fdx->D3ColdSupported != 0 &&
           paras->rtd3_mode != TAV_RTD3_MODE_OFF;
}

void tav_set_idle_timer(fdx* f)
{
    // A wake that ends after a stop or removal began arms nothing: the timer and its DPC
    // live in the device extension, which the removal frees. A stop or removal only queried
    // may still be cancelled, and the reader then works on: the timer is armed as in Working
    // (its DPC does nothing until the cancel, and the stop or removal stops it).
    if (f->DeviceState != Working && f->DeviceState != SSResume && f->DeviceState != PendingStop &&
        f->DeviceState != PendingRemove) {
        TAV_TRACE(TAV_DBG_POWER, "-><-DeviceState(%s), so no set timer \n", tav_device_state_name(f->DeviceState));
        return;
    }
    if (f->CurrentPara->supportPoFx == 1) {
        TAV_TRACE(TAV_DBG_POWER, "PoFx already enabled, do not start Timer\n");
        return;
    }
    if (!tav_ss_available(f)) {
        TAV_TRACE(TAV_DBG_POWER, "-><-ss not available,so no set timer \n");
        return;
    }
    f->Io.LastResentIoTime = now();
    const ULONG interval = f->CurrentPara->rtd3Interval;
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(interval) * UNITS_PER_SECOND;
    KeSetTimerEx(&f->SSTimer, due, LONG(interval * 1000), &f->SSDpc);
    TAV_TRACE(TAV_DBG_POWER, "-><-set timer ok \n");
}

bool tav_ss_can_dev_ss(fdx* f)
{
    LONG child_handles = 0;
    for (UCHAR lun = 0; lun < f->LunCount; lun++) {
        if (f->ChildPdo[lun] != NULL) {
            child_handles += tav_pdx(f->ChildPdo[lun])->OpenHandleCount;
        }
    }
    const LONG stat = f->cr != NULL ? f->cr->tavx_stat : -1;
    TAV_TRACE(TAV_DBG_INTCTRL, "fdx->cr->tavx_stat = %#x \n", unsigned(stat));
    const LONGLONG idle = now() - f->Io.LastResentIoTime;
    TAV_TRACE(TAV_DBG_POWER, "In tav_ss_can_dev_ss,no opertion in %i'S\n", int(idle / UNITS_PER_SECOND));
    if (f->OpenHandleCount != 0 || f->DeviceState != Working || stat != TAVX_STAT_SS || f->nPowerAction != 0) {
        TAV_TRACE(TAV_DBG_INTCTRL, "pdoOpenHandleCounts=%#x, fdx->OpenHandleCount=%#x, fdx->DeviceState=%#x \n",
                  unsigned(child_handles), unsigned(f->OpenHandleCount), unsigned(f->DeviceState));
        return false;
    }
    // A request still on its way to the io thread (a media poll, for one) would wait behind
    // the power-down for a wake: not idle until it has completed.
    if (f->OutstandingIO > 1) {
        TAV_TRACE(TAV_DBG_INTCTRL, "OutstandingIO=%d, a request is in progress\n", int(f->OutstandingIO));
        return false;
    }
    if (f->CurrentPara->supportPoFx) {
        TAV_TRACE(TAV_DBG_POWER, "<- tav_ss_can_dev_ss return TRUE \n");
        return true;
    }
    return idle > LONGLONG(f->CurrentPara->rtd3Interval) * UNITS_PER_SECOND;
}

VOID NTAPI tav_ss_dpc_routine(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg1);
    UNREFERENCED_PARAMETER(arg2);
    PDEVICE_OBJECT fdo = static_cast<PDEVICE_OBJECT>(context);
    fdx* f = tav_fdx(fdo);
    if (f->CancelSSIsCalling || f->EnterRTD3WorkItem != NULL) {
        return;
    }
    TAV_TRACE(TAV_DBG_INTCTRL, "KeClearEvent NoSSDpcWorkItemPendingEvent \n");
    KeClearEvent(&f->NoSSDpcWorkItemPendingEvent);
    if (f->DevPower != TAV_DEVICE_POWER_D0) {
        TAV_TRACE(TAV_DBG_POWER, "PowerDeviceD0 != DevPower(%s),so do nothing!\n", tav_device_power_name(f->DevPower));
    } else if (f->DeviceState != Working) {
        TAV_TRACE(TAV_DBG_POWER, "Working != DeviceState(%s),so do nothing!\n", tav_device_state_name(f->DeviceState));
    } else if (!tav_ss_can_dev_ss(f)) {
        TAV_TRACE(TAV_DBG_INTCTRL, "SELECTIVESUPSPEND: Device is not Idle, OpenHandleCount is %i, DeviceState is %s\n",
                  f->OpenHandleCount, tav_device_state_name(f->DeviceState));
    } else {
        TAV_TRACE(TAV_DBG_INTCTRL, "SELECTIVESUPSPEND: Device is Idle,so can be suspend\n");
        PIO_WORKITEM work_item = IoAllocateWorkItem(fdo);
        if (work_item != NULL) {
            f->EnterRTD3WorkItem = work_item;
            TAV_TRACE(TAV_DBG_POWER, "SELECTIVESUPSPEND:queue work item\n");
            IoQueueWorkItem(work_item, tav_ss_idle_request_workitem, DelayedWorkQueue, work_item);
            return;
        }
        TAV_TRACE(TAV_DBG_ERROR, "SELECTIVESUPSPEND:Cannot alloc memory for work item\n");
    }
    KeSetEvent(&f->NoSSDpcWorkItemPendingEvent, IO_NO_INCREMENT, FALSE);
}

VOID NTAPI tav_ss_idle_request_workitem(PDEVICE_OBJECT fdo, PVOID context)
{
    fdx* f = tav_fdx(fdo);
    PIO_WORKITEM work_item = static_cast<PIO_WORKITEM>(context);
    if (!tav_ss_can_dev_ss(f)) {
        TAV_TRACE(TAV_DBG_POWER, "SELECTIVESUPSPEND:in tav_ss_idle_request_workitem Device is not idle\n");
    } else {
        TAV_TRACE(TAV_DBG_POWER,
                  "SELECTIVESUPSPEND:in IdleRequestWorkerRoutineDevice is idle,so submit idle request\n");
        if (!NT_SUCCESS(tav_ss_pwrdown(f))) {
            TAV_TRACE(TAV_DBG_ERROR, "SELECTIVESUPSPEND:in tav_ss_idle_request_workitem SubmitIdleRequestIrp failed\n");
        }
        // Only a reader that did leave D0 is in selective suspend: after a D3 request the
        // bus driver refused, it stays Working, so it idles again and its requests, icons,
        // safe removal and wait-wake go on as in D0.
        KIRQL irql;
        KeAcquireSpinLock(&f->StateLock, &irql);
        if (!f->CancelSSIsCalling && f->DeviceState == Working && f->DevPower != TAV_DEVICE_POWER_D0) {
            f->PreviousState = f->DeviceState;
            f->DeviceState = SSResume;
        }
        KeReleaseSpinLock(&f->StateLock, irql);
    }
    f->EnterRTD3WorkItem = NULL;
    TAV_TRACE(TAV_DBG_INTCTRL, "KeSetEvent NoSSDpcWorkItemPendingEvent \n");
    KeSetEvent(&f->NoSSDpcWorkItemPendingEvent, IO_NO_INCREMENT, FALSE);
    IoFreeWorkItem(work_item);
}

// Counted among the wakes in progress before the state is looked at, so an idle DPC
// running meanwhile either sees the count and does nothing, or has queued its work item,
// which the check below sees. A call that starts no wake takes back only its own count:
// another caller's wake may still be running (stop and removal wait for it).
void tav_pcie_cancel_ss(fdx* f, UCHAR keep_marks)
{
    InterlockedIncrement(&f->CancelSSIsCalling);
    f->Io.LastResentIoTime = now();
    const bool suspended =
        f->DevPower != TAV_DEVICE_POWER_D0 && f->DeviceState == SSResume && f->SysPower == PowerSystemWorking;
    if (!suspended && f->EnterRTD3WorkItem == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_pcie_cancel_ss, DevPower=%d, DeviceState=%d, SysPower=%d, EnterRTD3WorkItem=%p\n",
                  f->DevPower, f->DeviceState, f->SysPower, f->EnterRTD3WorkItem);
        InterlockedDecrement(&f->CancelSSIsCalling);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&f->StateLock, &irql);
    if (f->DeviceState == SSResume) {
        f->DeviceState = Working;
    }
    KeReleaseSpinLock(&f->StateLock, irql);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL && f->EnterRTD3WorkItem == NULL) {
        tav_pcie_cancelss_powerup(f, NULL);
    } else if (f->CancelSSWorkItemQueued) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_pcie_cancel_ss, power up work item has been scheduled,do nothing\n");
        InterlockedDecrement(&f->CancelSSIsCalling); // the queued work item keeps its own
    } else {
        PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
        if (work_item == NULL) {
            TAV_TRACE(TAV_DBG_POWER, "In tav_pcie_cancel_ss, cannot alloc memory for work item\n");
            InterlockedDecrement(&f->CancelSSIsCalling);
        } else {
            TAV_TRACE(TAV_DBG_POWER, "In tav_pcie_cancel_ss, queue work item\n");
            InterlockedExchange(&f->CancelSSWorkItemQueued, 1);
            IoQueueWorkItem(work_item, cancelss_powerup_workitem, DelayedWorkQueue, work_item);
        }
    }
    if (keep_marks == 0) {
        TAV_TRACE(TAV_DBG_POWER, "clear eject or remove flag \n");
        tav_clear_card_marks(f);
    }
}

int tav_pnp_wait_d0_complete(fdx* f)
{
    if (!f->CancelSSIsCalling && !f->CancelSSWorkItemQueued) {
        TAV_TRACE(TAV_DBG_ERROR, "0 == fdx->CancelSSIsCalling, return directly \n");
        return 0;
    }
    for (int i = 1; i <= WAKE_WAITS && (f->CancelSSIsCalling || f->CancelSSWorkItemQueued); i++) {
        TAV_TRACE(TAV_DBG_ERROR, "Wait cancel ss finished for the %ith \n", i);
        tav_delay_ms(WAIT_STEP_MS);
    }
    return 0;
}

void tav_pnp_stop_power_work(fdx* f)
{
    // A wake still running (its work item queued from DISPATCH_LEVEL, or a caller's)
    // would re-arm the idle timer and resume the chip behind the stop: it ends first.
    tav_pnp_wait_d0_complete(f);
    if (tav_wait_wake_enabled(f)) {
        tav_cancel_wait_wake(f);
    }
    stop_idle_timer(f);
    TAV_TRACE(TAV_DBG_PNP, "KeWaitForSingleObject NoSSDpcWorkItemPendingEvent \n");
    KeWaitForSingleObject(&f->NoSSDpcWorkItemPendingEvent, Executive, KernelMode, FALSE, NULL);
    TAV_TRACE(TAV_DBG_PNP, "exit NoSSDpcWorkItemPendingEvent \n");
    // The idle work item that just ended may have armed the timer again (a refused D3)
    // just before the state changed.
    stop_idle_timer(f);
}

// Every request queued for the io thread waits for the I/O token, which the power path
// holds while the reader is below D0, so each one wakes the reader: the opcodes with a
// trace of their own, and the others as well, which would otherwise wait until some other
// request happened to wake it. The media polling's TEST UNIT READY (at DISPATCH_LEVEL) is
// the exception: it is answered without the io thread while the reader sleeps.
int tav_cancel_ss_from_internal_ctrl(fdx* f, const PSCSI_REQUEST_BLOCK srb)
{
    const UCHAR opcode = srb->Cdb[0];
    TAV_TRACE(TAV_DBG_POWER, "processing %s\n", tav_scsi_opcode_name(opcode));
    switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
        if (tav_ss_is_polling_tur(srb)) {
            return 0;
        }
        TAV_TRACE(TAV_DBG_POWER, "PASSIVE_LEVEL test_unit_ready, call tav_ss_cancel_ss\n");
        break;
    case SCSIOP_MODE_SENSE:
    case SCSIOP_MEDIUM_REMOVAL:
        TAV_TRACE(TAV_DBG_POWER, "SCSIOP_MODE_SENSE call tav_ss_cancel_ss\n");
        break;
    case SCSIOP_READ_CAPACITY:
        TAV_TRACE(TAV_DBG_POWER, "SCSIOP_READ_CAPACITY call tav_ss_cancel_ss\n");
        break;
    default:
        break;
    }
    tav_ss_cancel_ss(f, 0);
    return 0;
}
