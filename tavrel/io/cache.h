// The read/write cache of UHS-II SD cards: full-size sequential READs are served from two
// sets of DMA buffers (PING and PONG) that are read ahead of the host, and full-size
// sequential WRITEs are gathered into a set that is written back as one transfer. The
// internal-device-control thread routes and serves the requests, the cache thread runs
// the set transfers in IoQueue order, the io thread hands them their turn and runs the
// clean-up when caching stops.
#pragma once

#include <nt/kernel.h>

#include "cache_fields.h"

struct fdx;

// One set transfer (non-paged pool, tag "TDMA", freed by the cache thread).
struct tav_cache_req {
    ULONGLONG lba;
    ULONG sec;
    UCHAR cmd[TAV_CACHE_CDB_LEN];
    ULONG index;
    PVOID* buffers;
    UCHAR direction; // 1 read-ahead (data from the card), 0 write-back
    LIST_ENTRY list_entry;
};
static_assert(sizeof(PVOID) == 4 || sizeof(tav_cache_req) == 64, "a set transfer record is 64 bytes");
static_assert(offsetof(tav_cache_req, sec) == 8 && offsetof(tav_cache_req, cmd) == 12 &&
                  offsetof(tav_cache_req, index) == 28,
              "tav_cache_req layout");

// Longest wait for a set transfer or a clean-up (virtual ms). A stop or a power-down never
// waits for ever on a turn that cannot come.
constexpr ULONG TAV_CACHE_WAIT_MS = 30000;

// Written data held in a set go to the card after this long without a new request (ms).
constexpr ULONG TAV_CACHE_IDLE_FLUSH_MS = 1000;

constexpr UCHAR TAV_CACHE_DIR_WRITE_BACK = 0;
constexpr UCHAR TAV_CACHE_DIR_READ_AHEAD = 1;

// A READ(6)/READ(10)/vendor read (WRITE(6)/WRITE(10)/vendor write) of exactly
// `max_length` bytes. LBA and count of a CDB: passthru_cdb.h.
BOOLEAN tav_cdb_is_max_len_read(const UCHAR* cdb, ULONG max_length);
BOOLEAN tav_cdb_is_max_len_write(const UCHAR* cdb, ULONG max_length);

// Start-up and clean-up state (AddDevice, bus start-up and clean-up).
void tav_cache_init(fdx* fdx);
NTSTATUS tav_cache_alloc_irps(fdx* fdx);
void tav_cache_free_irps(fdx* fdx);
BOOLEAN tav_cache_is_cache_irp(const fdx* fdx, PIRP irp);
// Forgets every set and the run detection (no cache mode); the sets must be idle.
void tav_cache_reset(fdx* fdx);

// The cache thread and its start and stop (Part of the worker threads).
BOOLEAN tav_cache_rw_needed(fdx* fdx);
NTSTATUS tav_start_cache_rw_thread(fdx* fdx);
void tav_stop_cache_rw_thread(fdx* fdx);
VOID NTAPI tav_cache_rw_thread(PVOID context);
NTSTATUS tav_process_cache_rw_req(fdx* fdx, tav_cache_req* req);

// The sets.
ULONG tav_cache_get_cur_index(fdx* fdx);
PVOID tav_cache_get_cur_buffer(fdx* fdx);
NTSTATUS tav_cache_read_tdma_transfer(fdx* fdx, const UCHAR* cdb, ULONG sectors);
NTSTATUS tav_cache_write_tdma_transfer(fdx* fdx, ULONGLONG lba, ULONG sectors);
ULONG tav_clean_rw_tdma_transfer(fdx* fdx);
// Takes a free set (PING first) for a new transfer, waiting (bounded) for one when both are
// taken; TAV_CACHE_NO_SET when none came free.
ULONG tav_cache_take_free_set(fdx* fdx);
ULONG tav_cache_cleanup(fdx* fdx);
// The io thread took a cacheIrp from IoQueue: the cache thread's transfer may run now.
void tav_cache_give_turn(fdx* fdx);
// A cacheIrp left in IoQueue when the io thread stops: its turn never comes.
void tav_cache_drop_turn(fdx* fdx);

// Sectors of one buffer (S) and of one set (L).
ULONG tav_cache_buffer_sectors(const fdx* fdx);
ULONG tav_cache_set_sectors(const fdx* fdx);

// The card the cache serves (the ready SD card in UHS-II mode), or NULL.
card* tav_cache_card(fdx* fdx);
// The sets belong to `c` (same record, same identity) and the LUN of `lun`.
BOOLEAN tav_cache_owned_by(fdx* fdx, card* c);
void tav_cache_claim(fdx* fdx, card* c);
// A write-back of completed data was lost: the next request for the LUN hears of it.
void tav_cache_note_write_back_failure(fdx* fdx, const char* why);

// Routing, run detection and serving (internal-device-control thread).
BOOLEAN tav_query_rw_cache(fdx* fdx, PSCSI_REQUEST_BLOCK srb);
BOOLEAN tav_request_can_bypass(fdx* fdx, PSCSI_REQUEST_BLOCK srb);
BOOLEAN tav_scsi_check_cache_read_enable(fdx* fdx, const UCHAR* cdb);
BOOLEAN tav_scsi_check_cache_write_enable(fdx* fdx, const UCHAR* cdb);
// Serves one accepted SRB request and completes it; FALSE when the cache cannot serve it
// (its set's read-ahead failed, the card changed), the request untouched.
BOOLEAN tav_rw_cache_deal(fdx* fdx, PIRP irp);
NTSTATUS tav_rw_cache_deal_read(fdx* fdx, PSCSI_REQUEST_BLOCK srb, PVOID buffer, PULONG bytes);
NTSTATUS tav_rw_cache_deal_write(fdx* fdx, PSCSI_REQUEST_BLOCK srb, PVOID buffer, PULONG bytes);
// What the status of a path that could not serve the request is.
constexpr NTSTATUS TAV_CACHE_NOT_SERVED = STATUS_RETRY;

// A child went: a request of it waiting for a set gives up (not served).
void tav_cache_wake_waiters(fdx* fdx);

// The cache's part of routing one SRB request: TRUE when the cache completed it (served
// it, answered a flush, or reported a deferred write-back error).
BOOLEAN tav_cache_route(fdx* fdx, PIRP irp);

// Writes back what the cache holds and forgets every set, waiting for it (PASSIVE_LEVEL;
// the io and cache threads run). Called before a stop, a removal, a D0 exit, at shutdown,
// for a flush request and after an idle period.
void tav_cache_flush(fdx* fdx);
// Before a request that reaches the card beside the cache (pass-through, SFFDISK, the
// function device's read and write): what the sets hold is written back and forgotten, so
// that the request sees the card as the LUN's callers left it and no set outlives a change
// it makes. Only at PASSIVE_LEVEL, from a dispatch routine (never from the worker threads).
void tav_cache_flush_for_side_io(fdx* fdx);
// Write data completed to the host is held in a set.
BOOLEAN tav_cache_holds_writes(const fdx* fdx);
// A run is being cached (its last request was taken by the cache), and the polling is
// slowed for it; the idle flush waits for this.
BOOLEAN tav_cache_run_open(const fdx* fdx);
// The cache thread runs and the chip's write cache option is on (the write-cache property).
BOOLEAN tav_cache_write_back_on(const fdx* fdx);
