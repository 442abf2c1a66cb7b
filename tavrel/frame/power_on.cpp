// The chip's side of a power cycle: suspended once before the reader leaves D0, resumed by
// the power-up work item after it is back in D0 (options applied again, card flags fixed,
// I/O token given back, children powered up one at a time).
#include "../core/cm.h"
#include "../core/cr.h"
#include "../core/cr_power_cycle.h"
#include "../core/cr_set.h"
#include "../core/option.h"
#include "../core/tr_pcie.h"
#include "../io/card_flush.h"
#include "dispatch.h"
#include "driver_globals.h"
#include "kernel_helpers.h"
#include "pofx.h"
#include "power.h"
#include "trace.h"

namespace {

constexpr ULONG power_context_tag = NT_TAG("CP12");
constexpr CHAR PATTERN_NO_OPTIONS = 3;
constexpr ULONG KC61_POWER_ON_SETTLE_MS = 50;

bool gone(const fdx* f)
{
    return f->DeviceState == SurpriseRemoved || f->DeviceState == Removed;
}

void take_after_pwron_gate(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "KeWaitForSingleObject fdx->EveAldaneDone \n");
    KeWaitForSingleObject(&f->EveAldaneDone, Executive, KernelMode, FALSE, NULL);
    TAV_TRACE(TAV_DBG_POWER, "KeWaitForSingleObject fdx->EveAldaneDone finished \n");
}

void resume_chip(fdx* f)
{
    cr* c = f->cr;
    if (c->pm_ops == NULL || c->pm_ops->after_pwron == NULL) {
        return;
    }
    if (f->SkipResumeOnce) {
        f->SkipResumeOnce = 0;
        f->ResumeSkipped = 1;
        return;
    }
    f->ResumeSkipped = 0;
    const Device_Parameters* p = f->CurrentPara;
    if (!cr_pm_rtd3_marked(c) && p->poweron_delay_resume_from_S3S4 > 0 &&
        (c->option.auto_delink_en == 0 || p->poweron_delay_bypass_with_delink_en == 0)) {
        TAV_TRACE(TAV_DBG_POWER, "do more delay (%d ms) before power on dev \n", p->poweron_delay_resume_from_S3S4);
        tav_delay_ms(p->poweron_delay_resume_from_S3S4);
    }
    cr_pm_resume(c);
    f->BefPwrOffDone = 0;
    if (c->need_reset == 0) {
        TAV_TRACE(TAV_DBG_POWER, "detect no card exist after resume \n");
        TAV_TRACE(TAV_DBG_POWER, "clear eject or remove flag \n");
        tav_clear_card_marks(f);
        if (!p->card_detectthread_en) {
            tr_schedule_update_bus_relations(f);
        }
    }
}

// A card whose reset failed before the system slept, or any card after a fast start-up, is
// taken as gone from its child, so the next card-status pass finds it anew.
void check_card_flags(fdx* f)
{
    for (UCHAR lun = 0; lun < f->LunCount; lun++) {
        PDEVICE_OBJECT child = f->ChildPdo[lun];
        card* c = child == NULL ? NULL : cm_locate_card(f->cr->cm, lun);
        if (c == NULL) {
            continue;
        }
        pdx* p = tav_pdx(child);
        TAV_TRACE(TAV_DBG_POWER, "check card flags after power on\n");
        if (f->Io.FastStartup) {
            TAV_TRACE(TAV_DBG_POWER, "fast startup, clr FAIL_RESET flags\n");
            card_clear_flag(c, FAIL_RESET);
            p->CardPhysicalExist = 0;
            p->CardLogicalExist = 0;
        }
        if (f->S3S4Entered && (c->flags & FAIL_RESET) != 0) {
            TAV_TRACE(TAV_DBG_POWER, "Reset fail before S3/S4, clr flags\n");
            card_clear_flag(c, FAIL_RESET);
            p->CardPhysicalExist = 0;
            p->CardLogicalExist = 0;
            f->S3S4Entered = 0;
        }
    }
}

// Options and resume, under the after-power-on gate: the clean-up may have freed the
// core meanwhile, and a power-up that ran first (two wakes at once) has resumed the chip
// already and given the token back; neither is done twice.
void tav_do_after_pwron(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "DeviceState=%s \n", tav_device_state_name(f->DeviceState));
    const bool gate_here = f->CurrentPara->pwron_workitem_check_en == 0;
    if (gate_here) {
        take_after_pwron_gate(f);
    }
    if (gone(f) || f->cr == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Removed/SurpriseRemoved == fdx->DeviceState \n");
    } else if (f->PowerTokenHeld == 0) {
        TAV_TRACE(TAV_DBG_POWER, "the chip was resumed by an earlier power up \n");
    } else {
        TAV_TRACE(TAV_DBG_POWER, "set options \n");
        if (f->CurrentPara->pattern != PATTERN_NO_OPTIONS) {
            tav_tr_pcie_option_set(f);
        }
        TAV_TRACE(TAV_DBG_INFO, "do_resume \n");
        resume_chip(f);
        check_card_flags(f);
        cr_pm_end_rtd3(f->cr);
    }
    if (gate_here) {
        KeSetEvent(&f->EveAldaneDone, IO_NO_INCREMENT, FALSE);
    }
}

