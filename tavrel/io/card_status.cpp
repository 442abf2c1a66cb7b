// The card-status pass over all LUNs, the request to the PnP manager that closes it, and
// the wait for the PnP manager to act.
//
// The pass holds a request count of the function device for its whole run, so surprise
// removal and removal wait for it, and it runs only through the card-status gate, which
// every clean-up that frees the core or the children shuts and waits on. It takes the I/O
// token only while the reader can serve requests and the gate is open: a reader that
// stops, goes away or leaves D0 meanwhile ends the pass without touching the cards (the
// core schedules a pass again after the next power-up), and a shut gate also ends the wait
// for the PnP manager, which may be busy with the very stop that waits for this pass.
#include "card_status.h"
#include "card_status_gate.h"
#include "card_status_steps.h"

#include "config/device_parameters.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG TOKEN_SLICE_MS = 50;
// The PnP manager's turn: pauses and their number, longer with the card-detect thread.
constexpr ULONG WAIT_PAUSE_MS = 50, WAIT_PAUSES = 10;
constexpr ULONG WAIT_PAUSE_MS_DETECT_THREAD = 500, WAIT_PAUSES_DETECT_THREAD = 20;

bool may_run(fdx* fdx)
{
    return NT_SUCCESS(tav_check_fdo_accessible(fdx)) && fdx->cr != nullptr && !tav_card_status_shutting(fdx);
}

} // namespace

bool tav_card_status_take_token(fdx* fdx, const volatile UCHAR* stop)
{
    LARGE_INTEGER slice;
    slice.QuadPart = -LONGLONG(TOKEN_SLICE_MS) * 10000;
    for (;;) {
        if (!may_run(fdx) || (stop != nullptr && *stop))
            return false;
        if (KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, &slice) == STATUS_SUCCESS)
            break;
    }
    // The reader may have stopped while the token was being given to this pass.
    if (!may_run(fdx)) {
        tav_unlock_device(fdx);
        return false;
    }
    return true;
}

namespace {

UCHAR lun_limit(const fdx* fdx) { return fdx->LunCount < TAV_IO_LUNS ? fdx->LunCount : UCHAR(TAV_IO_LUNS); }

bool settled(fdx* fdx, UCHAR lun, const lun_change& change)
{
    PDEVICE_OBJECT child = fdx->ChildPdo[lun];
    switch (change.action) {
    case LUN_CHANGE_ADD:
        return child != nullptr && static_cast<pdx*>(child->DeviceExtension)->DeviceState == Working;
    case LUN_CHANGE_REMOVE:
        return child != change.old_pdo;
    default:
        return true;
    }
}

} // namespace

void tav_wait_macdes_state(fdx* fdx, const lun_change* changes)
{
    const bool detect_thread = fdx->CurrentPara->card_detectthread_en != 0;
    const ULONG pause = detect_thread ? WAIT_PAUSE_MS_DETECT_THREAD : WAIT_PAUSE_MS;
    const ULONG pauses = detect_thread ? WAIT_PAUSES_DETECT_THREAD : WAIT_PAUSES;
    for (ULONG i = 1;; i++) {
        bool all = true;
        for (UCHAR lun = 0; lun < lun_limit(fdx); lun++)
            all = all && settled(fdx, lun, changes[lun]);
        if (all)
            return;
        if (tav_card_status_shutting(fdx)) {
            TAV_TRACE(TAV_DBG_PNP, "In the tav_wait_macdes_state, the reader is going down, ret\n");
            return;
        }
        if (i > pauses) {
            TAV_TRACE(TAV_DBG_PNP, "In the tav_wait_macdes_state,wait time out(%i*%i ms),ret\n", pause, pauses);
            return;
        }
        TAV_TRACE(TAV_DBG_PNP, "In the tav_wait_macdes_state, delay %ims for the %i time\n", pause, i);
        tav_delay_ms(pause);
    }
}

// With `mac`, a change of the LUNs' media changes which children exist: the PnP manager
// asks again, unless the core still has a removal of those card classes to finish (the
// pass after that removal asks then).
void tav_update_bus_relations(fdx* fdx)
{
    const ULONG changed = fdx->Io.CardClassChanged;
    if (changed == 0 || !fdx->CurrentPara->mac || tav_card_status_shutting(fdx))
        return;
    const cr* cr = fdx->cr;
    if (cr != nullptr && ((ULONG(cr->removed) | cr->release_map) & changed) != 0)
        return;
    TAV_TRACE(TAV_DBG_PNP, "Bus relations changed, call IoInvalidateDeviceRelations \n");
    IoInvalidateDeviceRelations(fdx->PhysicalDeviceObject, BusRelations);
    tav_wait_macdes_state(fdx, fdx->Io.LunChanges);
}

void tav_card_status_lun(fdx* fdx, UCHAR lun)
{
    tav_io_fields& io = fdx->Io;
    io.CardType[lun] = tav_card_type_from_status(fdx, lun, io.ReadStatusResult[STATUS_KIND]);
    tav_check_card_type_changed(fdx, lun);
    tav_check_card_id_status_changed(fdx, lun);
    tav_detect_reset_card_status(fdx, lun);
    tav_update_card_info(fdx, lun);
}

int tav_update_carddetect_status(fdx* fdx)
{
    if (fdx->LunCount == 0 || !tav_card_status_enter(fdx))
        return 0;
    tav_incr_io_count(fdx);
    tav_io_fields& io = fdx->Io;
    io.CardReplaced = 0;
    io.CardPhysicalReplaced = 0;
    io.CardClassChanged = 0;
    if (tav_card_status_take_token(fdx, nullptr)) {
        for (UCHAR lun = 0; lun < lun_limit(fdx); lun++) {
            io.CardType[lun] = 0xFF;
            io.LunChanges[lun].action = LUN_CHANGE_NONE;
            io.LunChanges[lun].old_pdo = nullptr;
            RtlZeroMemory(io.ReadStatusResult, sizeof(io.ReadStatusResult));
            if (fdx->ChildPdo[lun] == nullptr)
                continue;
            tav_build_card_status(fdx->cr, lun, io.ReadStatusResult, sizeof(io.ReadStatusResult));
            TAV_TRACE(TAV_DBG_DUMP, "tav_update_carddetect_status status : \n");
            tav_card_status_lun(fdx, lun);
        }
        tav_unlock_device(fdx);
        tav_update_bus_relations(fdx);
    }
    const int result = io.CardReplaced != 0 ? TAV_CARD_REPLACED : 0;
    // Out of the gate first: the request count is what keeps the extension for a removal.
    tav_card_status_leave(fdx);
    tav_decr_io_count(fdx);
    return result;
}

void tav_win_set_show_cnt(cr* cr)
{
    const ULONG pending = ULONG(cr->need_reset);
    if (pending == 0)
        return;
    CM_FOR_EACH_CARD(cr->cm, c) {
        TAV_TRACE(TAV_DBG_POWER, "card:%s\n", c->name);
        if (pending & (1u << c->class_id)) {
            // The debounce step compares against the core's own clock.
            c->debounce_active = 1;
            c->debounce_start_ms = cr_now_ms() - cr->option.cd_debounce_time - 1;
        }
    }
}
