// Entry points of the driver: load, unload, adding the function device, and
// the dispatch routines that need no other part of the driver.
#pragma once

#include <nt/kernel.h>

#include "pdx.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI DriverAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);

// Undoes DriverAddDevice: frees what the function device owns, detaches it from
// the PCI device's stack and deletes it.
void FdoDelete(fdo_pdx* pdx);

// A request with no handler of its own: passed down on the function device,
// completed unchanged on a child.
NTSTATUS NTAPI DispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// System shutdown notice of the function device.
NTSTATUS NTAPI DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Plug and Play requests, routed by the extension's tag.
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Power requests: passed down on the function device, completed on a child.
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Create, close, cleanup and device control of both kinds of device.
NTSTATUS NTAPI DispatchCreateDevCtl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
