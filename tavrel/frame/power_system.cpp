// System power requests of the function device: each is prepared for (wait-wake armed or
// cancelled, a reader in runtime D3 woken, a delink undone), passed down, and turned into a
// device request of the state the device capabilities give for the system state.
#include <ids/kc_chips.h>

#include "../config/drive_icons.h"
#include "../core/cr_pm.h"
#include "../io/polling.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "power.h"
#include "selective_suspend.h"
#include "trace.h"

namespace {

constexpr ULONG power_context_tag = NT_TAG("CP12");
// Step of both waits below: 20 steps give the idle work item at most 10 seconds, 21 steps give the
// power-on pass at most 10.5 seconds.
constexpr ULONG WAIT_STEP_MS = 500;
constexpr int IDLE_WORK_WAITS = 20;
constexpr int POWER_ON_WAITS = 21;

PCSTR yes_no(bool value)
{
    return value ? "TRUE" : "FALSE";
}

// True for S3 and S4 only. S1, S2 and shutdown are not counted, so they neither set S3S4Entered
// nor stop the PoFx idle requests.
bool sleeping(LONG s)
{
    return s == PowerSystemSleeping3 || s == PowerSystemHibernate;
}

// The messages of the query and the set path for the same steps.
struct system_step_messages {
    PCSTR wait_idle_work; // each followed by the number of the wait
    PCSTR wait_power_on;
    PCSTR issue_remote;
    PCSTR cancel_remote;
    PCSTR issue_s1;
};

const system_step_messages query_messages = {
    "wait EnterRTD3WorkItm finished for the ",
    "wait device power On done for the ",
    "Query system power(s3/s4), remote wakeup enabled, so issue waitwakup \n",
    "Query system power(s3/s4),remote wakeup disabled, so cancel waitwakup \n",
    "Query system power(not s3),so issue waitwakup \n",
};

const system_step_messages set_messages = {
    "In tav_pwr_fdo_system_setpwr,\twait EnterRTD3WorkItem finished for the ",
    "In tav_pwr_fdo_system_setpwr,wait device power up for the ",
    "Set system power(s3/s4), remote wakeup enable, so issue waitwakup \n",
    "Set system power(s3/s4), remote wakeup disable, so cancel waitwakup \n",
    "Set system power(not s3),so issue waitwakup \n",
};

// A reader in selective suspend (or on its way there, or being woken) is brought back to D0
// before the system changes state, and the power-on pass of the polling thread awaited.
void wake_from_selective_suspend(fdx* f, LONG s, bool query, const system_step_messages& m)
{
    // The work item that takes the reader into D3 must be out of the way before the power state is
    // judged. The wait is bounded: after the last step the code goes on even if the item is still
    // there, so a system request is not held up for ever.
    for (int i = 1; f->EnterRTD3WorkItem != NULL && i <= IDLE_WORK_WAITS; i++) {
        TAV_TRACE(TAV_DBG_ERROR, "%s%ith \n", m.wait_idle_work, i);
        tav_delay_ms(WAIT_STEP_MS);
    }
    if (f->DevPower == TAV_DEVICE_POWER_D0 && !f->CancelSSIsCalling) {
        return;
    }
    // Must be set before tav_ss_cancel_ss, because the power-up which that starts consumes it:
    // resume_chip then leaves the chip alone and sets ResumeSkipped. Only a query for a deeper
    // state does this; the set path passes false for query.
    if (query && f->SysPower < s && f->CurrentPara->QuickShutDownWithRTD3) {
        f->SkipResumeOnce = 1;
    }
    // Drops the wait-wake armed for selective suspend. Both callers run prepare_wait_wake
    // afterwards, which arms one again if the system state calls for it.
    tav_cancel_wait_wake(f);
    tav_ss_cancel_ss(f, 1);
    TAV_TRACE(TAV_DBG_POWER, "fdx->SetEvtRstDone = %d\n", f->Io.SetEvtRstDone);
    if (f->Io.SetEvtRstDone != 1) {
        return;
    }
    LARGE_INTEGER step;
    // A negative timeout is relative and counted in units of 100 ns: 500 ms becomes -5,000,000.
    step.QuadPart = -LONGLONG(WAIT_STEP_MS) * 10000;
    for (int i = 1; i <= POWER_ON_WAITS; i++) {
        if (KeWaitForSingleObject(&f->EventRstDoneAfterSuspend, Executive, KernelMode, FALSE, &step) ==
            STATUS_SUCCESS) {
            // The wait may have used up the signal, so it is put back for any other waiter on the
            // same event.
            KeSetEvent(&f->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
            return;
        }
        TAV_TRACE(TAV_DBG_ERROR, "%s%ith \n", m.wait_power_on, i);
    }
}

// A quick shut-down query woke the reader without restoring its chip, and the system
// stays in S0 after all (the query was refused elsewhere): the chip is restored as after
// any power-up, with requests held until the polling thread's first pass.
void restore_skipped_resume(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "System stays in S0, restore the chip the quick shut-down left\n");
    // The token is needed for more than holding requests: tav_do_after_pwron takes a chip without
    // a held token as already resumed and would skip it. The event is cleared before SetEvtRstDone
    // is set, so that an old signal is not taken for the coming pass.
    tav_power_take_token(f);
    KeClearEvent(&f->EventRstDoneAfterSuspend);
    f->Io.SetEvtRstDone = 1;
    // Without a work item nobody would signal the event or give the token back, so all three steps
    // are undone here. ResumeSkipped stays set, and a later request for S0 can try again.
    if (!tav_queue_pwrup_work(f, "For the skipped resume, queue work item \n",
                              "For the skipped resume, cannot alloc memory for work item\n")) {
        f->Io.SetEvtRstDone = 0;
        KeSetEvent(&f->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
        tav_power_give_token(f);
    }
}

// Wait-wake armed or cancelled by the state the system goes to.
void prepare_wait_wake(fdx* f, LONG s, const system_step_messages& m)
{
    TAV_TRACE(TAV_DBG_POWER, "remote_wake_en=%d\n", f->CurrentPara->remote_wakeup_en);
    const bool enabled = tav_wait_wake_enabled(f);
    TAV_TRACE(TAV_DBG_POWER, "tav_wait_wake_enabled(fdx) %s \n", yes_no(enabled));
    // System states grow with depth (S0 is 1, S3 is 4, S4 is 5), so this lets only a move to a
    // deeper state through: from S0 to S3 goes on, from S3 to S0 returns. SysPower changes only
    // once a set request has come back from below, so the query and the set that follows it both
    // get here with the old state.
    if (f->SysPower >= s || !enabled) {
        return;
    }
    // For S3 and S4 the remote wake-up parameter decides between arming and cancelling; S1 arms
    // without asking it. S2 and shutdown leave the wait-wake as it is.
    if (sleeping(s)) {
        if (f->CurrentPara->remote_wakeup_en) {
            TAV_TRACE(TAV_DBG_POWER, "%s", m.issue_remote);
            tav_issue_wait_wake(f);
        } else {
            TAV_TRACE(TAV_DBG_POWER, "%s", m.cancel_remote);
            tav_cancel_wait_wake(f);
        }
    } else if (s == PowerSystemSleeping1) {
        TAV_TRACE(TAV_DBG_POWER, "%s", m.issue_s1);
        tav_issue_wait_wake(f);
    }
}

NTSTATUS NTAPI tav_sys_pwr_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context);

// The status of PoCallDriver is dropped on purpose: the request is already marked pending, and
// tav_sys_pwr_completion is set for success, error and cancel, so each outcome is handled there.
NTSTATUS pass_down_system(fdx* f, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, tav_sys_pwr_completion, f, TRUE, TRUE, TRUE);
    PoCallDriver(f->NextLowerDriver, irp);
    return STATUS_PENDING;
}

