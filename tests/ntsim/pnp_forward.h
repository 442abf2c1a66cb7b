// What the test function drivers share: their function device, sending a request
// down their stack and waiting until it comes back, as a function driver does with
// START_DEVICE, and their removal.
#pragma once

#include <nt/kernel.h>

namespace pnp_test {

// The function device's extension: the device below it.
struct Fdo {
    PDEVICE_OBJECT lower;
};

inline PDEVICE_OBJECT lower_of(PDEVICE_OBJECT fdo) { return static_cast<Fdo*>(fdo->DeviceExtension)->lower; }

// AddDevice's work: a function device (named `name`, or unnamed when null) attached above `pdo`.
inline NTSTATUS add_fdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PUNICODE_STRING name = nullptr)
{
    PDEVICE_OBJECT fdo;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    static_cast<Fdo*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// REMOVE_DEVICE: passed down, then the function device detaches and goes.
inline NTSTATUS remove_fdo(PDEVICE_OBJECT fdo, PIRP irp)
{
    PDEVICE_OBJECT lower = lower_of(fdo);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    return status;
}

inline NTSTATUS NTAPI forward_done(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns the status the lower drivers left; the caller still completes the request.
inline NTSTATUS forward_and_wait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forward_done, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

} // namespace pnp_test
