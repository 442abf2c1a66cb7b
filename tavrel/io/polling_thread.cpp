// The polling thread: every interval of the core's run state it takes the I/O token and
// runs the core's periodic pass; the first cycle after a resume waits 50 ms more and then
// lets requests run again. In the chip's selective-suspend state, with `polling_hold_en`,
// it gives the token back and parks until a wake opens the hold gate.
#include "polling.h"
#include "card_status.h"
#include "cq_engine.h"

#include "config/device_parameters.h"
#include "core/cards/ms.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/selective_suspend.h"
#include "frame/trace.h"

namespace {

bool should_park(fdx* fdx)
{
    cr* cr = fdx->cr;
    const Device_Parameters* p = fdx->CurrentPara;
    if (cr == nullptr || cr->tavx_stat != TAVX_STAT_SS || !p->polling_hold_en || p->thermal_sensor_en ||
        p->sd_d3_cd_en)
        return false;
    const bool delink_takes_over = cr->option.auto_delink_en && cr->option.auto_delink_allowed &&
                                   !cm_any_card_flag(cr->cm, CARD_READY) && !cm_any_card_flag(cr->cm, CARD_EJECTED);
    // With selective suspend to D3 the reader leaves D0 instead, and the thread keeps polling.
    return !delink_takes_over && !tav_ss_available(fdx);
}

NTSTATUS take_token(fdx* fdx)
{
    if (!fdx->CurrentPara->polling_hold_en)
        return KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, nullptr);
    PVOID objects[2] = {&fdx->NotHoldIoEvent, &fdx->PollingHoldEvent};
    return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void run_pass(fdx* fdx)
{
    cr* cr = fdx->cr;
    if (cr == nullptr)
        return;
    if (fdx->Io.SetEvtRstDone) {
        TAV_TRACE(TAV_DBG_POWER, "In tav_polling_thread after suspend, do more delay of 50ms \n");
        tav_delay_ms(50);
        tav_win_set_show_cnt(cr);
    }
    const Device_Parameters* p = fdx->CurrentPara;
    // A device power query outstanding (kc61), or a chip left unrestored for a quick
    // shut-down, leaves the chip alone until the system's return to S0 clears the mark:
    // a pass over an unrestored chip would take its card for gone.
    if (fdx->Io.QueryPowerReceived || fdx->ResumeSkipped || p->pattern == 1 || p->pattern == 3)
        return;
    if (cm_any_card_flag(cr->cm, CARD_INSERTED))
        cr->option.delink_stage_time[0] = p->delinkCount * 32;
    if (tav_cq_idle_hold_due(fdx)) {
        TAV_TRACE(TAV_DBG_CQ, "SD CQ completed, Disable CMDQ\n");
        tav_hold_cq(fdx, 0);
    }
    cr_polling_func(cr);
}

// The Memory Stick step: a format running on the current card is followed until it ends.
// The thread holds the I/O token, so no request runs on the chip meanwhile.
void ms_format_step(fdx* fdx)
{
    cr* cr = fdx->cr;
    card* current = cr != nullptr && cr->cm != nullptr ? cr->cm->cur_card : nullptr;
    if (current != nullptr && current->class_id == CARD_CLASS_MS)
        ms_poll_format_progress(cr, current);
}

} // namespace

VOID NTAPI tav_polling_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    const Device_Parameters* p = fdx->CurrentPara;
    TAV_TRACE(TAV_DBG_POWER, "Polling thread working_interval_run = %ims \n", p->working_interval_run);
    TAV_TRACE(TAV_DBG_POWER, "Polling thread working_interval_idle = %ims \n", p->working_interval_idle);
    TAV_TRACE(TAV_DBG_POWER, "Polling thread working_interval_ss = %ims \n", p->working_interval_ss);
    for (;;) {
        const LONG interval = fdx->cr != nullptr ? fdx->cr->polling_interval : LONG(p->working_interval_run);
        if (fdx->PollingRoundCount < 100)
            fdx->PollingRoundCount++;
        tav_delay_ms(interval > 0 ? ULONG(interval) : 1);
        const NTSTATUS status = take_token(fdx);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR, "In tav_polling_thread KeWaitForSingleObject fail with 0x%x,so exit thread \n",
                      status);
            break;
        }
        if (fdx->Io.PollingStop) {
            TAV_TRACE(TAV_DBG_POWER, "In tav_polling_thread,thread to be terminated \n");
            tav_unlock_device(fdx); // back to the stop path
            break;
        }
        // A pass is running from here until the event is set again: a stop, removal or relations
        // query that waits for the event waits for this pass to end, not for an older one.
        KeClearEvent(&fdx->PollingRoundDoneEvent);
        fdx->Xfer.pMdl = nullptr; // no transfer runs between passes
        const NTSTATUS accessible = tav_check_fdo_accessible(fdx);
        if (!NT_SUCCESS(accessible))
            TAV_TRACE(TAV_DBG_POWER, "In tav_polling_thread, the device is not accessible 0x%x \n", accessible);
        else {
            run_pass(fdx);
            ms_format_step(fdx);
        }
        if (fdx->Io.SetEvtRstDone) {
            TAV_TRACE(TAV_DBG_POWER, "In tav_polling_thread set EventRstDoneAfterSuspend \n");
            KeSetEvent(&fdx->EventRstDoneAfterSuspend, IO_NO_INCREMENT, FALSE);
            fdx->Io.SetEvtRstDone = 0;
        }
        if (should_park(fdx)) {
            TAV_TRACE(TAV_DBG_INTCTRL, ">>> enter SS, cr_hold_polling_thread \n");
            tav_unlock_device(fdx);
            fdx->Io.PollingHeld = 1;
            tav_hold_polling(fdx);
            TAV_TRACE(TAV_DBG_INTCTRL, ">>> leave SS \n");
        } else {
            tav_unlock_device(fdx);
            TAV_TRACE(TAV_DBG_INTCTRL, "do not need hold polling thread \n");
        }
        KeSetEvent(&fdx->PollingRoundDoneEvent, IO_NO_INCREMENT, FALSE);
        tav_resume_polling(fdx);
    }
    KeSetEvent(&fdx->PollingRoundDoneEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
