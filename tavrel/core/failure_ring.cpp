// The failure-location ring: recording and the big-endian dump.
#include "failure_ring.h"

#include "cr.h"
#include "frame/trace.h"

namespace {

// Keeps the latest failure locations of a chip context in a fixed ring and dumps them newest
// first. cr_record_failure cuts the path to its file name, traces the failure, then claims and
// fills a slot; trace_msg serialises the slots and can empty the ring. Both rely on ring.position,
// the next slot to write.
PCSTR base_name(PCSTR path)
{
    PCSTR base = path;
    for (PCSTR p = path; *p != '\0'; p++)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    return base;
}

// Cuts to room - 1 characters and zero-fills the rest, so no tail of a longer, older text remains
// in a reused slot.
void copy_text(CHAR* to, ULONG room, PCSTR from)
{
    ULONG i = 0;
    for (; i + 1 < room && from[i] != '\0'; i++)
        to[i] = from[i];
    for (; i < room; i++)
        to[i] = '\0';
}

} // namespace

void cr_record_failure(cr* cr, ULONG line, PCSTR function, PCSTR file)
{
    PCSTR base = base_name(file);
    tav_trace(TAV_DBG_ERROR, "%I64d (%d) %s : [%s][%s]:[%d]\n", tav_trace_time_ms(), tav_trace_thread_id(), function,
              base, function, line);
    if (cr == nullptr)
        return;
    trace_msg_ring& ring = cr->trace_ring;
    // Claim a slot atomically so records from the interrupt path and threads never
    // share one and the position stays within the ring.
    LONG pos, next;
    do {
        pos = ring.position;
        next = (pos + 1) % TRACE_MSG_RING_SIZE;
    } while (InterlockedCompareExchange(&ring.position, next, pos) != pos);
    trace_msg_entry& e = ring.entry[pos];
    e.line = USHORT(line);
    copy_text(e.function, TRACE_MSG_FUNC_LEN, function);
    copy_text(e.file, TRACE_MSG_FILE_LEN, base);
    e.valid = 1;
}

// No length is passed, so the caller's buffer must hold 4 bytes plus TRACE_MSG_DUMP_ENTRY for each
// slot of a full ring.
void trace_msg(cr* cr, UCHAR* out, int clear)
{
    if (out == nullptr)
        return;
    trace_msg_ring& ring = cr->trace_ring;
    const LONG pos = ring.position;
    // A valid entry at the next write slot means the ring has wrapped and is full; otherwise slots
    // 0 to pos - 1 are filled.
    const ULONG count = ring.entry[pos].valid ? TRACE_MSG_RING_SIZE : ULONG(pos);
    out[0] = UCHAR(count >> 24);
    out[1] = UCHAR(count >> 16);
    out[2] = UCHAR(count >> 8);
    out[3] = UCHAR(count);
    TAV_TRACE(TAV_DBG_CHIP, "Trace message count is %d\n", count);
    UCHAR* at = out + 4;
    for (ULONG i = 1; i <= count; i++) {
        // Adding the ring size keeps the index from going negative: with pos 0 in a full ring, i =
        // 1 reads the last slot.
        const trace_msg_entry& e = ring.entry[(pos - LONG(i) + TRACE_MSG_RING_SIZE) % TRACE_MSG_RING_SIZE];
        at[0] = UCHAR(e.line >> 8);
        at[1] = UCHAR(e.line);
        RtlCopyMemory(at + 2, e.function, TRACE_MSG_FUNC_LEN);
        RtlCopyMemory(at + 2 + TRACE_MSG_FUNC_LEN, e.file, TRACE_MSG_FILE_LEN);
        RtlCopyMemory(at + 2 + TRACE_MSG_FUNC_LEN + TRACE_MSG_FILE_LEN, e.reserved, TRACE_MSG_RESERVED_LEN);
        at += TRACE_MSG_DUMP_ENTRY;
    }
    if (clear) {
        ring.position = 0;
        for (trace_msg_entry& e : ring.entry)
            e.valid = 0;
    }
}
