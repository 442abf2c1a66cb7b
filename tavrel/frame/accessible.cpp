// Device state as a status for a request.
#include "kernel_helpers.h"

namespace {

// The state's status before the power test: only the removed, stopped and disconnected
// states refuse requests.
NTSTATUS state_status(LONG state)
{
    switch (state) {
    case SurpriseRemoved:
    case Removed:
        return STATUS_DELETE_PENDING;
    case Stopped:
    case DeviceDisconnected:
        return STATUS_IO_DEVICE_ERROR;
    default:
        return STATUS_SUCCESS;
    }
}

} // namespace

NTSTATUS tav_check_fdo_accessible(fdx* fdx)
{
    NTSTATUS status = state_status(fdx->DeviceState);
    if (NT_SUCCESS(status) && fdx->DevPower != TAV_DEVICE_POWER_D0) {
        status = STATUS_DEVICE_POWERED_OFF;
    }
    return status;
}

NTSTATUS tav_check_device_accessible(PDEVICE_OBJECT device)
{
    const auto* extension = static_cast<const UCHAR*>(device->DeviceExtension);
    if (*extension == EXT_TYPE_FDO) {
        return state_status(static_cast<const fdx*>(device->DeviceExtension)->DeviceState);
    }
    return state_status(static_cast<const pdx*>(device->DeviceExtension)->DeviceState);
}