// The system request completed with `status` and its counts lowered.
void finish_system_irp(fdx* f, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    tav_power_action_end(f);
}

// The device state for system state `s`. A capabilities entry left unspecified by the bus
// driver is read as D0 for S0 and D3 for every other state, so every system request still
// gets a device request of a real state.
DEVICE_POWER_STATE device_state_for(const fdx* f, LONG s)
{
    DEVICE_POWER_STATE d = PowerDeviceUnspecified;
    // Only 1 to 6 may index the table. Any other value skips the read and gets D3 from the
    // fallback below. A valid entry is kept, so D2 given for S3 stays D2.
    if (s > PowerSystemUnspecified && s < PowerSystemMaximum) {
        d = f->DeviceCapabilities.DeviceState[s];
    }
    if (d == PowerDeviceUnspecified || d >= PowerDeviceMaximum) {
        d = s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    }
    return d;
}

// Asks for a device request with the same minor function as the system request. Normally the
// system request is held until the device request is done, and tav_dev_pwr_completion completes
// it. A set to S0 does not wait, so the system's resume is not held up by the reader's power-up;
// the same goes for hibernation on one chip when its fast start-up parameter is on.
void tav_send_device_pwr_irp(fdx* f, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const LONG s = stack->Parameters.Power.State.SystemState;
    const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
    bool waits = !(set && s == PowerSystemWorking);
    if (set && s == PowerSystemHibernate && f->DeviceID == ids::KC61B_DEVICE_ID &&
        f->CurrentPara->kc61_fast_startup_en) {
        TAV_TRACE(TAV_DBG_POWER, "KC61B set pwr to PowerSystemHibernate \n");
        waits = false;
    }
    auto* ctx = static_cast<tav_power_context*>(
        ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_power_context), power_context_tag));
    if (ctx == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Failed to alloc memory for powerContext \n");
        TAV_TRACE(TAV_DBG_POWER, "tav_send_device_pwr_irp fail \n");
        finish_system_irp(f, irp, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // NULL tells tav_dev_pwr_completion that the system request is completed here; a pointer left
    // in would have it completed twice.
    ctx->Irp = waits ? irp : NULL;
    ctx->DeviceObject = f->Self;
    POWER_STATE state;
    state.DeviceState = device_state_for(f, s);
    // The request is sent to the top of the device stack, so it comes back to this driver through
    // tav_dispatch_power as a device request. The callback may run, and free ctx, before this call
    // returns; after a success only locals may be used.
    const NTSTATUS status = PoRequestPowerIrp(f->PhysicalDeviceObject, stack->MinorFunction, state,
                                              tav_dev_pwr_completion, ctx, NULL);
    // On failure the callback does not run, so the context and the system request still belong to
    // this function.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(ctx, power_context_tag);
        TAV_TRACE(TAV_DBG_POWER, "tav_send_device_pwr_irp fail \n");
        finish_system_irp(f, irp, status);
    } else if (!waits) {
        TAV_TRACE(TAV_DBG_POWER, "Set system power to S0,we complete it with STATUS_SUCCESS directly without "
                                 "waiting device power irp  completed\n");
        finish_system_irp(f, irp, STATUS_SUCCESS);
    }
}

