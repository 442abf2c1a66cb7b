// IRP_MJ_POWER: the function device is the reader's power policy owner and hands each
// request to its handler; a child completes every request itself and keeps no power
// state of its own.
#include "dispatch.h"
#include "kernel_helpers.h"
#include "power.h"
#include "trace.h"

namespace {

// Passes a request down untouched and returns the lower driver's status.
NTSTATUS pass_down(fdx* fdx, PIRP irp)
{
    // Called while the current stack location is still this driver's, so before the skip below
    // gives that location to the lower driver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(fdx->NextLowerDriver, irp);
}

NTSTATUS complete_power_irp(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    return tav_complete_irp(irp, status, 0);
}

// A wait-wake can stay pending in the lower drivers until a wake event, so this neither waits for
// it nor keeps the I/O count for it. The caller gets STATUS_PENDING whatever PoCallDriver
// returned, because the request was marked pending; a failure is only traced here and reaches
// tav_wait_wake_completion with the request.
NTSTATUS pass_wait_wake_down(fdx* f, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, tav_wait_wake_completion, f, TRUE, TRUE, TRUE);
    const NTSTATUS status = PoCallDriver(f->NextLowerDriver, irp);
    if (!NT_SUCCESS(status)) {
        TAV_TRACE(TAV_DBG_INFO, "Lower drivers failed the wait-wake Irp,return status 0x%x \n", unsigned(status));
    }
    tav_decr_io_count(f);
    return STATUS_PENDING;
}

// Entered with the I/O count raised by tav_pwr_fdo. Wait-wake and the default case lower it here;
// the set and query cases leave that to their handlers, which end the power action when the
// request is done.
NTSTATUS dispatch_by_minor(fdx* f, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool system = stack->Parameters.Power.Type == SystemPowerState;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return pass_wait_wake_down(f, irp);
    case IRP_MN_SET_POWER:
        // Marked before the handler runs, since the request may be completed elsewhere before the
        // handler returns. After the call irp must not be touched, and STATUS_PENDING is the only
        // result that matches the mark.
        IoMarkIrpPending(irp);
        if (system) {
            tav_pwr_fdo_system_setpwr(f, irp);
        } else {
            tav_pwr_fdo_device_setpwr(f, irp);
        }
        return STATUS_PENDING;
    case IRP_MN_QUERY_POWER:
        // A device query is answered without waiting, so it is not marked pending and the
        // handler's status is returned as it is.
        if (!system) {
            return tav_pwr_fdo_device_querypwr(f, irp);
        }
        IoMarkIrpPending(irp);
        tav_pwr_fdo_system_querypwr(f, irp);
        return STATUS_PENDING;
    default: {
        const NTSTATUS status = pass_down(f, irp);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_POWER, "Lower drivers failed default power Irp \n");
        }
        tav_decr_io_count(f);
        return status;
    }
    }
}

} // namespace

NTSTATUS NTAPI tav_dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    return tav_is_fdo(device) ? tav_pwr_fdo(device, irp) : tav_pwr_pdo(device, irp);
}

NTSTATUS tav_pwr_fdo(PDEVICE_OBJECT fdo, PIRP irp)
{
    fdx* f = tav_fdx(fdo);
    TAV_TRACE(TAV_DBG_INFO, "-> %s %s %s \n", "DispatchPower_Fdo", "IRP_MJ_POWER",
              tav_power_minor_name(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
    NTSTATUS status;
    // Read once, so both tests judge the same state even if a removal changes it in between. The
    // two early exits do not raise the I/O count, so they have nothing to lower.
    const LONG state = f->DeviceState;
    if (state == SurpriseRemoved || state == Removed) {
        TAV_TRACE(TAV_DBG_INFO, "Removed == fdx->DeviceState, so quit \n");
        status = complete_power_irp(irp, STATUS_DELETE_PENDING);
    } else if (state == NotStarted) {
        TAV_TRACE(TAV_DBG_INFO, "NotStarted == fdx->DeviceState , so quit\n");
        status = pass_down(f, irp);
    } else {
        tav_incr_io_count(f);
        status = dispatch_by_minor(f, irp);
    }
    TAV_TRACE(TAV_DBG_INFO, "<- %s, ret = 0x%x\n", __func__, unsigned(status));
    return status;
}

NTSTATUS tav_pwr_pdo(PDEVICE_OBJECT child, PIRP irp)
{
    const pdx* p = tav_pdx(child);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starts from the status already in the request, so a minor function not handled below is
    // completed with it unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        TAV_TRACE(TAV_DBG_POWER, "IRP_MN_WAIT_WAKE pdo \n");
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_QUERY_POWER:
        TAV_TRACE(TAV_DBG_POWER, "IRP_MN_QUERY_POWER pdo \n");
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            TAV_TRACE(TAV_DBG_POWER, "DevicePowerState pdo,lunNo %i\n", p->LunNo);
            status = STATUS_SUCCESS;
        } else if (stack->Parameters.Power.Type == SystemPowerState) {
            TAV_TRACE(TAV_DBG_POWER, "SystemPowerState pdo, lunNo %i,set power to %s\n", p->LunNo,
                      tav_system_power_name(stack->Parameters.Power.State.SystemState));
            status = STATUS_SUCCESS;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        break;
    default:
        TAV_TRACE(TAV_DBG_POWER, "POWER IRP IRP_MN_[%d] not handled \n", stack->MinorFunction);
        break;
    }
    return complete_power_irp(irp, status);
}
