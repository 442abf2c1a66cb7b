// The power and the create/close/device-control routers.
#include "driver.h"
#include "ioctl_pdo.h"
#include "ioctl_vendor.h"
#include "general.h"
#include "../pnp/pnp_pdo.h"
#include "../power/pwr.h"
#include "trace.h"

// Both kinds of device share one dispatch table, so the extension's tag picks the handler.
NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispatchPower(DeviceObject, Irp) : PdoDispatchPower(DeviceObject, Irp);
}

// DriverEntry registers this for create, close, cleanup and device control, so both handlers
// receive all four.
NTSTATUS NTAPI DispatchCreateDevCtl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispDeviceIoControl(DeviceObject, Irp) : PdoDispDeviceIoControl(DeviceObject, Irp);
}
