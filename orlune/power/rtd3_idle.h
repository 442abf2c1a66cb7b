// Runtime D3 of an idle reader: the idle timer, leaving runtime D3 before
// work that needs the hardware, wait-wake, the screen state of S0 idle and
// the power framework's directed transitions.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Rtd3CtrlFlag bits.
constexpr UCHAR RTD3_CTRL_PWR_DOWN_ING = 0x01; // runtime power-down requested or in progress
constexpr UCHAR RTD3_CTRL_PWR_UP_ING = 0x02;   // power-up requested
constexpr UCHAR RTD3_CTRL_IS_RTD3_ING = 0x80;  // in runtime D3 or entering it

void rtd3_start_idle_timer(fdo_pdx* pdx);
void rtd3_cancel_idle_timer(fdo_pdx* pdx);
// Leaves runtime D3 and waits (bounded) until the reader is in D0; with
// `rearm` the idle timer is armed again (PASSIVE_LEVEL).
void rtd3_power_up_device(fdo_pdx* pdx, BOOLEAN rearm);
// The first half of it: the idle timer stopped and, in runtime D3, the
// power-up asked for, without waiting for D0. TRUE when the reader is in
// runtime D3 (PASSIVE_LEVEL).
BOOLEAN rtd3_power_up_begin(fdo_pdx* pdx);
// Asks the control thread to bring the reader back (any IRQL up to DISPATCH_LEVEL).
void rtd3_request_power_up(fdo_pdx* pdx);
// Queues the wait-wake request of runtime D3: STATUS_SUCCESS while one is pending below.
NTSTATUS rtd3_send_waitwake(fdo_pdx* pdx);
// The children follow the reader into D3 or back, when S0 idle asks for it.
void s0idle_ChangePdoPowerState(fdo_pdx* pdx, DEVICE_POWER_STATE state);
// Registration for the screen state and with the power framework, at the end
// of start, and its removal at stop.
void s0idle_register(fdo_pdx* pdx);
void s0idle_unregister(fdo_pdx* pdx);

VOID NTAPI rtd3_dpc_fun(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
