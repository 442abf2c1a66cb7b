// Routing of requests by the extension's tag.
#include "driver.h"
#include "general.h"
#include "icon.h"
#include "../pnp/pnp_fdo.h"
#include "../pnp/pnp_pdo.h"
#include "../power/rtd3_idle.h"
#include "trace.h"

NTSTATUS NTAPI DispatchDefault(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (!is_fdo(DeviceObject)) {
        // The status is read before completion, because the IRP may be freed as soon as
        // IoCompleteRequest runs.
        NTSTATUS status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    fdo_pdx* pdx = fdo_of(DeviceObject);
    NTSTATUS status = acquire_removelock(&pdx->RemoveLock);
    // Without the lock the request ends here, and neither the wake nor PassDown runs.
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("DispatchDefault: acquire_removelock %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
        return CompleteRequest(Irp, status, 0);
    }
    // The device below may reach the hardware: the reader leaves runtime D3 first.
    rtd3_power_up_device(pdx, TRUE);
    status = PassDown(DeviceObject, Irp);
    // The lock covers the wake and the call downwards, not a request still pending below.
    release_removelock(&pdx->RemoveLock);
    return status;
}

NTSTATUS NTAPI DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    TRACE("DispatchShutdown\n");
    // Only the function device with uExtEnableIcon set has icons to delete; either kind of device
    // then completes the request here with success.
    if (is_fdo(DeviceObject) && fdo_of(DeviceObject)->ext.uExtEnableIcon)
        IconDelCardLuns(fdo_of(DeviceObject));
    return CompleteRequest(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return is_fdo(DeviceObject) ? FdoDispatchPnp(DeviceObject, Irp) : PdoDispatchPnp(DeviceObject, Irp);
}
