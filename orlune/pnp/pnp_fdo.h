// Plug and Play of the function device: start, stop, removal, bus relations
// and capabilities.
#pragma once

#include <nt/kernel.h>

NTSTATUS FdoDispatchPnp(PDEVICE_OBJECT Fdo, PIRP Irp);
NTSTATUS FdoPnpStartDevice(PDEVICE_OBJECT Fdo, PIRP Irp);
// Sends the request to the device below and waits for it; the IRP stays with the caller.
NTSTATUS SendAndWaitingIrp(PDEVICE_OBJECT Fdo, PIRP Irp);
