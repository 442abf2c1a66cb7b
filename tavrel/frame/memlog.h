// The memory log: a 512 KiB ring of trace text in non-paged pool, copied out to user mode
// by a private device-control code. The text is one run of NUL-free bytes: each message
// is stored without its NUL, which the next message overwrites. When a message does not
// fit behind the write position, the rest of the buffer is zeroed and writing starts over
// at the beginning.
#pragma once

#include <nt/kernel.h>

#include <cstdarg>

// Size of the log text and of the wide-string conversion buffer.
constexpr LONG MEMLOG_SIZE = 0x80000;

struct tav_memlog_header {
    LONG used;        // bytes of text; MEMLOG_SIZE from the first wrap on
    LONG size;        // MEMLOG_SIZE
    PCHAR base;       // the text, MEMLOG_SIZE bytes ("TVLG"); NULL leaves the log inert
    PCHAR write;      // where the next message goes
    LONG room;        // bytes from `write` to the end of the text
    KSPIN_LOCK lock;  // guards all of the above; the innermost lock of the driver
    PCHAR conversion; // MEMLOG_SIZE bytes for tav_trace_wstr ("CWLG")
};

// The driver's log, NULL when there is none.
extern tav_memlog_header* tav_memlog;

// Creates the log. An allocation failure leaves the log absent or inert, never fails the load.
void tav_memlog_init();

// Frees the log and clears tav_memlog.
void tav_memlog_free();

// Formats one message into the log (any IRQL up to DISPATCH_LEVEL; dropped above it).
void tav_memlog_write(PCSTR format, va_list args);

// Zeroes the bytes behind the write position and starts over at the beginning.
// Call with the log lock held.
void tav_memlog_wrap();

// Copies up to `length` bytes of the log into `buffer`, oldest text first. Without a log
// *length becomes 0; otherwise it is left as it was.
void tav_memlog_copy(PCHAR buffer, PULONG length);
