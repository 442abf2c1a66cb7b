// What the test function drivers share: sending a request down their stack and
// waiting until it comes back, as a function driver does with START_DEVICE.
#pragma once

#include <nt/kernel.h>

namespace pnp_test {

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
