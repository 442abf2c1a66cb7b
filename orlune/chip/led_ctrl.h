// The activity LED: driven by the chip from register 0x51 (pq20, pq50) or
// through a GPIO (pq10), and the LED thread that follows the slots' states.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Automatic LED only: on (TRUE) or off.
void LedSetAuto(fdo_pdx* pdx, UCHAR on);
// Automatic LED only: blink in mode 1 (card initialisation) or 2 (I/O).
void LedSetAutoBlink(fdo_pdx* pdx, UCHAR mode);
// GPIO LED only: on (nonzero) or off; LedToggleGpio inverts it.
void LedSetGpio(fdo_pdx* pdx, UCHAR on);
void LedToggleGpio(fdo_pdx* pdx);

// Steady LED, on or off by the low byte of a setting (uExtLedNoCard, uExtLedNoIo).
void led_set_steady(fdo_pdx* pdx, ULONG setting);

VOID NTAPI ov_led_ctrl_thread(PVOID Context);
