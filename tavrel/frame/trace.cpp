// The trace routine, its masks, the bounded formatter and the wide-string conversion.
#include "trace.h"

#include "driver_globals.h"
#include "memlog.h"

ULONG dbg = TAV_DBG_DEFAULT_MASK;
ULONG dbgmem = TAV_DBG_DEFAULT_MASK;

void tav_trace(ULONG level, PCSTR format, ...)
{
    // TAV_TRACE has tested this already; the repeat filters direct calls too.
    if (!tav_trace_enabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    tav_memlog_write(format, args);
    va_end(args);
}

void tav_trace_silent(ULONG level, PCSTR format, ...)
{
    UNREFERENCED_PARAMETER(level);
    UNREFERENCED_PARAMETER(format);
}

NTSTATUS tav_trace_vprintf(PCHAR buffer, SIZE_T size, PCSTR format, va_list args)
{
    if (size == 0 || size > 0x7FFFFFFF) {
        if (size != 0) {
            buffer[0] = '\0';
        }
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = RtlStringCbVPrintfA(buffer, size, format, args);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

PCSTR tav_trace_wstr(PCWSTR text)
{
    // One read of the global, so the checks and the copy use the same header.
    tav_memlog_header* header = tav_memlog;
    if (header == NULL || header->conversion == NULL || text == NULL) {
        return "";
    }
    SIZE_T count = 0;
    // The scan is bounded, so text without a terminator ends it after MEMLOG_SIZE characters.
    while (count < static_cast<SIZE_T>(MEMLOG_SIZE) && text[count] != 0) {
        ++count;
    }
    // The count includes the terminator when it fits: "ab" gives n = 3, and out[3] gets a second
    // NUL. Longer text is cut so that the final NUL lands at index MEMLOG_SIZE - 1 at the latest.
    const SIZE_T n = count + 1 < static_cast<SIZE_T>(MEMLOG_SIZE - 1) ? count + 1 : MEMLOG_SIZE - 1;
    PCHAR out = header->conversion;
    for (SIZE_T i = 0; i < n; ++i) {
        const WCHAR c = text[i];
        out[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    out[n] = '\0';
    return out;
}

LONGLONG tav_trace_time_ms()
{
    // Interrupt time does not jump when the system clock is set; 10000 of its 100 ns units make a
    // millisecond.
    return static_cast<LONGLONG>(KeQueryInterruptTime() - tav_load_time) / 10000;
}

LONG tav_trace_thread_id()
{
    return static_cast<LONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
}
