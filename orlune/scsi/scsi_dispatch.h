// SCSI requests: a child hands its SRBs to the function device, whose device
// queue feeds StartIo one request at a time.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// IRP_MJ_SCSI router of the dispatch table.
NTSTATUS NTAPI DispatchScsi(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI DriverStartIo(PDEVICE_OBJECT Fdo, PIRP Irp);
// Completes a request StartIo put in execution: the IRP, the next packet, and
// the remove lock taken when the request was queued (DISPATCH_LEVEL).
void start_io_finish(fdo_pdx* pdx, PIRP Irp, NTSTATUS status, ULONG_PTR information);
// PASSIVE_LEVEL: brings the reader out of runtime D3, waits for D0 and marks the
// request StartIo handed over as running. The reader can go down again between the
// D0 this thread waited for and its turn (a sleep that waited for the same D0 powers
// it down at once): the request is marked running only under the I/O lock the
// power-down takes to leave D0, and only in D0, so the power-down waits for it, or
// it waits for the next D0. FALSE when no D0 came within the bound.
bool wait_d0_and_mark_running(fdo_pdx* pdx);
// Lets the device queue start its next request; signals DeviceIsIdle when none
// started (DISPATCH_LEVEL).
void StartNextPacket(fdo_pdx* pdx);
