// The two cache sets: their state, the queueing of a set transfer behind the requests
// already in IoQueue, and forgetting the sets when caching stops.
#include "cache.h"
#include "passthru_cdb.h"

#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cm.h"
#include "core/cr.h"
#include "frame/device_ext.h"
#include "frame/driver_globals.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

// Keeps two buffer sets that take turns, so that one can be served or filled while the other is
// transferred. A set is claimed through cacheBufferFlag, tied to a start address in cacheLba, and
// its transfer goes first into CacheRequestList and then, as a placeholder IRP, into IoQueue. The
// finish path sets the set's bit in cacheFinishFlag and signals its event, which the bounded waits
// here look for. The current set is not stored anywhere: it is found by comparing curLba with
// cacheLba, so these fields must change together. Stopping waits for taken sets before the shared
// state is cleared.
constexpr ULONG cache_req_tag = NT_TAG("TDMA");
constexpr ULONG SECTOR = 512;
const char* const SET_NAME[TAV_CACHE_SETS] = {"PING", "PONG"};

// Returns a zeroed request, or null when the pool is exhausted. The cache thread frees requests
// with its own copy of the tag, so both constants must stay equal.
tav_cache_req* new_req()
{
    auto* req = static_cast<tav_cache_req*>(ExAllocatePoolWithTag(tav_pool_type, sizeof(tav_cache_req), cache_req_tag));
    if (req != nullptr)
        RtlZeroMemory(req, sizeof(*req));
    return req;
}

// Adds at the tail while the cache thread removes from the head, so transfers run in the order
// they were queued. The spin lock is needed because the two ends are used by different threads.
void append_req(tav_cache_fields& c, tav_cache_req* req)
{
    KIRQL irql;
    KeAcquireSpinLock(&c.CacheRequestLock, &irql);
    InsertTailList(&c.CacheRequestList, &req->list_entry);
    KeReleaseSpinLock(&c.CacheRequestLock, irql);
}

// The set transfer's turn: a cacheIrp behind the requests already in IoQueue.
void queue_turn(fdx* fdx, ULONG index)
{
    // There is one IRP per set and it can be linked into the queue only once, so a set must not be
    // queued again while its IRP is still there.
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "Insert cacheIrp[%d] %p to IoQueue\n", index, c.cacheIrp[index]);
    // Both counts go up before the insert, because the io thread may take the IRP as soon as it is
    // in the queue.
    tav_incr_io_count(fdx);
    InterlockedIncrement(&c.CacheIrpPending);
    IoCsqInsertIrp(&fdx->IoQueue, c.cacheIrp[index], nullptr);
    KeReleaseSemaphore(&fdx->IoQueueSem, IO_NO_INCREMENT, 1, FALSE);
}

} // namespace

// Claims the lowest-numbered free set, or returns TAV_CACHE_NO_SET. The caller must then store the
// set's cacheLba, since the lookup matches any taken set by that address and the old value is
// still there.
ULONG tav_cache_take_free_set(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    // With two sets the mask is (1 << 2) - 1 = 3, so this waits only when both bits are set.
    if (c.cacheBufferFlag == (1 << TAV_CACHE_SETS) - 1) {
        TAV_TRACE(TAV_DBG_ERROR, "Both buffers are busy \n");
        PVOID events[TAV_CACHE_SETS] = {&c.CacheRWFinishEvt[0], &c.CacheRWFinishEvt[1]};
        KWAIT_BLOCK blocks[TAV_CACHE_SETS];
        LARGE_INTEGER timeout;
        // A negative timeout is relative and counted in 100 ns units, so each millisecond is 10000
        // of them.
        timeout.QuadPart = -LONGLONG(TAV_CACHE_WAIT_MS) * 10000;
        // The result is only traced: a wake-up does not prove that a set is free, because a
        // finished read-ahead keeps its set taken. The scan below decides from the flags.
        const NTSTATUS got =
            KeWaitForMultipleObjects(TAV_CACHE_SETS, events, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks);
        TAV_TRACE(TAV_DBG_CACHE, "Got Event %#x \n", got);
    }
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        if (tav_test_bit(i, &c.cacheBufferFlag))
            continue;
        TAV_TRACE(TAV_DBG_CACHE, "%s Buffer now is empty \n", SET_NAME[i]);
        tav_set_bit(i, &c.cacheBufferFlag);
        // Traces of the set's previous use are removed, otherwise a later wait would take the old
        // completion for the new one.
        tav_clear_bit(i, &c.cacheFinishFlag);
        tav_clear_bit(i, &c.cacheFailFlag);
        KeClearEvent(&c.CacheRWFinishEvt[i]);
        return i;
    }
    TAV_TRACE(TAV_DBG_ERROR, "ERROR : Cannot find any empty buffer \n");
    return TAV_CACHE_NO_SET;
}

