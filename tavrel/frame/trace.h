// The trace routine of the whole driver and its level bits. Messages go only to the
// memory log (memlog.h), and only when the memory-log bit of `dbg` is set and the
// message's level shares a bit with `dbgmem`.
#pragma once

#include <nt/kernel.h>

#include <cstdarg>

// Levels: the first argument of tav_trace, one bit each.
constexpr ULONG TAV_DBG_ERROR = 0x1;
constexpr ULONG TAV_DBG_INFO = 0x2;
constexpr ULONG TAV_DBG_IOCTL = 0x4;
constexpr ULONG TAV_DBG_POWER = 0x8;
constexpr ULONG TAV_DBG_PCICFG = 0x10;
constexpr ULONG TAV_DBG_PNP = 0x20;
constexpr ULONG TAV_DBG_ISR = 0x40;
constexpr ULONG TAV_DBG_TRANSPORT = 0x80;
constexpr ULONG TAV_DBG_REG = 0x100;
constexpr ULONG TAV_DBG_DPC = 0x400;
constexpr ULONG TAV_DBG_INTCTRL = 0x1000;
constexpr ULONG TAV_DBG_ENTRY = 0x2000;
constexpr ULONG TAV_DBG_DUMP = 0x4000;
constexpr ULONG TAV_DBG_CACHE = 0x8000;
constexpr ULONG TAV_DBG_CHIP = 0x10000;
constexpr ULONG TAV_DBG_CARD = 0x20000;
constexpr ULONG TAV_DBG_MS = 0x80000;
constexpr ULONG TAV_DBG_SD = 0x100000;
constexpr ULONG TAV_DBG_XD = 0x200000;
constexpr ULONG TAV_DBG_SCSI = 0x400000;
constexpr ULONG TAV_DBG_CQ = 0x1000000;

// Bit of `dbg` that switches the memory log on.
constexpr ULONG TAV_DBG_MEMLOG = 0x10000000;

// Both masks at load; the memory-log bit is clear, so the log is off until the registry sets it.
constexpr ULONG TAV_DBG_DEFAULT_MASK = 0x005F01FF;

// Driver-wide masks, read without a lock; the parameter loader sets them from the registry.
extern ULONG dbg;
extern ULONG dbgmem;

// TRUE when a message of `level` would be written.
inline bool tav_trace_enabled(ULONG level)
{
    return (dbg & TAV_DBG_MEMLOG) != 0 && (level & dbgmem) != 0;
}

// Writes one message to the memory log when the masks select `level`.
void tav_trace(ULONG level, PCSTR format, ...);

// Same arguments; the message is discarded.
void tav_trace_silent(ULONG level, PCSTR format, ...);

// Bounded formatter: at most size - 1 bytes of text, always NUL-terminated.
// STATUS_INVALID_PARAMETER for size 0 or above 0x7FFFFFFF (a NUL is still written when
// size is not 0), STATUS_BUFFER_OVERFLOW when the text was cut, STATUS_SUCCESS otherwise.
NTSTATUS tav_trace_vprintf(PCHAR buffer, SIZE_T size, PCSTR format, va_list args);

// Narrow copy of a wide string for a "%s" argument: characters above 0xFF become '?'.
// The copy lives in one shared buffer and is valid until the next conversion; without a
// memory log the result is an empty text.
PCSTR tav_trace_wstr(PCWSTR text);

// Milliseconds since the driver was loaded, and the current thread's identifier: the
// arguments of the message prefix.
LONGLONG tav_trace_time_ms();
LONG tav_trace_thread_id();

// Every message starts with "<ms since load> (<thread id>) <function> : ". The masks are
// tested first, so an unselected message costs two tests and formats nothing.
#define TAV_TRACE(level, format, ...)                                                                           \
    do {                                                                                                        \
        if (tav_trace_enabled(level)) {                                                                         \
            tav_trace((level), "%I64d (%d) %s : " format, tav_trace_time_ms(), tav_trace_thread_id(), __func__, \
                      ##__VA_ARGS__);                                                                           \
        }                                                                                                       \
    } while (0)

// Entry and exit lines of the registry and drive-icon routines, which run often and are
// kept out of the log: formatted for tav_trace_silent, with the short "<function> : "
// prefix and no time stamp, and discarded.
#define TAV_TRACE_ENTRY_SILENT(name) tav_trace_silent(TAV_DBG_ENTRY, "%s : -> %s\n", (name), (name))
#define TAV_TRACE_EXIT_SILENT(name, ret) \
    tav_trace_silent(TAV_DBG_ENTRY, "%s : <- %s, ret = 0x%x\n", (name), (name), static_cast<unsigned>(ret))
