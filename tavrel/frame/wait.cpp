// A long wait cut into slices, so a reader that vanished from the bus ends it early.
#include "kernel_helpers.h"
#include "trace.h"

namespace {

constexpr LONGLONG slice_ms = 300000; // 300 s
constexpr LONGLONG hundred_ns_per_ms = 10000;

// TRUE when the reader's first register reads all ones: the reader has left the bus.
// Without the core or a mapped register window the reader cannot be probed.
bool reader_gone(const fdx* fdx)
{
    if (fdx->cr == NULL || !fdx->RegisterWindowMapped || fdx->RegisterWindow == NULL) {
        return false;
    }
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(fdx->RegisterWindow)) == 0xFFFFFFFF;
}

} // namespace

// The time-out is relative, in 100 ns units, and is taken in whole milliseconds. A missing
// time-out, an absolute one, or one shorter than a millisecond (a poll, for instance) is a
// single wait with the caller's time-out: the result always reflects the object's state.
NTSTATUS tav_wait_for_single_object(fdx* fdx, PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                    BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    if (timeout == NULL || timeout->QuadPart > -hundred_ns_per_ms) {
        return KeWaitForSingleObject(object, reason, mode, alertable, timeout);
    }
    const LONGLONG ms = timeout->QuadPart / -hundred_ns_per_ms;
    NTSTATUS status = STATUS_TIMEOUT;
    for (LONGLONG slices = ms / slice_ms; slices > 0; --slices) {
        LARGE_INTEGER slice;
        slice.QuadPart = -slice_ms * hundred_ns_per_ms;
        status = KeWaitForSingleObject(object, reason, mode, alertable, &slice);
        if (status != STATUS_TIMEOUT) {
            return status;
        }
        if (reader_gone(fdx)) {
            TAV_TRACE(TAV_DBG_ERROR, "In tav_wait_for_single_object, device error, return timeout without real timeout \n");
            return STATUS_TIMEOUT;
        }
    }
    const LONGLONG rest = ms % slice_ms;
    if (rest != 0) {
        LARGE_INTEGER remainder;
        remainder.QuadPart = -rest * hundred_ns_per_ms;
        status = KeWaitForSingleObject(object, reason, mode, alertable, &remainder);
    }
    return status;
}
