// The card-detect thread's cycle: the status record of each LUN read through the request
// road (so it runs one at a time with the other requests), the LUN's own steps, and the
// request to the PnP manager.
//
// A card exchanged behind a child that showed a medium is first taken away; the next
// cycle repeats the request to the PnP manager once, which lets the new card's child come
// up. The thread holds the I/O token while it runs a LUN's steps (they read and change the
// card records), never while it waits for a status command or reads the disk's partition
// offset (the disk stack's request goes through the io thread).
#include "card_detect.h"
#include "card_detect_steps.h"
#include "card_status.h"
#include "card_status_gate.h"
#include "card_status_steps.h"
#include "send_cmd.h"

#include "config/device_parameters.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// `pattern` 2 (no core) and 3 (no option step) run without the thread.
constexpr CHAR PATTERN_NO_CORE = 2, PATTERN_NO_OPTIONS = 3;
constexpr UCHAR MAX_ROUNDS = 100;
// The stop flag is looked at between slices of the interval.
constexpr ULONG SLEEP_SLICE_MS = 50;

UCHAR lun_limit(const fdx* fdx) { return fdx->LunCount < TAV_IO_LUNS ? fdx->LunCount : UCHAR(TAV_IO_LUNS); }

// The chip supports auto delink when its started core has the option on.
bool hw_supports_auto_delink(const fdx* fdx) { return fdx->cr != nullptr && fdx->cr->option.auto_delink_en; }

bool watches_cards(const fdx* fdx)
{
    const Device_Parameters* p = fdx->CurrentPara;
    return p->mac || p->icon || hw_supports_auto_delink(fdx);
}

// Sleeps `ms`, or less when the thread is told to stop; TRUE when it is.
bool sleep_or_stop(fdx* fdx, ULONG ms)
{
    for (ULONG slept = 0; slept < ms && !fdx->Io.CardDetectStop; slept += SLEEP_SLICE_MS)
        tav_delay_ms(ms - slept < SLEEP_SLICE_MS ? ms - slept : SLEEP_SLICE_MS);
    return fdx->Io.CardDetectStop != 0;
}

// No card of the core waits for its removal to finish.
bool no_removal_pending(const fdx* fdx)
{
    const cr* cr = fdx->cr;
    return cr == nullptr || (ULONG(cr->removed) | cr->release_map) == 0;
}

// What a cycle saw: the LUNs whose medium state changed.
struct cycle_state {
    UCHAR (&second_request)[TAV_IO_LUNS];
    UCHAR changed;
};

enum class cycle_end { go_on, stop };

// One LUN; `stop` when the thread is to end.
cycle_end check_lun(fdx* fdx, UCHAR lun, cycle_state& cycle)
{
    tav_io_fields& io = fdx->Io;
    if (cycle.second_request[lun]) {
        if (no_removal_pending(fdx)) {
            TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread, call IoInvalidateDeviceRelations secondly, for disk shown \n");
            IoInvalidateDeviceRelations(fdx->PhysicalDeviceObject, BusRelations);
        }
        cycle.second_request[lun] = 0;
        return cycle_end::go_on;
    }
    io.LunChanges[lun].action = LUN_CHANGE_NONE;
    io.LunChanges[lun].old_pdo = nullptr;
    if (fdx->ChildPdo[lun] == nullptr)
        return cycle_end::go_on;
    UCHAR record[TAV_CARD_STATUS_LEN] = {};
    ULONG length = sizeof(record);
    const NTSTATUS status = tav_send_read_status_cmd(fdx, lun, record, &length);
    if (io.CardDetectStop)
        return cycle_end::stop;
    if (!NT_SUCCESS(status)) {
        if (fdx->DeviceState == DeviceDisconnected) {
            TAV_TRACE(TAV_DBG_PNP, "in tav_carddetect_thread, DeviceDisconnected == fdx->DeviceState thread to be terminated \n");
            return cycle_end::stop;
        }
        return cycle_end::go_on;
    }
    if (!tav_card_status_take_token(fdx, &io.CardDetectStop))
        return cycle_end::go_on;
    // The child may have gone while the command ran.
    PDEVICE_OBJECT show = nullptr;
    if (PDEVICE_OBJECT child = fdx->ChildPdo[lun]) {
        const tav_detect_outcome out = tav_carddetect_lun(fdx, lun, record);
        if (out.changed)
            cycle.changed |= UCHAR(1u << lun);
        if (out.exchanged)
            cycle.second_request[lun] = 1;
        if (out.show) {
            ObReferenceObject(child);
            show = child;
        }
    }
    tav_unlock_device(fdx);
    if (show != nullptr) {
        tav_carddetect_show(fdx, show);
        ObDereferenceObject(show);
    }
    return cycle_end::go_on;
}