void serve_power_up(fdx* f)
{
    const bool gate_here = f->CurrentPara->pwron_workitem_check_en == 1;
    if (gate_here) {
        take_after_pwron_gate(f);
    }
    tav_do_after_ss_after_pwron(f);
    tav_request_children_power(f, PowerDeviceD0);
    if (gate_here) {
        KeSetEvent(&f->EveAldaneDone, IO_NO_INCREMENT, FALSE);
    }
    TAV_TRACE(TAV_DBG_POWER, "supportPoFx=%d \n", int(f->CurrentPara->supportPoFx));
    TAV_TRACE(TAV_DBG_POWER, "PoHandle=%p \n", static_cast<PVOID>(f->PoHandle));
    if (f->CurrentPara->supportPoFx && f->PoHandle != NULL) {
        tav_pofx_report_powered_on(f);
    }
}

// Serves power-ups until none is left asked for. A power-up asked for while this one ran
// (the reader went down and up again meanwhile, and the new D0 found this work item still
// queued) is served here too: otherwise nobody would give back the token that new D3 exit
// took, and every request would wait for it for ever.
VOID NTAPI tav_pwrup_device_workitem(PDEVICE_OBJECT fdo, PVOID context)
{
    fdx* f = tav_fdx(fdo);
    PIO_WORKITEM work_item = static_cast<PIO_WORKITEM>(context);
    for (;;) {
        InterlockedExchange(&f->PwrUpRequested, 0);
        serve_power_up(f);
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&f->PwrUpWorkItem), NULL);
        if (InterlockedCompareExchange(&f->PwrUpRequested, 0, 0) == 0 ||
            InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&f->PwrUpWorkItem), work_item, NULL) !=
                NULL) {
            break;
        }
        TAV_TRACE(TAV_DBG_POWER, "Another power up arrived meanwhile, serve it too\n");
    }
    IoFreeWorkItem(work_item);
}

} // namespace

void tav_request_children_power(fdx* f, DEVICE_POWER_STATE state)
{
    auto* ctx = static_cast<tav_power_context*>(
        ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_power_context), power_context_tag));
    if (ctx == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "Failed to alloc memory for powerContext \n");
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    ctx->Irp = &done;
    POWER_STATE p;
    p.DeviceState = state;
    for (UCHAR lun = 0; lun < f->LunCount; lun++) {
        PDEVICE_OBJECT child = f->ChildPdo[lun];
        if (child == NULL || !tav_pdx(child)->Reported) {
            continue;
        }
        ctx->DeviceObject = tav_pdx(child);
        if (NT_SUCCESS(PoRequestPowerIrp(child, IRP_MN_SET_POWER, p, tav_dev_pwr_completion_for_DFx_child, ctx,
                                         NULL))) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
    }
    ExFreePoolWithTag(ctx, power_context_tag);
}

bool tav_queue_pwrup_work(fdx* f, PCSTR queued_message, PCSTR failed_message)
{
    // A work item that has not yet begun to serve, or is serving, sees the request.
    InterlockedExchange(&f->PwrUpRequested, 1);
    if (f->PwrUpWorkItem != NULL) {
        return true;
    }
    PIO_WORKITEM work_item = IoAllocateWorkItem(f->Self);
    if (work_item == NULL) {
        TAV_TRACE(TAV_DBG_POWER, "%s", failed_message);
        return false;
    }
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&f->PwrUpWorkItem), work_item, NULL) !=
        NULL) {
        IoFreeWorkItem(work_item);
        return true;
    }
    TAV_TRACE(TAV_DBG_POWER, "%s", queued_message);
    IoQueueWorkItem(work_item, tav_pwrup_device_workitem, DelayedWorkQueue, work_item);
    return true;
}

void tav_do_after_ss_after_pwron(fdx* f)
{
    TAV_TRACE(TAV_DBG_POWER, "irql %i \n", KeGetCurrentIrql());
    if (tav_kc61_family(f)) {
        tav_delay_ms(KC61_POWER_ON_SETTLE_MS);
    }
    if (f->DevPower == TAV_DEVICE_POWER_D0) {
        tav_do_after_pwron(f);
    }
    tav_power_give_token(f);
}

void tav_do_after_wake_pwron(fdx* f)
{
    const bool gate_here = f->CurrentPara->pwron_workitem_check_en == 1;
    if (gate_here) {
        take_after_pwron_gate(f);
    }
    tav_do_after_ss_after_pwron(f);
    if (gate_here) {
        KeSetEvent(&f->EveAldaneDone, IO_NO_INCREMENT, FALSE);
    }
}

void tav_do_bef_dev_pwroff(fdx* f)
{
    if (f->BefPwrOffDone == 1) {
        return;
    }
    TAV_TRACE(TAV_DBG_INFO, "DeviceState=%s \n", tav_device_state_name(f->DeviceState));
    if (gone(f) || f->cr == NULL) {
        TAV_TRACE(TAV_DBG_INFO, "Removed/SurpriseRemoved == fdx->DeviceState \n");
    } else {
        tav_flush_card_writes(f, "D0 exit");
        cr_pm_suspend(f->cr, cr_pm_stat_of(f->SysPower));
        if (f->CurrentPara->clear_first_load_after_loaded_en) {
            f->CurrentPara->driverFirstLoad = 0;
        }
    }
    f->BefPwrOffDone = 1;
}

VOID NTAPI tav_dev_pwr_completion_for_DFx_child(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                                PVOID context, PIO_STATUS_BLOCK io_status)
{
    UNREFERENCED_PARAMETER(minor);
    UNREFERENCED_PARAMETER(state);
    auto* ctx = static_cast<tav_power_context*>(context);
    TAV_TRACE(TAV_DBG_POWER, "powerContext->DeviceObject is 0x%p, DeviceObject is 0x%p\n", ctx->DeviceObject, device);
    TAV_TRACE(TAV_DBG_POWER, "IoStatus->Status=%#x \n", unsigned(io_status->Status));
    KeSetEvent(static_cast<PKEVENT>(ctx->Irp), IO_NO_INCREMENT, FALSE);
}
