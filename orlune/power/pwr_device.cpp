// The hardware side of a device power change.
#include "../chip/card_slot.h"
#include "../chip/general_regs.h"
#include "../chip/led_ctrl.h"
#include "../ms/ms_host.h"
#include "../ms/ms_regs.h"
#include "pwr.h"
#include "pwr_aspm.h"
#include "rtd3_idle.h"
#include "../sd/sd_card.h"
#include "../sd/sd_regs.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

void power_up(fdo_pdx* pdx)
{
    if (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_UP_ING) {
        pdx->bRuntimeResume = 1;
    } else {
        pdx->bRuntimeResume = 0;
        TRACE("Normal S3,S4 resume case\n");
    }
    pdx->ResumeReinitRequest = 1;
    KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    PoSetPowerState(pdx->Fdo, DevicePowerState, state);
    if (pdx->bSysPwrUpRequestDevicePwrUpIng) {
        pdx->bSysPwrUpRequestDevicePwrUpIng = 0;
        if (pdx->PoFxHandle) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, NT_TEXT("PoFxReportDevicePoweredOn"));
            if (auto report = reinterpret_cast<nt_pofx_report_device_powered_on_fn>(MmGetSystemRoutineAddress(&name)))
                report(pdx->PoFxHandle);
        }
    }
}

// Whether the slots changed while the way into runtime D3 had card detection
// off and no wake armed yet: such a change raised no interrupt and no PME, so
// the wake armed for the state at suspend would never come. Called once the
// wake is armed: from then on the chip signals every armed change. Card
// detect is turned on for one read of the present cards and off again; a
// change meanwhile latches in the slot status with its interrupt masked, so
// that is read (and cleared) after detect is off again. A reader that is gone
// reads all ones and counts as unchanged: its removal is handled elsewhere.
bool card_changed_before_wake_armed(fdo_pdx* pdx, const sd_host* sd, const ms* m)
{
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, pq::CARD_DETECT_ENABLE);
    const UCHAR detect = chip_read8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS);
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, 0);
    if (detect == pq::READER_GONE)
        return false;
    const ULONG sd_latched = chip_read32(pdx->ioaddr, pq::REG_SD_INT_STATUS) & pq::SD_INT_CARD_CHANGE;
    const ULONG ms_latched = chip_read32(pdx->ioaddr, pq::REG_MS_INT_STATUS) & pq::MS_INT_CARD_CHANGE;
    if (sd_latched)
        chip_write32(pdx->ioaddr, pq::REG_SD_INT_STATUS, sd_latched);
    if (ms_latched)
        chip_write32(pdx->ioaddr, pq::REG_MS_INT_STATUS, ms_latched);
    const bool sd_now = (detect & pq::CARD_DETECT_SD) != 0;
    const bool ms_now = (detect & pq::CARD_DETECT_MS) != 0;
    if (!sd_latched && !ms_latched && sd_now == (sd->suspend_card_inserted != 0) &&
        ms_now == (m->suspend_card_inserted != 0))
        return false;
    TRACE("card change on the way into runtime D3: detect %x, at suspend sd %u ms %u, latched %x %x\n", detect,
          sd->suspend_card_inserted, m->suspend_card_inserted, sd_latched, ms_latched);
    return true;
}

// The runtime-D3 wake set-up of pq50 from step B8: the card-detect mirror for
// polling, or the chip's own wake enables for the slot's state at suspend.
// With the chip's wake, a card change it cannot signal (one that came before
// the enables were written) is noted for the runtime-D3 control thread, which
// brings the reader back at once.
void arm_runtime_wake(fdo_pdx* pdx, const sd_host* sd, const ms* m)
{
    const fdo_settings& ext = pdx->ext;
    if (ext.uExtRtd3NewDevUseOldPolling || ext.uExtRtd3NewDevUseNewPolling) {
        chip_write16(pdx->ioaddr, pq::REG_CD_MIRROR_OFFSET, static_cast<USHORT>(ext.uExtRtd3CfgOffsetAddr));
        return;
    }
    UCHAR value = static_cast<UCHAR>(chip_read8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL) & ~pq::POWER_DOWN_WAKE_MASK);
    if (sd->suspend_card_inserted || m->suspend_card_inserted)
        value |= pq::POWER_DOWN_WAKE_ON_REMOVE | (pdx->bD3ColdEnable ? pq::POWER_DOWN_WAKE_ON_REMOVE_D3COLD : 0);
    else
        value |= pq::POWER_DOWN_WAKE_ON_INSERT | (pdx->bD3ColdEnable ? pq::POWER_DOWN_WAKE_ON_INSERT_D3COLD : 0);
    chip_write8(pdx->ioaddr, pq::REG_POWER_DOWN_CTRL, value);
    if (card_changed_before_wake_armed(pdx, sd, m))
        pdx->bRtd3WayDownCardChange = 1;
}

