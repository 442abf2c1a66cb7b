/*
 * Shows slot activity on the LED from a system thread. Each wake runs the SD slot's phase and then
 * the Memory Stick slot's, and a phase keeps blinking while its led_state stays at initialisation
 * or I/O. The phases call both the automatic and the GPIO helpers; bAutoLedEnable decides which of
 * the two reaches the chip.
 */
#include "led_ctrl.h"

#include "general_regs.h"
#include "../ms/ms_host.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

constexpr UCHAR BLINK_CARD_INIT = 1;
constexpr UCHAR BLINK_IO = 2;

BOOLEAN led_writable(const fdo_pdx* pdx) { return pdx->ioaddr != nullptr && !pdx->ext.uExtDisableLed; }

void write_auto_led(fdo_pdx* pdx, UCHAR value)
{
    // Repeated calls with one blink mode write the register once, as the shadow already matches.
    if (!led_writable(pdx) || !pdx->bAutoLedEnable || pdx->LedRegShadow == value)
        return;
    pdx->LedRegShadow = value;
    chip_write8(pdx->ioaddr, pq::REG_AUTO_LED, value);
}

void write_gpio_led(fdo_pdx* pdx)
{
    if (!led_writable(pdx) || pdx->bAutoLedEnable)
        return;
    chip_write8(pdx->ioaddr, pq::REG_GPIO_LED_OUTPUT, pdx->GpioLedShadow);
    chip_write8(pdx->ioaddr, pq::REG_GPIO_LED_LEVEL, pdx->GpioLedShadow);
}

void blink_wait(fdo_pdx* pdx)
{
    LARGE_INTEGER delay;
    // The default of 100 ms gives -1000000, a relative time in 100 ns units.
    delay.QuadPart = -static_cast<LONGLONG>(pdx->ext.uExtLedCardIoBlinkTime) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// One slot's phase: blinks while its card initialises or serves I/O. Returns
// TRUE when the slot has no card and the reader is out of D0 (the LED then
// keeps its state until the next wake).
BOOLEAN led_slot_phase(fdo_pdx* pdx, const volatile UCHAR* led_state)
{
    // The state and the stop flag are read again each round, so a change is noticed after about
    // one blink time.
    while (*led_state == LED_CARD_INIT && !pdx->bLedCtrlShouldStop) {
        LedToggleGpio(pdx);
        LedSetAutoBlink(pdx, BLINK_CARD_INIT);
        blink_wait(pdx);
    }
    while (*led_state == LED_CARD_IO && !pdx->bLedCtrlShouldStop) {
        // A card in the I/O state blinks only while DeviceIsIdle is not signalled.
        if (KeReadStateEvent(&pdx->DeviceIsIdle) == 0) {
            LedToggleGpio(pdx);
            LedSetAutoBlink(pdx, BLINK_IO);
        } else {
            led_set_steady(pdx, pdx->ext.uExtLedNoIo);
        }
        blink_wait(pdx);
    }
    if (*led_state != LED_CARD_REMOVED)
        return FALSE;
    if (pdx->PowerState == PowerDeviceD0) {
        led_set_steady(pdx, pdx->ext.uExtLedNoCard);
        return FALSE;
    }
    return TRUE;
}

} // namespace

void led_set_steady(fdo_pdx* pdx, ULONG setting)
{
    const UCHAR on = static_cast<UCHAR>(setting & 0xFF);
    LedSetGpio(pdx, on);
    LedSetAuto(pdx, on);
}

void LedSetAuto(fdo_pdx* pdx, UCHAR on) { write_auto_led(pdx, on ? pq::AUTO_LED_ON : pq::AUTO_LED_OFF); }

void LedSetAutoBlink(fdo_pdx* pdx, UCHAR mode)
{
    // Mode 1 gives 0x05 and mode 2 gives 0x09.
    write_auto_led(pdx, static_cast<UCHAR>(mode << 2 | pq::AUTO_LED_BLINK));
}

void LedSetGpio(fdo_pdx* pdx, UCHAR on)
{
    pdx->GpioLedShadow = static_cast<UCHAR>((pdx->GpioLedShadow & ~pq::GPIO_LED_ON) | (on ? pq::GPIO_LED_ON : 0));
    write_gpio_led(pdx);
}

void LedToggleGpio(fdo_pdx* pdx)
{
    pdx->GpioLedShadow ^= pq::GPIO_LED_ON;
    write_gpio_led(pdx);
}

VOID NTAPI ov_led_ctrl_thread(PVOID Context)
{
    fdo_pdx* pdx = static_cast<fdo_pdx*>(Context);
    const worker_thread self = {&pdx->LedCtrlEvent, &pdx->bLedCtrlShouldStop, &pdx->pLedCtrlThreadObj};
    TRACE("ov_led_ctrl_thread ===>\n");
    while (!worker_thread_wait(self)) {
        const BOOLEAN sd_dark = led_slot_phase(pdx, &pdx->sd->led_state);
        // A Memory Stick in its slot still gets its phase when the SD slot is empty.
        if (sd_dark && pdx->ms->led_state == LED_CARD_REMOVED)
            continue;
        led_slot_phase(pdx, &pdx->ms->led_state);
        if (pdx->bLedCtrlShouldStop)
            break;
    }
    // Both ways out of the loop lead here, so the LED is switched off before the thread ends.
    LedSetGpio(pdx, 0);
    LedSetAuto(pdx, 0);
    TRACE("ov_led_ctrl_thread <===\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}
