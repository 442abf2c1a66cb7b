// Stalls, sleeps and the system time in milliseconds.
#include "kernel_helpers.h"

void tav_stall_us(ULONG n)
{
    // Spins without yielding the processor, for n microseconds.
    KeStallExecutionProcessor(n);
}

void tav_stall_ms(ULONG n)
{
    for (ULONG i = 0; i < n; ++i) {
        KeStallExecutionProcessor(1000);
    }
}

void tav_delay_ms(ULONG n)
{
    LARGE_INTEGER interval;
    // A negative interval is relative, in 100 ns units: n = 5 gives -50000, a sleep of 5 ms.
    interval.QuadPart = -10000LL * static_cast<LONGLONG>(n);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

LONGLONG tav_get_time_ms()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart / 10000;
}
