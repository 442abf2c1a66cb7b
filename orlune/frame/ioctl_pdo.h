// Device control of a child disk.
#pragma once

#include <nt/kernel.h>

// Create, close, cleanup and device control of a child.
NTSTATUS PdoDispDeviceIoControl(PDEVICE_OBJECT Pdo, PIRP Irp);
