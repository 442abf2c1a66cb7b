// Power requests of a child disk: it has no hardware of its own; a system
// power-down waits until the child's own device power-down has completed.
#include "../frame/general.h"
#include "../pnp/pnp_pdo.h"
#include "pwr.h"
#include "../frame/trace.h"

namespace {

// Ends a power request in the child itself, as nothing lies below it to pass the request to. Each
// call gives back one remove lock taken in PdoDispatchPower, so it must run exactly once per
// request. The status comes back from the parameter because Irp may no longer be touched once
// completed.
NTSTATUS finish(pdo_pdx* child, PIRP Irp, NTSTATUS status)
{
    PoStartNextPowerIrp(Irp);
    CompleteRequest(Irp, status, Irp->IoStatus.Information);
    release_removelock(&child->RemoveLock);
    return status;
}

NTSTATUS set_system_power(PDEVICE_OBJECT Pdo, pdo_pdx* child, PIRP Irp)
{
    const SYSTEM_POWER_STATE s = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    POWER_STATE desired;
    desired.DeviceState = s < PowerSystemSleeping1 ? PowerDeviceD0 : PowerDeviceD3;
    TRACE("pdo_pdx->DiskPowerState: %x ---> DesiredPowerState: %x\n", static_cast<unsigned>(child->DiskPowerState),
          desired.DeviceState);
    // A larger device state means less power. Going to S3 with the disk in D0 gives desired D3 (4)
    // against 1, so the request is parked; waking gives 1 against 4 and takes the branch below.
    if (static_cast<ULONG>(desired.DeviceState) > child->DiskPowerState) {
        // Parked until the child's device power-down below completes it.
        IoMarkIrpPending(Irp);
        // Stored before the device request is sent, since set_device_power may run before
        // PoRequestPowerIrp returns and must find it. The parked request keeps its remove lock
        // until then.
        child->ParkedSystemPowerIrp = Irp;
        const NTSTATUS status = PoRequestPowerIrp(Pdo, IRP_MN_SET_POWER, desired, nullptr, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            // No device request will come to complete it: it completes now.
            ERR_RECORD(parent_of(child));
            child->ParkedSystemPowerIrp = nullptr;
            finish(child, Irp, STATUS_SUCCESS);
        }
        return STATUS_PENDING;
    }
    // A power-up is not parked: the system request completes without waiting for the disk to reach
    // D0.
    if (static_cast<ULONG>(desired.DeviceState) < child->DiskPowerState)
        PoRequestPowerIrp(Pdo, IRP_MN_SET_POWER, desired, nullptr, nullptr, nullptr);
    else
        ERR_RECORD(parent_of(child));
    return finish(child, Irp, STATUS_SUCCESS);
}

NTSTATUS set_device_power(PDEVICE_OBJECT Pdo, pdo_pdx* child, PIRP Irp)
{
    const POWER_STATE state = IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State;
    child->DiskPowerState = state.DeviceState;
    PoSetPowerState(Pdo, DevicePowerState, state);
    finish(child, Irp, STATUS_SUCCESS);
    // Taken out by exchange, so a parked request is completed only once. On a power-up, or a
    // device request with no system request behind it, this yields null.
    PIRP parked = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&child->ParkedSystemPowerIrp), nullptr));
    if (parked)
        finish(child, parked, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PdoDispatchPower(PDEVICE_OBJECT Pdo, PIRP Irp)
{
    pdo_pdx* child = pdo_of(Pdo);
    NTSTATUS status = acquire_removelock(&child->RemoveLock);
    // Without the lock, finish must not be used, as it would release one never acquired.
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, status, 0);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return finish(child, Irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_POWER_SEQUENCE:
        return finish(child, Irp, Irp->IoStatus.Status);
    case IRP_MN_QUERY_POWER:
        return finish(child, Irp, STATUS_SUCCESS);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == SystemPowerState)
            return set_system_power(Pdo, child, Irp);
        if (stack->Parameters.Power.Type == DevicePowerState)
            return set_device_power(Pdo, child, Irp);
        ERR_RECORD(parent_of(child));
        return finish(child, Irp, STATUS_NOT_SUPPORTED);
    default:
        ERR_RECORD(parent_of(child));
        // An unhandled minor code keeps the status already in the request.
        return finish(child, Irp, Irp->IoStatus.Status);
    }
}
