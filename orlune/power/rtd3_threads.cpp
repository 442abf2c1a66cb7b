#include "rtd3_threads.h"

#include "../chip/card_slot.h"
#include "../chip/general_regs.h"
#include "../pnp/pci_config.h"
#include "pwr.h"
#include "rtd3_idle.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

constexpr UCHAR CONFIG_MIRROR_VALID = 0x80; // the mirror byte reads like 0x76 with detect on

worker_thread rtd3_ctrl(fdo_pdx* pdx)
{
    return {&pdx->Rtd3CtrlEvent, &pdx->bRtd3CtrlShouldStop, &pdx->pRtd3CtrlThreadObj};
}

worker_thread rtd3_polling(fdo_pdx* pdx)
{
    return {&pdx->Rtd3PollingEvent, &pdx->bRtd3PollingShouldStop, &pdx->pRtd3PollingThreadObj};
}

void clear_flag(fdo_pdx* pdx, UCHAR bits)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    pdx->Rtd3CtrlFlag &= static_cast<UCHAR>(~bits);
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
}

// A card change that came on the way down before the chip's wake was armed
// (the power-down found it) is served as the wake it missed: the reader comes
// back at once, as for a PME; with the screen off it is only noted, as polling
// notes one, and the screen coming on wakes the reader.
void serve_way_down_card_change(fdo_pdx* pdx)
{
    if (!pdx->bRtd3WayDownCardChange)
        return;
    pdx->bRtd3WayDownCardChange = 0;
    if (pdx->bModernStandActive) {
        TRACE("bModernStandActive == TRUE, card change on the way down noted\n");
        pdx->bS0IdleCardChanged = 1;
        return;
    }
    TRACE("card change on the way down: power up\n");
    rtd3_power_up_begin(pdx);
}

void rtd3_power_down(fdo_pdx* pdx)
{
    if (pdx->IsRemove) {
        clear_flag(pdx, RTD3_CTRL_PWR_DOWN_ING | RTD3_CTRL_IS_RTD3_ING);
        return;
    }
    // Another power-down came first: a system sleep's, which stops the idle timer only
    // after the request in execution has ended, so the timer can run out meanwhile. The
    // reader does not go into runtime D3 then, and the flags must not say it does: a
    // request would take it for a runtime D3 to wake from and ask for a D0 of its own
    // while the system's D3 goes on, whose re-initialisation then finds the chip without
    // power (the reader counted as gone) and leaves it "in D0" for the resume.
    if (pdx->PowerState != PowerDeviceD0) {
        ERR_RECORD(pdx);
        clear_flag(pdx, RTD3_CTRL_PWR_DOWN_ING | RTD3_CTRL_IS_RTD3_ING);
        return;
    }
    pdx->bCardDetectStatusBeforeRtd3 = chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS);
    if (pdx->ext.uExtRtd3WwEnable) {
        if (pdx->bS0IdleActive) {
            TRACE("bS0IdleActive == TRUE, don't send waiiwake IRP, .....\n");
        } else if (!NT_SUCCESS(rtd3_send_waitwake(pdx))) {
            TRACE("platform dont support wait-wake IRP, disable RTD3 .......\n");
            pdx->ext.uExtRtd3Enable = 0;
            clear_flag(pdx, 0xFF);
            return;
        }
    }
    s0idle_ChangePdoPowerState(pdx, PowerDeviceD3);
    pdx->bRtd3WayDownCardChange = 0;
    FdoPwrSendDeviceSetPower(pdx, PowerDeviceD3);
    TRACE("RTD3 is in power-down\n");
    if (pdx->ext.uExtRtd3DelayToPwrUpDevice) {
        pdx->bRtd3PollingCardDetectFlag = 1;
        clear_flag(pdx, RTD3_CTRL_PWR_DOWN_ING);
        delay_ms(pdx->ext.uExtRtd3DelayToPwrUpDevice);
        KeSetEvent(&pdx->Rtd3PollingEvent, IO_NO_INCREMENT, FALSE);
    } else {
        clear_flag(pdx, RTD3_CTRL_PWR_DOWN_ING);
    }
    serve_way_down_card_change(pdx);
}

