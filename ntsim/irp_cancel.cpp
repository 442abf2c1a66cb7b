// Cancelling IRPs: the cancel spin lock, cancel routines, IoCancelIrp.
#include "irp_table.h"

namespace {

KSPIN_LOCK g_cancel_lock = 0;

} // namespace

extern "C" {

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&g_cancel_lock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&g_cancel_lock, Irql);
}

PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine), reinterpret_cast<PVOID>(CancelRoutine)));
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    {
        // Cancelling an IRP that was completed and released writes into freed memory.
        std::lock_guard<std::mutex> lock(ntsim::io::table_lock());
        if (!ntsim::io::live_record("IoCancelIrp", Irp))
            return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine runs with the cancel spin lock held and releases it.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                                                     : nullptr;
    ntsim::io::DriverScope scope(device ? device->DriverObject : nullptr);
    routine(device, Irp);
    return TRUE;
}

} // extern "C"
