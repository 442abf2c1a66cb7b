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
// Lets the device queue start its next request; signals DeviceIsIdle when none
// started (DISPATCH_LEVEL).
void StartNextPacket(fdo_pdx* pdx);