VOID NTAPI rtd3_ctrl_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    while (!worker_thread_wait(rtd3_ctrl(pdx))) {
        TRACE("Rtd3CtrlEvent, Rtd3CtrlFlag: %x\n", pdx->Rtd3CtrlFlag);
        if (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_DOWN_ING)
            rtd3_power_down(pdx);
        if (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_UP_ING) {
            if (pdx->PowerState == PowerDeviceD0) {
                ERR_RECORD(pdx);
            } else {
                TRACE("RTD3_CTRL_PWR_UP_ING, ......\n");
                FdoPwrSendDeviceSetPower(pdx, PowerDeviceD0);
            }
            clear_flag(pdx, RTD3_CTRL_PWR_UP_ING | RTD3_CTRL_IS_RTD3_ING);
        }
    }
    TRACE("rtd3_ctrl_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

bool new_polling_method(fdo_pdx* pdx)
{
    return pdx->dev_is_pq50_cardstatus_to_ec && pdx->ext.uExtRtd3NewDevUseNewPolling;
}

// One step of the old method: the reader to D0 through its PMCSR, card detect
// read, and back to D3hot when nothing changed, or when a change is only noted
// for later (the screen is off: the power-up waits for it to come on, and the
// function must not sit in D0 meanwhile behind the bus driver's D3). The whole
// step holds the RTD3 lock, under which rtd3_power_up_device clears the polling
// flag, so D3hot is never written once a power-up has begun; the port accesses
// take the config-port lock like every other. Returns the card-detect value.
bool old_poll_step(fdo_pdx* pdx, UCHAR* detect)
{
    const pci_info& dev = pdx->dev_info;
    KIRQL irql;
    KeAcquireSpinLock(&pdx->Rtd3Lock, &irql);
    if (!pdx->bRtd3PollingCardDetectFlag) {
        KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
        return false;
    }
    PciPortWriteUchar(pdx, dev.bus, dev.device, dev.function, pcicfg::PMCSR, pcicfg::PMCSR_D0);
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, pq::CARD_DETECT_ENABLE);
    *detect = chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS);
    if (*detect == pdx->bCardDetectStatusBeforeRtd3 || pdx->bModernStandActive)
        PciPortWriteUchar(pdx, dev.bus, dev.device, dev.function, pcicfg::PMCSR, pcicfg::PMCSR_D3HOT);
    KeReleaseSpinLock(&pdx->Rtd3Lock, irql);
    return true;
}

UCHAR rtd3_get_new_card_status(fdo_pdx* pdx)
{
    const ULONG offset = pdx->ext.uExtRtd3CfgOffsetAddr;
    const ULONG dword = PciPortRead(pdx, pdx->dev_info, offset);
    return static_cast<UCHAR>((dword >> ((offset & 3) * 8)) | CONFIG_MIRROR_VALID);
}

void rtd3_polling_card_status(fdo_pdx* pdx)
{
    for (;;) {
        if ((pdx->bModernStandActive && pdx->ext.uExtS0IdleDontCheckCard) || pdx->bDFxPowerUpIng ||
            !pdx->bRtd3PollingCardDetectFlag) {
            TRACE("rtd3_polling_card_status: not polling\n");
            return;
        }
        UCHAR detect = 0;
        if (new_polling_method(pdx))
            detect = rtd3_get_new_card_status(pdx);
        else if (!old_poll_step(pdx, &detect))
            return;
        if (detect != pdx->bCardDetectStatusBeforeRtd3) {
            TRACE("pdx->bCardDetectStatusBeforeRtd3: %x, card_detect: %x\n", pdx->bCardDetectStatusBeforeRtd3, detect);
            pdx->bRtd3PollingCardDetectFlag = 0;
            if (!pdx->bModernStandActive) {
                rtd3_power_up_device(pdx, TRUE);
            } else {
                TRACE("bModernStandActive == TRUE, ......\n");
                pdx->bS0IdleCardChanged = 1;
            }
            return;
        }
        // A signal of the thread's event (stop, screen on) ends the polling:
        // the thread's loop serves it.
        LARGE_INTEGER pause;
        pause.QuadPart = -10000LL * pdx->ext.uExtRtd3PollingCardDetectTime;
        if (KeWaitForSingleObject(&pdx->Rtd3PollingEvent, Executive, KernelMode, FALSE, &pause) != STATUS_TIMEOUT)
            return;
    }
}

VOID NTAPI rtd3_polling_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    while (!worker_thread_wait(rtd3_polling(pdx))) {
        if (pdx->bS0IdleCancelRtd3) {
            TRACE("bS0IdleCancelRtd3\n");
            pdx->bS0IdleCancelRtd3 = 0;
            // The screen went off again meanwhile: the reader stays down.
            if (!pdx->bModernStandActive)
                rtd3_power_up_device(pdx, TRUE);
            continue;
        }
        const bool wait_wake_only = pdx->dev_is_pq50_cardstatus_to_ec && !pdx->ext.uExtRtd3NewDevUseNewPolling &&
                                    !pdx->ext.uExtRtd3NewDevUseOldPolling;
        if (!wait_wake_only)
            rtd3_polling_card_status(pdx);
    }
    TRACE("rtd3_polling_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS pnp_create_rtd3_ctrl_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, rtd3_ctrl(pdx), rtd3_ctrl_thread, "rtd3_ctrl_thread");
}

NTSTATUS pnp_create_rtd3_polling_thread(fdo_pdx* pdx)
{
    return worker_thread_create(pdx, rtd3_polling(pdx), rtd3_polling_thread, "rtd3_polling_thread");
}

void pnp_kill_rtd3_ctrl_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, rtd3_ctrl(pdx), "rtd3_ctrl_thread"); }
void pnp_kill_rtd3_polling_thread(fdo_pdx* pdx) { worker_thread_kill(pdx, rtd3_polling(pdx), "rtd3_polling_thread"); }