namespace {

// Waits until a set's transfer has finished. Bounded, so that a stop never hangs on a
// turn that cannot come; FALSE when it did not finish.
bool wait_set(fdx* fdx, ULONG i)
{
    tav_cache_fields& c = fdx->Cache;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(TAV_CACHE_WAIT_MS) * 10000;
    // The bit decides, not the event: the event resets itself after one wake-up and may be left
    // over or already consumed. The time limit applies to each wait.
    while (!tav_test_bit(i, &c.cacheFinishFlag)) {
        if (KeWaitForSingleObject(&c.CacheRWFinishEvt[i], Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            TAV_TRACE(TAV_DBG_ERROR, "%s transfer never finished\n", SET_NAME[i]);
            return false;
        }
    }
    return true;
}

// Clears positions and addresses but leaves the three flag words alone; the callers handle those.
void forget_sets(tav_cache_fields& c)
{
    c.curSec = 0;
    c.curLba = 0;
    c.curEntry = 0;
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        c.cacheLba[i] = 0;
        c.cacheSec[i] = 0;
        KeClearEvent(&c.CacheRWFinishEvt[i]);
    }
}

} // namespace

void tav_cache_init(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    InitializeListHead(&c.CacheRequestList);
    KeInitializeSpinLock(&c.CacheRequestLock);
    // Starts at zero, so the cache thread has no turn until one is released to it.
    KeInitializeSemaphore(&c.CacheRWSem, 0, 0x7FFFFFFF);
    KeInitializeMutex(&c.CacheMutex, 0);
    // Starts signalled and stays so until it is cleared, so a wait made before any clean-up passes
    // at once.
    KeInitializeEvent(&c.CacheCleanupDone, NotificationEvent, TRUE);
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++)
        KeInitializeEvent(&c.CacheRWFinishEvt[i], SynchronizationEvent, FALSE);
    KeInitializeEvent(&c.ServedChildGone, SynchronizationEvent, FALSE);
    c.preCacheMode = c.curCacheMode = TAV_CACHE_MODE_NONE;
}

// The cacheIrps carry one stack location of their own, set as the current one, so that
// the queue's insert routine and the io thread read a valid location (a neutral major
// function that no request path handles); they are never completed, only freed.
NTSTATUS tav_cache_alloc_irps(fdx* fdx)
{
    // One location more than the lower driver needs, or a single one when there is no lower
    // driver.
    const CCHAR stack = CCHAR(fdx->NextLowerDriver != nullptr ? fdx->NextLowerDriver->StackSize + 1 : 1);
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        // IRPs that exist are kept, so a repeated call fills only the empty slots.
        if (fdx->Cache.cacheIrp[i] != nullptr)
            continue;
        PIRP irp = IoAllocateIrp(stack, FALSE);
        if (irp == nullptr) {
            tav_cache_free_irps(fdx);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // A new IRP has its current location just past the end of its stack; this step moves it
        // onto a real one before it is read below.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
        RtlZeroMemory(s, sizeof(*s));
        s->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        s->DeviceObject = fdx->Self;
        fdx->Cache.cacheIrp[i] = irp;
    }
    return STATUS_SUCCESS;
}

// Clearing the slots makes a repeated call harmless. The IRPs must be out of IoQueue by then.
void tav_cache_free_irps(fdx* fdx)
{
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        if (fdx->Cache.cacheIrp[i] != nullptr)
            IoFreeIrp(fdx->Cache.cacheIrp[i]);
        fdx->Cache.cacheIrp[i] = nullptr;
    }
}

BOOLEAN tav_cache_is_cache_irp(const fdx* fdx, PIRP irp)
{
    // The null test matters because an unallocated slot is null too and would match.
    return irp != nullptr && (irp == fdx->Cache.cacheIrp[0] || irp == fdx->Cache.cacheIrp[1]);
}

// Sectors in one buffer, which is also the only request size the cache serves: a max_transfer_len
// of 65536 gives 65536 / 512 = 128.
ULONG tav_cache_buffer_sectors(const fdx* fdx) { return fdx->CurrentPara->max_transfer_len / SECTOR; }

// With 128 sectors per buffer and TdmaSets of 4, a set holds 512 sectors.
ULONG tav_cache_set_sectors(const fdx* fdx) { return fdx->Io.TdmaSets * tav_cache_buffer_sectors(fdx); }