void power_down(fdo_pdx* pdx, DEVICE_POWER_STATE state)
{
    KIRQL irql;
    KeAcquireSpinLock(&pdx->IoLock, &irql);
    pdx->PowerState = state;
    KeClearEvent(&pdx->PwrOnEvent);
    // A re-initialisation still pending or running belongs to the D0 this leaves: the
    // next power-up asks for its own.
    pdx->ResumeReinitRequest = 0;
    ++pdx->PowerDownCount;
    KeReleaseSpinLock(&pdx->IoLock, irql);

    if (!wait_bounded(&pdx->DeviceIsIdle, POWER_WAIT_LIMIT_MS)) {
        ERR_RECORD(pdx);
        TRACE("wait DeviceIsIdle ..... TIMEOUT, XXXXXXXXXXXXXXXX\n");
    } else {
        TRACE("wait DeviceIsIdle ..... OK\n");
    }
    AspmTimerCancel(pdx);
    rtd3_cancel_idle_timer(pdx);
    const bool runtime = (pdx->Rtd3CtrlFlag & RTD3_CTRL_PWR_DOWN_ING) != 0;
    POWER_STATE ps;
    ps.DeviceState = state;
    if (!pdx->ioaddr || pdx->IsRemove) {
        PoSetPowerState(pdx->Fdo, DevicePowerState, ps);
        return;
    }

    // Card work of the other threads ends before the hardware goes down. A
    // thread stuck in a card command longer than that does not hold the
    // transition: the time-out is recorded and the hardware still goes down,
    // without the one step that runs a card command (closing an open
    // continuous transfer), since the SD engine belongs to the holder. The
    // rest writes registers and the presence flags, which the interrupt path
    // changes without the mutex too: a cleared card_inserted ends the holder's
    // next command at once as "no card", and once the function has left D0
    // the holder's register accesses reach nothing. The re-initialisation at
    // power-up takes the mutex, so it starts only after the holder is done.
    const bool card_mutex_held = wait_bounded(&pdx->CardMutex, POWER_WAIT_LIMIT_MS) != FALSE;
    if (!card_mutex_held) {
        ERR_RECORD(pdx);
        TRACE("wait CardMutex ..... TIMEOUT, XXXXXXXXXXXXXXXX\n");
    }
    if (pdx->ext.uExtSuspendTurnOffAspm)
        PciAspmCtrlByIrp(pdx, 0);
    if (pdx->bChipCapability & pq::CHIP_CAP_BYPASS_ASPM_FUN) {
        PciAspmCtrlByIrp(pdx, 0);
        chip_write8(pdx->ioaddr, pq::REG_ASPM_BYPASS, 0);
    }
    sd_host* sd = pdx->sd;
    if (card_mutex_held && sd && sd->ext.uSdExtTuneUpSpeed)
        sd_close_continuous(sd);
    if (!runtime || pdx->ext.uExtRtd3PwrDownDisablePmL1Sub)
        PciPmL1SubStateCtrl(pdx, 0);
    PoSetPowerState(pdx->Fdo, DevicePowerState, ps);
    chip_write8(pdx->ioaddr, pq::REG_CARD_DETECT_STATUS, 0);

    sd->suspend_card_inserted = sd->card_inserted;
    sd->card_inserted = 0;
    chip_write32(pdx->ioaddr, pq::REG_SD_INT_ENABLE, 0);
    sd_power_off(sd);
    ms* m = pdx->ms;
    m->suspend_card_inserted = m->card_inserted;
    m->card_inserted = 0;
    chip_write32(pdx->ioaddr, pq::REG_MS_INT_ENABLE, 0);
    card_power_ctrl(pdx, pq::SLOT_MS, FALSE);
    sd->led_state = LED_CARD_REMOVED;
    m->led_state = LED_CARD_REMOVED;
    LedSetGpio(pdx, 0);
    LedSetAuto(pdx, 0);

    if (pdx->bLtrIsEnabled)
        chip_write8(pdx->ioaddr, pq::REG_LTR_CONTROL, pdx->dev_is_pq50_mp ? pq::LTR_CONTROL_LATER_STEPS : pq::LTR_CONTROL_FIRST_STEP);
    if (runtime && pdx->dev_is_pq50_cardstatus_to_ec)
        arm_runtime_wake(pdx, sd, m);
    if (card_mutex_held)
        KeReleaseMutex(&pdx->CardMutex, FALSE);
}

} // namespace

void FdoPwrSetDevicePowerState(fdo_pdx* pdx, DEVICE_POWER_STATE state)
{
    TRACE("FdoPwrSetDevicePowerState: D%u\n", state - 1);
    if (state == PowerDeviceD0)
        power_up(pdx);
    else
        power_down(pdx, state);
}
