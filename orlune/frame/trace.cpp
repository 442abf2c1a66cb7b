#include "trace.h"

#include <cstdarg>

#include "general.h"

trace_ring TraceRing;
KMUTEX TraceMutex;
UCHAR TraceEnable;

// Writers claim a slot under this lock, then fill it outside: the lock keeps
// the position within the ring and gives each writer a slot of its own, at
// DISPATCH_LEVEL as well as below it, where the trace mutex also serialises them.
static KSPIN_LOCK TraceClaimLock;

PCSTR trace_file_name(PCSTR path)
{
    PCSTR name = path;
    for (PCSTR p = path; *p; ++p) {
        if (*p == '\\' || *p == '/')
            name = p + 1;
    }
    return name;
}

void trace_ring_init()
{
    KeInitializeMutex(&TraceMutex, 0);
    KeInitializeSpinLock(&TraceClaimLock);
    TraceEnable = 0;
    TraceRing.position = 0;
    TraceRing.count = 0;
    for (ULONG i = 0; i < TRACE_SLOT_COUNT; ++i)
        TraceRing.slot[i] = nullptr;
    for (ULONG i = 0; i < TRACE_SLOT_COUNT; ++i) {
        PCHAR buffer = static_cast<PCHAR>(alloc_pool(TRACE_SLOT_SIZE, POOL_TAG_TRACE));
        if (!buffer)
            break;
        buffer[0] = 0;
        TraceRing.slot[i] = buffer;
    }
}

void trace_ring_free()
{
    for (ULONG i = 0; i < TRACE_SLOT_COUNT; ++i) {
        if (TraceRing.slot[i]) {
            ExFreePoolWithTag(TraceRing.slot[i], POOL_TAG_TRACE);
            TraceRing.slot[i] = nullptr;
        }
    }
    TraceEnable = 0; // the ring and its mutex go with the driver: nothing traces from here on
}

// Whether the format converts a wide string or character (%ws, %wZ, %S, %ls,
// %wc, %C, %lc): the conversion needs pageable tables, so it must not run at
// DISPATCH_LEVEL.
static bool format_has_wide_argument(PCSTR format)
{
    for (PCSTR p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '*' ||
                      *p == '.' || (*p >= '1' && *p <= '9')))
            ++p;
        if (*p == 'S' || *p == 'C')
            return true;
        if ((*p == 'w' || *p == 'l') && (p[1] == 's' || p[1] == 'c' || p[1] == 'Z'))
            return true;
        if (!*p)
            break;
    }
    return false;
}

// Takes the slot the next message fills and marks the slot after it empty, so
// that the slot after the newest message always reads as empty. A null slot
// (its allocation failed at load) is not taken: the position stays there.
static PCHAR claim_trace_slot()
{
    KIRQL irql;
    KeAcquireSpinLock(&TraceClaimLock, &irql);
    PCHAR buffer = TraceRing.slot[TraceRing.position];
    if (buffer) {
        ULONG next = (TraceRing.position + 1) % TRACE_SLOT_COUNT;
        TraceRing.position = next;
        TraceRing.count += 1;
        if (TraceRing.slot[next])
            TraceRing.slot[next][0] = 0;
    }
    KeReleaseSpinLock(&TraceClaimLock, irql);
    return buffer;
}

void dbg_trace(PCSTR file, ULONG line, PCSTR format, ...)
{
    PCSTR name = trace_file_name(file);
    if (!TraceEnable)
        return;
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        return;
    bool locked = irql < DISPATCH_LEVEL;
    if (locked)
        KeWaitForSingleObject(&TraceMutex, Executive, KernelMode, FALSE, nullptr);

    PCHAR buffer = claim_trace_slot();
    if (!buffer) {
        DbgPrint("dump_log2pdx, pstr == NULL, XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n");
    } else {
        RtlZeroMemory(buffer, TRACE_SLOT_SIZE);
        size_t prefix = 0;
        if (!NT_SUCCESS(RtlStringCbPrintfA(buffer, TRACE_SLOT_SIZE, "%9s (%5d): ", name, static_cast<int>(line))) ||
            !NT_SUCCESS(RtlStringCchLengthA(buffer, TRACE_SLOT_SIZE, &prefix))) {
            prefix = 0;
            buffer[0] = 0;
        }
        if (locked || !format_has_wide_argument(format)) {
            va_list args;
            va_start(args, format);
            RtlStringCbVPrintfA(buffer + prefix, TRACE_SLOT_SIZE - prefix, format, args);
            va_end(args);
        }
        buffer[TRACE_SLOT_SIZE - 1] = 0;
    }

    if (locked)
        KeReleaseMutex(&TraceMutex, FALSE);
}

// Replaces the time as one 64-bit unit, also on 32-bit processors, and returns the old one.
static LONGLONG exchange_time(LARGE_INTEGER* time, LONGLONG value)
{
    LONGLONG old = time->QuadPart;
    for (;;) {
        LONGLONG seen = InterlockedCompareExchange64(&time->QuadPart, value, old);
        if (seen == old)
            return old;
        old = seen;
    }
}

void err_ring_init(err_ring* ring)
{
    KeQuerySystemTime(&ring->load_time);
    ring->last_time = ring->load_time;
}

// Writers on several processors (threads, DPCs, the interrupt service routine)
// may record at once: each takes its own entry with a locked increment of the
// total, and the write index follows the total, so both stay in range.
void dbg_err_record(fdo_pdx* pdx, PCSTR file, ULONG line)
{
    err_ring* ring = &pdx->ErrRing;
    PCSTR name = trace_file_name(file);
    ULONG sequence = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<LONG*>(&ring->total))) - 1;
    err_ring_entry* e = &ring->entry[sequence % ERR_RING_ENTRIES];

    e->valid = 0;
    e->line = line;
    ULONG i = 0;
    for (; i < ERR_FILE_NAME_SIZE - 1 && name[i]; ++i)
        e->file[i] = name[i];
    for (; i < ERR_FILE_NAME_SIZE; ++i)
        e->file[i] = 0;

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ring->now = now;
    LONGLONG previous = exchange_time(&ring->last_time, now.QuadPart);
    ULONGLONG since_load = static_cast<ULONGLONG>(now.QuadPart - ring->load_time.QuadPart);
    ULONGLONG since_prev = static_cast<ULONGLONG>(now.QuadPart - previous);
    e->since_load_high = static_cast<ULONG>(since_load >> 32);
    e->since_load_low = static_cast<ULONG>(since_load);
    e->since_prev_high = static_cast<ULONG>(since_prev >> 32);
    e->since_prev_low = static_cast<ULONG>(since_prev);
    e->sequence = sequence;
    e->valid = 1;
    InterlockedExchange(reinterpret_cast<LONG*>(&ring->index), static_cast<LONG>((sequence + 1) % ERR_RING_ENTRIES));
}
