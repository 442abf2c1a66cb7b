// Debugger output: formatted in the kernel dialect and kept in the kernel's log.
#include "core.h"
#include "format.h"

namespace {
// DbgPrint sends at most this many bytes per call, as on Windows.
constexpr size_t kDbgPrintLimit = 512;

ULONG print(const char* format, va_list args)
{
    char text[kDbgPrintLimit + 1];
    size_t length = ntsim::format(text, kDbgPrintLimit, format, args);
    if (length > kDbgPrintLimit)
        length = kDbgPrintLimit;
    text[length] = 0;
    ntsim::core().debug.write(text);
    return STATUS_SUCCESS;
}
}

extern "C" {

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const ULONG status = print(Format, args);
    va_end(args);
    return status;
}

// Every component and level is captured: tests read what a driver would show.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const ULONG status = print(Format, args);
    va_end(args);
    return status;
}

VOID NTAPI DbgBreakPoint(VOID) { ntsim::enter("DbgBreakPoint").fail("a breakpoint was hit"); }

} // extern "C"
