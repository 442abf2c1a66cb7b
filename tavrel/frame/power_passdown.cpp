// Power requests until the power policy lands: the function device passes them to the
// PCI bus driver, a child (whose stack has no bus driver below it) completes them itself,
// accepting every set and query request.
#include "dispatch.h"

NTSTATUS NTAPI tav_dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    if (tav_is_fdo(device)) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(tav_fdx(device)->NextLowerDriver, irp);
    }
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
