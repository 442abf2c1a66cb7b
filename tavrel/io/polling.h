// The polling thread: the core's periodic pass with the I/O token held, the first cycle
// after a resume, and the parking of the thread while the chip sits in selective suspend
// (with `polling_hold_en`), with the routines that wake it.
#pragma once

#include <nt/kernel.h>

struct fdx;
struct cr;

VOID NTAPI tav_polling_thread(PVOID context);
// Open the hold gate (only with `polling_hold_en`): after start-up, after each cycle, and
// before the PnP paths wait for the round to end.
void tav_start_polling(fdx* fdx);
void tav_resume_polling(fdx* fdx);
// With `polling_hold_en`, waits for the hold gate; else returns at once (PASSIVE_LEVEL).
void tav_hold_polling(fdx* fdx);
// Wakes the reader from the core; any IRQL up to the device's.
void cr_wakeup_polling_thread(cr* cr);
// Wakes the reader at or below DISPATCH_LEVEL.
void tav_wakeup_polling_thread(fdx* fdx);
