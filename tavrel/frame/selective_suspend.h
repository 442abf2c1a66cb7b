// Selective suspend: an idle reader put into runtime D3 and woken by the next request that
// needs it.
#pragma once

#include "device_ext.h"

// TRUE when runtime D3 may be used: Windows 8 or later, runtime D3 enabled by the
// parameters and not switched off by their mode, and D3cold reachable on this platform.
bool tav_ss_available(const fdx* fdx);

// (Re)arms the periodic idle timer when selective suspend is available and the power
// framework does not decide idleness.
void tav_set_idle_timer(fdx* fdx);
// Whether the reader is idle now.
bool tav_ss_can_dev_ss(fdx* fdx);
// DPC of SSTimer (context: the function device object).
VOID NTAPI tav_ss_dpc_routine(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
// Work item of the idle decision: D3 requested, the device marked SSResume.
VOID NTAPI tav_ss_idle_request_workitem(PDEVICE_OBJECT fdo, PVOID context);

// Wakes the reader for a request (any IRQL). keep_marks 1 keeps the per-LUN eject and
// remove marks, 0 clears them.
void tav_ss_cancel_ss(fdx* fdx, UCHAR keep_marks);
void tav_pcie_cancel_ss(fdx* fdx, UCHAR keep_marks);
// Waits (at most 20 s) until a running wake has finished; returns 0 (PASSIVE_LEVEL).
int tav_pnp_wait_d0_complete(fdx* fdx);
// Stop, surprise removal and removal: a running wake awaited (with the power framework),
// wait-wake cancelled, the idle timer stopped and its pending decision or work item
// awaited (PASSIVE_LEVEL).
void tav_pnp_stop_power_work(fdx* fdx);
// Wakes the reader for an SRB of the child disk (`srb`); a polling TEST UNIT READY does
// not wake it. Returns 0.
int tav_cancel_ss_from_internal_ctrl(fdx* fdx, const PSCSI_REQUEST_BLOCK srb);
// A TEST UNIT READY that comes at DISPATCH_LEVEL: the disk class driver's media polling.
bool tav_ss_is_polling_tur(const PSCSI_REQUEST_BLOCK srb);
// Completes a polling TEST UNIT READY from the card records when the reader is in runtime
// D3 or on its way there (the io thread does not run then), its status in *status; false:
// not such a request.
bool tav_ss_answer_polling_tur(fdx* fdx, PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status);