void tav_cache_reset(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    forget_sets(c);
    fdx->Io.pCurBuffer = nullptr;
    c.PreLba = 0;
    c.PreSec = 0;
    c.CacheMatchCount = 0;
    c.preCacheMode = c.curCacheMode = TAV_CACHE_MODE_NONE;
    c.cacheBufferFlag = 0;
    // Idle sets count as finished, so a wait on one returns at once.
    c.cacheFinishFlag = (1 << TAV_CACHE_SETS) - 1;
    c.cacheFailFlag = 0;
    // With no owner recorded, the next run has to claim the sets for its card again.
    c.CacheCard = nullptr;
    c.CacheCleanupPending = 0;
    c.cacheWriteCleanup = 0;
    c.cacheWriteCleanupLba = 0;
    c.cacheWriteCleanupSec = 0;
}

ULONG tav_cache_get_cur_index(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "cacheLba[0]=%#llx, cacheLba[1]=%#llx\n", c.cacheLba[0], c.cacheLba[1]);
    // The taken bit is tested as well as the address, because a forgotten set has address 0 and
    // would otherwise match a run that starts at sector 0.
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++)
        if (tav_test_bit(i, &c.cacheBufferFlag) && c.curLba == c.cacheLba[i])
            return i;
    return TAV_CACHE_NO_SET;
}

PVOID tav_cache_get_cur_buffer(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "curLba=%#llx, curEntry=%d, cacheLba[0]=%#llx, cacheLba[1]=%#llx\n", c.curLba,
              c.curEntry, c.cacheLba[0], c.cacheLba[1]);
    const ULONG i = tav_cache_get_cur_index(fdx);
    // curEntry equals TdmaSets once the last buffer has been used, so a full set yields null
    // instead of an entry past the array.
    if (i == TAV_CACHE_NO_SET || c.curEntry >= fdx->Io.TdmaSets)
        return nullptr;
    return i == CACHE_RW_BUFFER_PING ? fdx->Io.pPingBuffer[c.curEntry] : fdx->Io.pPongBuffer[c.curEntry];
}

// Success means that the read-ahead is queued, not that data has arrived; the caller waits on the
// set's finish bit. The start address comes from the CDB, the length from the sectors argument.
NTSTATUS tav_cache_read_tdma_transfer(fdx* fdx, const UCHAR* cdb, ULONG sectors)
{
    tav_cache_fields& c = fdx->Cache;
    // Allocated before a set is claimed, so that a pool failure leaves no set taken.
    tav_cache_req* req = new_req();
    if (req == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG count = 0;
    tav_cdb_get_lba_count(cdb, &req->lba, &count);
    req->sec = sectors;
    req->direction = TAV_CACHE_DIR_READ_AHEAD;
    RtlCopyMemory(req->cmd, cdb, TAV_CACHE_CDB_LEN);
    const ULONG i = tav_cache_take_free_set(fdx);
    if (i == TAV_CACHE_NO_SET) {
        ExFreePoolWithTag(req, cache_req_tag);
        return STATUS_UNSUCCESSFUL;
    }
    req->index = i;
    req->buffers = i == CACHE_RW_BUFFER_PING ? fdx->Io.pPingBuffer : fdx->Io.pPongBuffer;
    TAV_TRACE(TAV_DBG_CACHE, "TDMA - Lba = %#llx, Sec = %#x \n", req->lba, sectors);
    c.cacheLba[i] = req->lba;
    c.cacheSec[i] = sectors;
    TAV_TRACE(TAV_DBG_CACHE, "TDMA Add read request to index %d \n", i);
    // The request must be in the list before its turn is queued, or the cache thread could use up
    // the turn on an empty list.
    append_req(c, req);
    queue_turn(fdx, i);
    return STATUS_SUCCESS;
}

// The set is found through curLba, not through the lba argument, so curLba must still be the start
// of the collected run when this is called.
NTSTATUS tav_cache_write_tdma_transfer(fdx* fdx, ULONGLONG lba, ULONG sectors)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG i = tav_cache_get_cur_index(fdx);
    if (i == TAV_CACHE_NO_SET)
        return STATUS_SUCCESS; // no set holds the run: nothing to write back
    tav_cache_req* req = new_req();
    if (req == nullptr) {
        // The set's data cannot reach the card: it is reported, and the set is free again.
        tav_cache_note_write_back_failure(fdx, "no pool for the write-back");
        tav_clear_bit(i, &c.cacheBufferFlag);
        // The bit is set before the event, because a woken waiter tests the bit and sleeps again
        // if it is clear.
        tav_set_bit(i, &c.cacheFinishFlag);
        KeSetEvent(&c.CacheRWFinishEvt[i], IO_NO_INCREMENT, FALSE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    req->lba = lba;
    req->sec = sectors;
    req->index = i;
    req->direction = TAV_CACHE_DIR_WRITE_BACK;
    // The CDB saved when the set was started serves as a template; its address and count are
    // replaced just before the transfer runs.
    RtlCopyMemory(req->cmd, c.cacheCdb[i], TAV_CACHE_CDB_LEN);
    TAV_TRACE(TAV_DBG_CACHE, "TDMA - Lba = %#llx, Sec = %#x \n", lba, sectors);
    TAV_TRACE(TAV_DBG_CACHE, "TDMA Add Write request to index %d \n", i);
    c.cacheSec[i] = sectors;
    append_req(c, req);
    if (c.CacheCleanupPending)
        KeReleaseSemaphore(&c.CacheRWSem, IO_NO_INCREMENT, 1, FALSE); // the io thread is in the clean-up
    else
        queue_turn(fdx, i);
    return STATUS_SUCCESS;
}

// The cache thread waits for the semaphore and the I/O token together, so it cannot start until
// the token is released as well.
void tav_cache_give_turn(fdx* fdx)
{
    KeReleaseSemaphore(&fdx->Cache.CacheRWSem, IO_NO_INCREMENT, 1, FALSE);
    InterlockedDecrement(&fdx->Cache.CacheIrpPending);
    tav_unlock_device(fdx);
}

// Gives back both counts that queue_turn took without releasing CacheRWSem, so the cache thread
// gets no turn. The request itself is not taken out of CacheRequestList.
void tav_cache_drop_turn(fdx* fdx)
{
    InterlockedDecrement(&fdx->Cache.CacheIrpPending);
    tav_decr_io_count(fdx);
}

// Ends a run before a new one starts. It queues no write-back: collected sectors that have not
// been passed to tav_cache_write_tdma_transfer are forgotten here.
ULONG tav_clean_rw_tdma_transfer(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "-> tav_clean_rw_tdma_transfer \n");
    TAV_TRACE(TAV_DBG_CACHE, "%s: cacheBufferFlag = %#x \n", __func__, c.cacheBufferFlag);
    TAV_TRACE(TAV_DBG_CACHE, "%s: cacheFinishFlag = %#x \n", __func__, c.cacheFinishFlag);
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        if (!tav_test_bit(i, &c.cacheBufferFlag))
            continue;
        TAV_TRACE(TAV_DBG_CACHE, "%s: wait %s to be finished \n", __func__, SET_NAME[i]);
        wait_set(fdx, i);
        tav_clear_bit(i, &c.cacheBufferFlag);
        tav_clear_bit(i, &c.cacheFinishFlag);
        tav_clear_bit(i, &c.cacheFailFlag);
    }
    forget_sets(c);
    fdx->Io.pCurBuffer = nullptr;
    TAV_TRACE(TAV_DBG_CACHE, "<- tav_clean_rw_tdma_transfer return %#x\n", 0);
    return 0;
}