// The request to the PnP manager, when a LUN changed and the core has no removal to finish
// first. Its wait is only for LUNs whose host marks are clear: the child of an ejected or
// safely removed medium is dropped without a successor the wait could see.
void request_enumeration(fdx* fdx, UCHAR changed)
{
    if (changed == 0 || !fdx->CurrentPara->mac || !no_removal_pending(fdx))
        return;
    TAV_TRACE(TAV_DBG_PNP, "In tav_carddetect_thread,call IoInvalidateDeviceRelations\n");
    IoInvalidateDeviceRelations(fdx->PhysicalDeviceObject, BusRelations);
    for (UCHAR lun = 0; lun < lun_limit(fdx); lun++)
        if ((changed & (1u << lun)) && (fdx->CardEjected[lun] != 0 || fdx->CardRemoved[lun] != 0))
            return;
    tav_wait_macdes_state(fdx, fdx->Io.LunChanges);
}

// One cycle over the LUNs, inside the card-status gate and with a request count (removal
// waits for both). FALSE when the thread is to end.
bool run_cycle(fdx* fdx, UCHAR (&second_request)[TAV_IO_LUNS])
{
    if (!tav_card_status_enter(fdx))
        return true;
    tav_incr_io_count(fdx);
    cycle_state cycle{second_request, 0};
    bool go_on = true;
    for (UCHAR lun = 0; lun < lun_limit(fdx) && go_on; lun++)
        go_on = check_lun(fdx, lun, cycle) == cycle_end::go_on;
    if (go_on) {
        if (fdx->PollingRoundCount >= 2 && fdx->CardDetectRoundCount < MAX_ROUNDS)
            fdx->CardDetectRoundCount++;
        request_enumeration(fdx, cycle.changed);
    }
    tav_card_status_leave(fdx);
    tav_decr_io_count(fdx);
    return go_on && !fdx->Io.CardDetectStop;
}

} // namespace

bool tav_carddetect_needed(fdx* fdx)
{
    const Device_Parameters* p = fdx->CurrentPara;
    TAV_TRACE(TAV_DBG_PNP,
              "CurrentPara  mac %d, icon %d, HwSupportAutoDelink %d, MaxLun %d, pattern %d, card_detectthead_en %d\n",
              p->mac, p->icon, hw_supports_auto_delink(fdx), fdx->LunCount, p->pattern, p->card_detectthread_en);
    return watches_cards(fdx) && fdx->LunCount > 0 && p->pattern != PATTERN_NO_CORE &&
           p->pattern != PATTERN_NO_OPTIONS && p->card_detectthread_en;
}

NTSTATUS tav_send_read_status_cmd(fdx* fdx, UCHAR lun, PUCHAR buffer, PULONG length)
{
    static constexpr UCHAR read_status[6] = {0xF0, 0x09, 0x00, 0x00, 0x00, 0x00};
    return tav_send_cmd(fdx, lun, read_status, sizeof(read_status), buffer, length, TAV_SEND_FROM_CARD);
}

VOID NTAPI tav_carddetect_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    const ULONG interval = fdx->CurrentPara->detect_interval;
    UCHAR second_request[TAV_IO_LUNS] = {};
    bool running = !sleep_or_stop(fdx, interval);
    while (running) {
        if (watches_cards(fdx) && fdx->LunCount > 0)
            running = run_cycle(fdx, second_request);
        running = running && !sleep_or_stop(fdx, interval);
    }
    TAV_TRACE(TAV_DBG_PNP, "in tav_carddetect_thread, thread to be terminated \n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}
