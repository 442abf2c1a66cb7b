// SCSI requests: a child hands its SRBs to the function device, whose device
// queue feeds StartIo one request at a time.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

// IRP_MJ_SCSI router of the dispatch table.
NTSTATUS NTAPI DispatchScsi(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI DriverStartIo(PDEVICE_OBJECT Fdo, PIRP Irp);
// Lets the device queue start its next request; signals DeviceIsIdle when none
// started (DISPATCH_LEVEL).
void StartNextPacket(fdo_pdx* pdx);