// Entered with the I/O token held and left with it held again. CacheCleanupPending must be set, so
// that the write-back gets its turn directly and queued read-aheads are skipped.
ULONG tav_cache_cleanup(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "fdx->cacheWriteCleanup=%#x \n", c.cacheWriteCleanup);
    TAV_TRACE(TAV_DBG_CACHE, "fdx->cacheWriteCleanupSec=%#x \n", c.cacheWriteCleanupSec);
    // The cache thread needs the token to run the transfers awaited below; keeping it would make
    // those waits run into their time limit.
    tav_unlock_device(fdx);
    if (c.cacheWriteCleanup && c.cacheWriteCleanupSec > 0) {
        TAV_TRACE(TAV_DBG_CACHE, "%s:cache cleanup for cache write \n", __func__);
        // The write-back looks up its set by curLba, so the saved start of the run is put back
        // first.
        c.curLba = c.cacheWriteCleanupLba;
        tav_cache_write_tdma_transfer(fdx, c.cacheWriteCleanupLba, c.cacheWriteCleanupSec);
    }
    // Every set still taken has its transfer queued (a read-ahead is skipped, a write-back
    // runs): wait for all of them, whatever the list shows at this moment.
    for (ULONG i = 0; i < TAV_CACHE_SETS; i++) {
        if (!tav_test_bit(i, &c.cacheBufferFlag))
            continue;
        TAV_TRACE(TAV_DBG_TRANSPORT, "wait %s to be finished ... \n", SET_NAME[i]);
        if (wait_set(fdx, i))
            TAV_TRACE(TAV_DBG_TRANSPORT, "wait %s finished \n", SET_NAME[i]);
    }
    // The token is taken back before the reset, so that no set transfer is running while the flags
    // and addresses change.
    tav_lock_device(fdx);
    tav_cache_reset(fdx);
    KeSetEvent(&c.CacheCleanupDone, IO_NO_INCREMENT, FALSE);
    TAV_TRACE(TAV_DBG_CACHE, "cache cleanup for cache finished \n");
    return 0;
}
