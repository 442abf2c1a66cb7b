// The memory log: creation, writing with wrap, copy-out.
#include "memlog.h"

#include "driver_globals.h"
#include "trace.h"

tav_memlog_header* tav_memlog = NULL;

namespace {

constexpr ULONG memlog_header_tag = NT_TAG("MLOG");
constexpr ULONG memlog_text_tag = NT_TAG("TVLG");
constexpr ULONG memlog_conversion_tag = NT_TAG("CWLG");

PCHAR allocate_zeroed(ULONG tag)
{
    auto* block = static_cast<PCHAR>(ExAllocatePoolWithTag(tav_pool_type, MEMLOG_SIZE, tag));
    if (block != NULL) {
        RtlZeroMemory(block, MEMLOG_SIZE);
    }
    return block;
}

// Bytes of text before the NUL within the first `room` bytes at `text`, or -1 when none.
LONG text_length(PCSTR text, LONG room)
{
    for (LONG i = 0; i < room; ++i) {
        if (text[i] == '\0') {
            return i;
        }
    }
    return -1;
}

} // namespace

void tav_memlog_init()
{
    auto* header = static_cast<tav_memlog_header*>(
        ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_memlog_header), memlog_header_tag));
    if (header == NULL) {
        return;
    }
    RtlZeroMemory(header, sizeof(*header));
    header->used = 0;
    header->size = MEMLOG_SIZE;
    header->base = allocate_zeroed(memlog_text_tag);
    header->write = header->base;
    header->room = MEMLOG_SIZE;
    KeInitializeSpinLock(&header->lock);
    header->conversion = allocate_zeroed(memlog_conversion_tag);
    tav_memlog = header;
}

void tav_memlog_free()
{
    tav_memlog_header* header = tav_memlog;
    if (header == NULL) {
        return;
    }
    tav_memlog = NULL;
    if (header->base != NULL) {
        ExFreePoolWithTag(header->base, memlog_text_tag);
    }
    if (header->conversion != NULL) {
        ExFreePoolWithTag(header->conversion, memlog_conversion_tag);
    }
    ExFreePoolWithTag(header, memlog_header_tag);
}

void tav_memlog_wrap()
{
    tav_memlog_header* header = tav_memlog;
    if (header == NULL) {
        return;
    }
    RtlZeroMemory(header->write, header->room);
    header->used = MEMLOG_SIZE;
    header->write = header->base;
    header->room = MEMLOG_SIZE;
}

void tav_memlog_write(PCSTR format, va_list args)
{
    tav_memlog_header* header = tav_memlog;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL || header == NULL || header->base == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&header->lock, &irql);

    // A message that does not fit behind the write position wraps the log and is written again
    // at the beginning; a message longer than the whole log is then cut.
    va_list again;
    va_copy(again, args);
    if (!NT_SUCCESS(tav_trace_vprintf(header->write, header->room, format, args))) {
        tav_memlog_wrap();
        tav_trace_vprintf(header->write, header->room, format, again);
    }
    va_end(again);

    LONG count = text_length(header->write, header->room);
    if (count > 0) {
        header->write += count;
        header->used = header->used + count < MEMLOG_SIZE ? header->used + count : MEMLOG_SIZE;
        header->room -= count;
    }

    KeReleaseSpinLock(&header->lock, irql);
}

void tav_memlog_copy(PCHAR buffer, PULONG length)
{
    tav_memlog_header* header = tav_memlog;
    if (header == NULL) {
        *length = 0;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&header->lock, &irql);
    if (header->base != NULL) {
        const ULONG wanted = *length;
        const bool wrapped = header->used == MEMLOG_SIZE && header->write != header->base;
        if (!wrapped) {
            const ULONG count = wanted < static_cast<ULONG>(header->used) ? wanted : header->used;
            RtlCopyMemory(buffer, header->base, count);
        } else {
            // Oldest text first: from the write position to the end (ending in the zeroed tail
            // of the last wrap), then the newest text from the beginning.
            const ULONG older = wanted < static_cast<ULONG>(header->room) ? wanted : header->room;
            RtlCopyMemory(buffer, header->write, older);
            const ULONG newest = static_cast<ULONG>(header->write - header->base);
            const ULONG rest = wanted - older < newest ? wanted - older : newest;
            RtlCopyMemory(buffer + older, header->base, rest);
        }
    }
    KeReleaseSpinLock(&header->lock, irql);
}
