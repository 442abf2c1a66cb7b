// Diagnostics of the driver: a driver-wide ring of the last formatted trace
// messages and, per function device, a ring of the last failure locations.
// Both are preallocated: writing to them allocates nothing and never waits at
// DISPATCH_LEVEL.
#pragma once

#include <nt/kernel.h>

constexpr ULONG TRACE_SLOT_COUNT = 1024;
constexpr ULONG TRACE_SLOT_SIZE = 256;

// Position, count and slot table in this order: the function device keeps the
// address of the position word for its extension dump.
struct trace_ring {
    ULONG position;               // slot the next message fills, 0 to 1023
    ULONG count;                  // messages written since load
    PCHAR slot[TRACE_SLOT_COUNT]; // 256-byte buffers; null where allocation failed
};

extern trace_ring TraceRing;
extern KMUTEX TraceMutex;    // serialises writers below DISPATCH_LEVEL
extern UCHAR TraceEnable;    // nothing is traced while it is 0

constexpr ULONG ERR_RING_ENTRIES = 64;
constexpr ULONG ERR_FILE_NAME_SIZE = 15;

// One failure location. Fixed layout: it is copied out as it stands.
struct err_ring_entry {
    CHAR file[ERR_FILE_NAME_SIZE]; // source file without its directory, at most 14 characters
    UCHAR reserved0;
    ULONG line;
    UCHAR valid;                   // 0 while the entry is being written
    UCHAR reserved1[3];
    ULONG sequence;                // records written before this one
    ULONG since_load_high;         // now - load time, 100-ns units, high word first
    ULONG since_load_low;
    ULONG since_prev_high;         // now - time of the previous record
    ULONG since_prev_low;
};
static_assert(sizeof(err_ring_entry) == 44, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, reserved0) == 15, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, line) == 16, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, valid) == 20, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, sequence) == 24, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, since_load_high) == 28, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, since_load_low) == 32, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, since_prev_high) == 36, "err_ring_entry layout");
static_assert(offsetof(err_ring_entry, since_prev_low) == 40, "err_ring_entry layout");

// The error ring of one function device, in this order.
struct err_ring {
    LARGE_INTEGER load_time;  // system time when the device was added
    LARGE_INTEGER last_time;  // time of the last record
    LARGE_INTEGER now;        // time of the record being written
    ULONG index;              // entry the next record fills, 0 to 63
    ULONG total;              // records written since creation
    err_ring_entry entry[ERR_RING_ENTRIES];
};
static_assert(offsetof(err_ring, last_time) == 8, "err_ring layout");
static_assert(offsetof(err_ring, now) == 16, "err_ring layout");
static_assert(offsetof(err_ring, index) == 24, "err_ring layout");
static_assert(offsetof(err_ring, total) == 28, "err_ring layout");
static_assert(offsetof(err_ring, entry) == 32, "err_ring layout");
static_assert(sizeof(err_ring::entry) == 2816, "err_ring layout");

// Allocates the slot buffers (stopping at the first failure) and clears the ring.
void trace_ring_init();
// Frees every slot buffer, clears its slot and turns tracing off.
void trace_ring_free();

// Formats one message into the trace ring, prefixed with the source file's name
// and the line. Above DISPATCH_LEVEL it writes nothing; at DISPATCH_LEVEL a
// message with a wide-string or wide-character argument keeps only its prefix.
void dbg_trace(PCSTR file, ULONG line, PCSTR format, ...);

struct fdo_pdx;
// Starts the error ring of a new function device: load time and last time = now.
void err_ring_init(err_ring* ring);
// Records one failure location in the function device's error ring.
void dbg_err_record(fdo_pdx* pdx, PCSTR file, ULONG line);

// The part of a source path after its last directory separator.
PCSTR trace_file_name(PCSTR path);

#define TRACE(...) dbg_trace(__FILE__, __LINE__, __VA_ARGS__)
#define ERR_RECORD(pdx) dbg_err_record((pdx), __FILE__, __LINE__)
