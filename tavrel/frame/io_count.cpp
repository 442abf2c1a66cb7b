// The request count of the function device with its stop and remove events, the I/O
// token (also as dispatch routines wait for it), and the request in execution.
#include "dispatch.h"
#include "kernel_helpers.h"
#include "trace.h"

namespace {

// How long a dispatch routine waits for the token before it looks at the device state again.
constexpr LONGLONG TOKEN_SLICE_100NS = 100 * 10000; // 100 ms

// Changes OutstandingIO by one under IoCountLock and keeps the events in step with it:
// StopEvent is cleared when the first request arrives (count 2) and set when the last one
// leaves (count 1); RemoveEvent is set when the device's own reference goes (count 0).
LONG change_io_count(fdx* fdx, bool increment, PCSTR caller)
{
    KIRQL irql;
    KeAcquireSpinLock(&fdx->IoCountLock, &irql);
    const LONG count = increment ? InterlockedIncrement(&fdx->OutstandingIO) : InterlockedDecrement(&fdx->OutstandingIO);
    TAV_TRACE(TAV_DBG_INTCTRL, "%s result is %i\n", caller, count);
    TAV_TRACE(TAV_DBG_INTCTRL, "fdx->nPowerAction = %i \n", fdx->nPowerAction);
    if (increment && count == 2) {
        KeClearEvent(&fdx->StopEvent);
    } else if (!increment && count == 1) {
        KeSetEvent(&fdx->StopEvent, IO_NO_INCREMENT, FALSE);
    } else if (!increment && count == 0) {
        KeSetEvent(&fdx->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&fdx->IoCountLock, irql);
    return count;
}

} // namespace

LONG tav_incr_io_count(fdx* fdx)
{
    return change_io_count(fdx, true, __func__);
}

LONG tav_decr_io_count(fdx* fdx)
{
    return change_io_count(fdx, false, __func__);
}

void tav_lock_device(fdx* fdx)
{
    KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, NULL);
}

bool tav_lock_device_unless_gone(fdx* fdx)
{
    LARGE_INTEGER slice;
    slice.QuadPart = -TOKEN_SLICE_100NS;
    for (;;) {
        if (KeWaitForSingleObject(&fdx->NotHoldIoEvent, Executive, KernelMode, FALSE, &slice) == STATUS_SUCCESS) {
            return true;
        }
        const LONG state = fdx->DeviceState;
        if (state == Stopped || state == SurpriseRemoved || state == Removed) {
            TAV_TRACE(TAV_DBG_ERROR, "device state %s, stop waiting for the I/O token\n", tav_device_state_name(state));
            return false;
        }
    }
}

void tav_unlock_device(fdx* fdx)
{
    KeSetEvent(&fdx->NotHoldIoEvent, IO_NO_INCREMENT, FALSE);
}

void tav_set_current_irp(fdx* fdx, PIRP irp)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&fdx->CurrentIrp), irp);
}
