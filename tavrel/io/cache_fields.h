// The read/write cache's part of the function device's extension (`fdx::Cache`): the two
// sets (PING and PONG) with their state, the host-side cursor, the detection of full-size
// sequential runs, the queue of set transfers and the cache thread.
#pragma once

#include <nt/kernel.h>

struct card;

constexpr ULONG CACHE_RW_BUFFER_PING = 0;
constexpr ULONG CACHE_RW_BUFFER_PONG = 1;
constexpr ULONG TAV_CACHE_SETS = 2;
constexpr ULONG TAV_CACHE_NO_SET = 0xFF;

// Cache modes of a request (preCacheMode, curCacheMode).
constexpr ULONG TAV_CACHE_MODE_READ = 0;
constexpr ULONG TAV_CACHE_MODE_WRITE = 1;
constexpr ULONG TAV_CACHE_MODE_NONE = 0xFF;

// Bytes of a CDB as the cache keeps it.
constexpr ULONG TAV_CACHE_CDB_LEN = 16;

struct tav_cache_fields {
    // The sets: first LBA and sectors of each set's data, the CDB of the first write
    // collected in it, bit per set: taken, transfer finished, transfer failed.
    ULONGLONG cacheLba[TAV_CACHE_SETS];
    ULONG cacheSec[TAV_CACHE_SETS];
    UCHAR cacheCdb[TAV_CACHE_SETS][TAV_CACHE_CDB_LEN];
    volatile LONG cacheBufferFlag;
    volatile LONG cacheFinishFlag;
    volatile LONG cacheFailFlag;
    KEVENT CacheRWFinishEvt[TAV_CACHE_SETS];
    // The child of the request being served, and the event its removal sets: a request
    // waiting for a set stops waiting once its child is gone.
    PDEVICE_OBJECT ServedChild;
    KEVENT ServedChildGone;
    // Private requests put into IoQueue to give a set transfer its turn; never completed.
    PIRP cacheIrp[TAV_CACHE_SETS];

    // The host-side cursor and the cache modes of the last two requests.
    ULONGLONG curLba;
    ULONG curSec;
    ULONG curEntry;
    ULONG preCacheMode;
    ULONG curCacheMode;

    // Detection of full-size sequential runs.
    ULONGLONG PreLba;
    ULONG PreSec;
    ULONG CacheMatchCount;

    // Set transfers waiting for the cache thread, in order.
    LIST_ENTRY CacheRequestList;
    KSPIN_LOCK CacheRequestLock;
    KSEMAPHORE CacheRWSem;
    volatile LONG CacheIrpPending;
    HANDLE CacheRWThread;
    volatile UCHAR CacheRWStop;

    // The set in transfer.
    PVOID* TdmaBufferSet;
    PHYSICAL_ADDRESS* TdmaPhyAddrSet;
    ULONG CurCacheIndex;

    // Caching has stopped: the io thread runs the clean-up (first writing back a collected
    // write set) before the next request.
    volatile UCHAR CacheCleanupPending;
    KEVENT CacheCleanupDone; // notification: set while no clean-up is pending
    UCHAR cacheWriteCleanup;
    ULONGLONG cacheWriteCleanupLba;
    ULONG cacheWriteCleanupSec;

    // What the sets belong to: the LUN, the card record and the card's identity (CID and
    // the insertion it came with) at the moment caching started. A set is never served or
    // written for another card, nor for the same card after it has left the slot.
    UCHAR CacheLun;
    card* CacheCard;
    UCHAR CacheCardId[16];
    ULONG CacheCardEpoch; // the card's release_count: a removal and reinsertion is another card

    // Bit per LUN: a write-back of data already completed to the caller failed; the next
    // request for that LUN (or a flush) reports it as a deferred medium error.
    volatile LONG WriteBackFailedLuns;

    // Interrupt time (100 ns) of the last child request that was not a TEST UNIT READY: the
    // idle write-back counts from it, so the disk's media polls do not hold written data
    // back for ever.
    LONGLONG LastRequestTime;

    // Held by whoever moves the cursor: the internal-device-control thread while it routes
    // and serves one request, and a flush from the PnP, power and shutdown paths.
    KMUTEX CacheMutex;
};
