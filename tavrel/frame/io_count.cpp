// The request count of the function device with its stop and remove events, the I/O
// token, and the request in execution.
#include "kernel_helpers.h"
#include "trace.h"

LONG tav_incr_io_count(fdx* fdx)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->IoCountLock, &irql);
    const LONG count = InterlockedIncrement(&fdx->OutstandingIO);
    TAV_TRACE(TAV_DBG_INTCTRL, "tav_incr_io_count result is %i\n", count);
    TAV_TRACE(TAV_DBG_INTCTRL, "fdx->nPowerAction = %i \n", fdx->nPowerAction);
    if (count == 2) {
        KeClearEvent(&fdx->StopEvent);
    }
    KeReleaseSpinLock(&fdx->IoCountLock, irql);
    return count;
}

LONG tav_decr_io_count(fdx* fdx)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->IoCountLock, &irql);
    const LONG count = InterlockedDecrement(&fdx->OutstandingIO);
    TAV_TRACE(TAV_DBG_INTCTRL, "tav_decr_io_count result is %i\n", count);
    TAV_TRACE(TAV_DBG_INTCTRL, "fdx->nPowerAction = %i \n", fdx->nPowerAction);
    if (count == 1) {
        KeSetEvent(&fdx->StopEvent, IO_NO_INCREMENT, FALSE);
    }
    if (count == 0) {
        KeSetEvent(&fdx->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&fdx->IoCountLock, irql);
    return count;
}

void tav_lock_device(fdx* fdx)
{
    KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, NULL);
}

void tav_unlock_device(fdx* fdx)
{
    KeSetEvent(&fdx->NotHoldIoEvent, IO_NO_INCREMENT, FALSE);
}

void tav_set_current_irp(fdx* fdx, PIRP irp)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&fdx->CurrentIrp), irp);
}
