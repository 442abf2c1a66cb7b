// The ring of the last 64 failure locations kept in the chip context, and its dump.
// Recording takes no lock and no allocation, so it works at any IRQL.
#pragma once

#include <nt/kernel.h>

struct cr;

constexpr int TRACE_MSG_RING_SIZE = 64;
constexpr int TRACE_MSG_FUNC_LEN = 64;
constexpr int TRACE_MSG_FILE_LEN = 32;
constexpr int TRACE_MSG_RESERVED_LEN = 16;
// One dumped entry: big-endian line, function, file, reserved bytes.
constexpr ULONG TRACE_MSG_DUMP_ENTRY = 2 + TRACE_MSG_FUNC_LEN + TRACE_MSG_FILE_LEN + TRACE_MSG_RESERVED_LEN;
// The whole dump: a big-endian count and up to 64 entries (7300 bytes).
constexpr ULONG TRACE_MSG_DUMP_SIZE = 4 + TRACE_MSG_RING_SIZE * TRACE_MSG_DUMP_ENTRY;
static_assert(TRACE_MSG_DUMP_ENTRY == 114, "dumped entry size");
static_assert(TRACE_MSG_DUMP_SIZE == 7300, "dump size");

struct trace_msg_entry {
    USHORT line;
    CHAR function[TRACE_MSG_FUNC_LEN];
    CHAR file[TRACE_MSG_FILE_LEN];
    UCHAR reserved[TRACE_MSG_RESERVED_LEN];
    UCHAR valid;
};
static_assert(offsetof(trace_msg_entry, function) == 2, "entry layout");
static_assert(offsetof(trace_msg_entry, file) == 66, "entry layout");
static_assert(offsetof(trace_msg_entry, reserved) == 98, "entry layout");
static_assert(offsetof(trace_msg_entry, valid) == 114, "entry layout");
static_assert(sizeof(trace_msg_entry) == 116, "entry size");

struct trace_msg_ring {
    trace_msg_entry entry[TRACE_MSG_RING_SIZE];
    volatile LONG position; // next entry to write, 0..63
};

// Records one failure location: traces it at the error level and stores line, function
// name (63 characters at most) and the file's base name (31 at most).
void cr_record_failure(cr* cr, ULONG line, PCSTR function, PCSTR file);

// Records the calling function's location.
#define CR_FAIL(cr) cr_record_failure((cr), __LINE__, __func__, __FILE__)

// Writes the dump (TRACE_MSG_DUMP_SIZE bytes at most) into `out`, newest entry first;
// with `clear` the ring starts again empty. Nothing happens when out is NULL.
void trace_msg(cr* cr, UCHAR* out, int clear);
