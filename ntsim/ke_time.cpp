// Time: interrupt time, system time, ticks and the performance counter, all
// read from the virtual clock.
#include "core.h"

using namespace ntsim;

namespace {
// The clock tick Windows reports by default: 15.625 ms in 100 ns units.
constexpr ULONG kTimeIncrement = 156250;
// Performance counter frequency: 10 MHz.
constexpr LONGLONG kPerformanceFrequency = 10000000;

LONGLONG interrupt_time(const Core& k) { return static_cast<LONGLONG>(k.now / 100); }
}

extern "C" {

// The clock queries are stop points (core.h): drivers poll them in their loops.
ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
    stop_point();
    return static_cast<ULONGLONG>(interrupt_time(enter("KeQueryInterruptTime").k));
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    stop_point();
    Core& k = enter("KeQuerySystemTime").k;
    Core::Lock lk(k.lock);
    CurrentTime->QuadPart = k.system_time();
}

VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    stop_point();
    TickCount->QuadPart = interrupt_time(enter("KeQueryTickCount").k) / kTimeIncrement;
}

ULONG NTAPI KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = kPerformanceFrequency;
    stop_point();
    LARGE_INTEGER value;
    value.QuadPart = static_cast<LONGLONG>(enter("KeQueryPerformanceCounter").k.now / (1000000000 / kPerformanceFrequency));
    return value;
}

VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    Core& k = core();
    Core::Lock lk(k.lock);
    LocalTime->QuadPart = SystemTime->QuadPart - k.time_zone_bias;
}

VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime)
{
    Core& k = core();
    Core::Lock lk(k.lock);
    SystemTime->QuadPart = LocalTime->QuadPart + k.time_zone_bias;
}

} // extern "C"