// Runs when the lower drivers are done with the system request. STATUS_MORE_PROCESSING_REQUIRED
// keeps the request from completing further here, because tav_send_device_pwr_irp or the device
// callback completes it, perhaps before this returns.
NTSTATUS NTAPI tav_sys_pwr_completion(PDEVICE_OBJECT fdo, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(fdo);
    fdx* f = static_cast<fdx*>(context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        if (set) {
            TAV_TRACE(TAV_DBG_POWER, "lower drivers failed this sys power Irp,ntStatus is 0x%x \n", unsigned(status));
            // This request goes on completing by itself with the lower driver's status, so
            // finish_system_irp, which would complete it a second time, cannot be used.
            PoStartNextPowerIrp(irp);
            tav_power_action_end(f);
            return STATUS_CONTINUE_COMPLETION;
        }
        TAV_TRACE(TAV_DBG_ERROR,
                  "lower drivers failed this query sys power Irp,ntStatus is 0x%x, we change it to success \n",
                  unsigned(status));
        // The device query still goes out, and its result becomes the answer to the system query.
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    if (set) {
        const LONG s = stack->Parameters.Power.State.SystemState;
        TAV_TRACE(TAV_DBG_POWER, "updating DeviceExtension->SysPower to %s \n", tav_system_power_name(s));
        // Stored before the device request is sent, because tav_do_bef_dev_pwroff chooses how to
        // suspend the chip from SysPower. With the old value a move to S3 would be suspended as if
        // the system stayed in S0.
        f->SysPower = s;
    }
    tav_send_device_pwr_irp(f, irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Prepares the reader while the system still runs, then passes the query down. The reader has to
// be awake before wait-wake and delink are dealt with, so those steps come last.
NTSTATUS tav_pwr_fdo_system_querypwr(fdx* f, PIRP irp)
{
    const LONG s = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    TAV_TRACE(TAV_DBG_ERROR, "Query for system power state:%s Current system power state:%s \n",
              tav_system_power_name(s), tav_system_power_name(f->SysPower));
    InterlockedIncrement(&f->nPowerAction);
    const bool available = tav_ss_available(f);
    TAV_TRACE(TAV_DBG_POWER, "PowerSystemWorking != systemState %s \n", yes_no(s != PowerSystemWorking));
    TAV_TRACE(TAV_DBG_POWER, "NULL != fdx->EnterRTD3WorkItem %s \n", yes_no(f->EnterRTD3WorkItem != NULL));
    TAV_TRACE(TAV_DBG_POWER, "tav_ss_available(fdx) %s \n", yes_no(available));
    TAV_TRACE(TAV_DBG_POWER, "fdx->CancelSSIsCalling = %d\n", f->CancelSSIsCalling);
    if (sleeping(s)) {
        f->PofxIdleRequestOn = 0;
        TAV_TRACE(TAV_DBG_POWER, "===><=== QueryPower with %s, stop PoFx IDLE Request\n", tav_system_power_name(s));
    }
    // A query for another state than S0 needs the reader awake in any case. For S0 this matters
    // only if the reader is just entering or leaving selective suspend.
    if ((s != PowerSystemWorking || f->EnterRTD3WorkItem != NULL || f->CancelSSIsCalling) && available) {
        wake_from_selective_suspend(f, s, true, query_messages);
    }
    if (f->Io.PollingHeld) {
        tav_wakeup_polling_thread(f);
    }
    if (f->SysPower < s && s == PowerSystemHibernate) {
        TAV_TRACE(TAV_DBG_POWER, "----> remove all disk id before S4\n");
        tav_remove_all_our_icon_info(NT_TEXT("TAVRD"));
        f->Io.byIconNeedUpdate = 1;
    }
    prepare_wait_wake(f, s, query_messages);
    // The core may be absent, and then there is no delink to undo.
    if (f->cr != NULL) {
        tavx_undo_delink(f->cr);
        TAV_TRACE(TAV_DBG_POWER, "In Query system power,call tavx_undo_delink \n");
    }
    return pass_down_system(f, irp);
}

NTSTATUS tav_pwr_fdo_system_setpwr(fdx* f, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const LONG s = stack->Parameters.Power.State.SystemState;
    const ULONG context = stack->Parameters.Power.SystemPowerStateContext.ContextAsUlong;
    // Two fields of four bits in the context word: 0x5600 gives target 6, shutdown, and effective
    // 5, hibernate, which is the pair tested below for a fast start-up.
    const ULONG target = (context >> 8) & 0xF, effective = (context >> 12) & 0xF;
    TAV_TRACE(TAV_DBG_POWER, "-> tav_pwr_fdo_system_setpwr Irp is 0x%p \n", irp);
    TAV_TRACE(TAV_DBG_POWER, "TargetSystemState = %d\n", target);
    TAV_TRACE(TAV_DBG_POWER, "EffectiveSystemState = %d\n", effective);
    if (target == PowerSystemShutdown && effective == PowerSystemHibernate) {
        TAV_TRACE(TAV_DBG_POWER, "fast startup\n");
        // Kept apart from S3S4Entered although the system hibernates here too: after a fast
        // start-up check_card_flags takes every card as gone, after a plain S3 or S4 only a card
        // whose reset had failed.
        f->Io.FastStartup = 1;
    } else if (sleeping(s)) {
        TAV_TRACE(TAV_DBG_POWER, "S3/S4\n");
        f->S3S4Entered = 1;
    }
    TAV_TRACE(TAV_DBG_POWER, "Set system power state to  %s from %s(current) \n", tav_system_power_name(s),
              tav_system_power_name(f->SysPower));
    InterlockedIncrement(&f->nPowerAction);
    TAV_TRACE(TAV_DBG_POWER, "fdx->CancelSSIsCalling = %d\n", f->CancelSSIsCalling);
    // Every state but S0 wakes the reader first. On the way to S0 it is left in selective suspend
    // unless it is just entering or leaving it.
    bool wake = true;
    if (s == PowerSystemWorking) {
        f->PofxIdleRequestOn = 1;
        TAV_TRACE(TAV_DBG_POWER, "===><=== System Set Power to %s, start PoFx IDLE Request\n",
                  tav_system_power_name(s));
        wake = f->EnterRTD3WorkItem != NULL || f->CancelSSIsCalling;
    }
    if (wake && tav_ss_available(f)) {
        wake_from_selective_suspend(f, s, false, set_messages);
    }
    // Comes after the wake above, since that may run the power-up which sets ResumeSkipped.
    if (s == PowerSystemWorking && f->ResumeSkipped) {
        restore_skipped_resume(f);
    }
    if (f->Io.PollingHeld) {
        tav_wakeup_polling_thread(f);
    }
    prepare_wait_wake(f, s, set_messages);
    // Ends the mark that tav_pwr_fdo_device_querypwr set on these chips.
    if (tav_kc61_family(f) && s == PowerSystemWorking) {
        f->Io.QueryPowerReceived = 0;
    }
    return pass_down_system(f, irp);
}

// The reader agrees to any device state, and the lower driver has the last word. Nothing is left
// to do once the query comes back, so no completion routine is set and the power action ends as
// soon as the call returns.
NTSTATUS tav_pwr_fdo_device_querypwr(fdx* f, PIRP irp)
{
    InterlockedIncrement(&f->nPowerAction);
    if (tav_kc61_family(f)) {
        f->Io.QueryPowerReceived = 1;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = PoCallDriver(f->NextLowerDriver, irp);
    tav_power_action_end(f);
    return status;
}

// Ends what tav_send_device_pwr_irp began: it frees the context, completes a waiting system
// request, and after a set request starts what the new device state needs.
VOID NTAPI tav_dev_pwr_completion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                                  PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(device);
    auto* ctx = static_cast<tav_power_context*>(context);
    // Taken from the context, because the device argument is the physical device the request was
    // made for, not the function device.
    fdx* f = tav_fdx(static_cast<PDEVICE_OBJECT>(ctx->DeviceObject));
    PIRP system_irp = static_cast<PIRP>(ctx->Irp);
    const NTSTATUS status = io_status->Status;
    TAV_TRACE(TAV_DBG_POWER, "powerContext->Irp is 0x%p, powerContext->DeviceObject is 0x%p\n", ctx->Irp,
              ctx->DeviceObject);
    TAV_TRACE(TAV_DBG_POWER, "IoStatus->Status=%#x \n", unsigned(status));
    // The callback owns the context. Whatever is needed from it has been copied or traced above.
    ExFreePoolWithTag(ctx, power_context_tag);
    if (system_irp != NULL) {
        // A system SET_POWER is never failed: the system goes to its state whatever became
        // of the reader's device request.
        const UCHAR system_minor = IoGetCurrentIrpStackLocation(system_irp)->MinorFunction;
        const NTSTATUS system_status = system_minor == IRP_MN_SET_POWER ? STATUS_SUCCESS : status;
        TAV_TRACE(TAV_DBG_POWER, "irpStack->MinorFunction=%#x \n", system_minor);
        TAV_TRACE(TAV_DBG_POWER, "Complete Irp 0x%p with status 0x%x \n", system_irp, unsigned(system_status));
        finish_system_irp(f, system_irp, system_status);
    }
    // A query changes no power state, so neither the chip nor the token is touched.
    if (minor != IRP_MN_SET_POWER) {
        return;
    }
    if (NT_SUCCESS(status)) {
        // The chip is resumed from a work item because this callback may run at DISPATCH_LEVEL,
        // where the delays and waits of the resume are not allowed.
        if (state.DeviceState == PowerDeviceD0) {
            tav_queue_pwrup_work(f, "For power up, queue work item \n",
                                 "For power up, cannot alloc memory for work item\n");
        } else {
            tav_do_before_ss_after_pwroff(f);
        }
    } else if (state.DeviceState == PowerDeviceD0) {
        // The reader stays without power: requests are let through to fail rather than wait
        // for a power-up that is not coming.
        TAV_TRACE(TAV_DBG_POWER, "Set Power Failed, resume IO\n");
        tav_power_give_token(f);
    } else {
        // A failed power-down: the device request's completion queued the power-up of the
        // suspended chip, which gives the token back once the chip runs again.
        TAV_TRACE(TAV_DBG_POWER, "Set Power Failed, the chip is resumed first\n");
    }
}

// Only traces: the chip was suspended by tav_do_bef_dev_pwroff while it still had power.
void tav_do_before_ss_after_pwroff(fdx* f)
{
    UNREFERENCED_PARAMETER(f);
    TAV_TRACE(TAV_DBG_POWER, "-> %s\n", __func__);
    TAV_TRACE(TAV_DBG_POWER, "<- %s\n", __func__);
}
