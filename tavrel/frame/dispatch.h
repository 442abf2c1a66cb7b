// The dispatch routines of the driver. Each looks at ExtType of the target's extension
// and serves the function device or a child.
#pragma once

#include <nt/kernel.h>

#include "device_ext.h"

// Fills the driver's dispatch table and its AddDevice routine (DriverEntry).
void tav_set_dispatch_routines(PDRIVER_OBJECT driver);

NTSTATUS NTAPI tav_dispatch_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_dispatch_close(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_clean(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_shutdown(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_readwrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_internalctrl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_dispatch_device_control(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_sysctrl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_dispatch_pnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI tav_dispatch_power(PDEVICE_OBJECT device, PIRP irp);

// Handlers by device kind.
NTSTATUS tav_internalctrl_pdo(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS tav_ctrl_fdo(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS tav_ctrl_pdo(PDEVICE_OBJECT child, PIRP irp);
NTSTATUS tav_pnp_fdo(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS tav_pnp_pdo(PDEVICE_OBJECT child, PIRP irp);

// Whether a device-control code needs the reader in D0 (`keep`: keep_dx_ignore_ioctl_en).
bool tav_ioctl_need_wake_to_d0_fdo(ULONG code, UCHAR keep);
bool tav_ioctl_need_wake_to_d0_pdo(ULONG code, UCHAR keep);

// The CPRM erase gate of the io thread: STATUS_UNSUCCESSFUL while the request must wait.
NTSTATUS tav_check_cprm_erase_complete(fdx* fdx, PIRP irp);

// The extension kinds behind a device object.
inline bool tav_is_fdo(PDEVICE_OBJECT device)
{
    return *static_cast<const UCHAR*>(device->DeviceExtension) == EXT_TYPE_FDO;
}
inline fdx* tav_fdx(PDEVICE_OBJECT device)
{
    return static_cast<fdx*>(device->DeviceExtension);
}
inline pdx* tav_pdx(PDEVICE_OBJECT device)
{
    return static_cast<pdx*>(device->DeviceExtension);
}

// Queues a request for the io thread: one count, pending, into IoQueue. STATUS_PENDING.
NTSTATUS tav_pend_for_io_thread(fdx* fdx, PIRP irp);

// Takes the I/O token for a request the dispatch routine runs itself (PASSIVE_LEVEL):
// TRUE once held; FALSE, without it, as soon as the reader is stopped or removed while
// waiting, so no caller waits for a token that is never given again.
bool tav_lock_device_unless_gone(fdx* fdx);
