// The power and the create/close/device-control routers. The function device
// passes power requests down; a child completes them (the power policy of
// both comes with the power paths).
#include "driver.h"
#include "ioctl_pdo.h"
#include "ioctl_vendor.h"
#include "general.h"
#include "pnp_pdo.h"
#include "trace.h"

namespace {

NTSTATUS fdo_power(PDEVICE_OBJECT Fdo, PIRP Irp)
{
    fdo_pdx* pdx = fdo_of(Fdo);
    PoStartNextPowerIrp(Irp);
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        return CompleteRequest(Irp, status, 0);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    status = PoCallDriver(pdx->NextLowerDevice, Irp);
    release_removelock(&pdx->RemoveLock);
    return status;
}

// A child has no device below it: set and query succeed, the rest keep their status.
NTSTATUS pdo_power(PIRP Irp)
{
    PoStartNextPowerIrp(Irp);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    const NTSTATUS status =
        (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) ? STATUS_SUCCESS : Irp->IoStatus.Status;
    return CompleteRequest(Irp, status, Irp->IoStatus.Information);
}

} // namespace

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? fdo_power(DeviceObject, Irp) : pdo_power(Irp);
}

NTSTATUS NTAPI DispatchCreateDevCtl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispDeviceIoControl(DeviceObject, Irp) : PdoDispDeviceIoControl(DeviceObject, Irp);
}
