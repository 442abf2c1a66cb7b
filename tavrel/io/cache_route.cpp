// Which SRB requests the cache takes: full-size READs and WRITEs of a sequential run to a
// UHS-II SD card, once the run has gone on long enough. Also what belongs to the cache on
// the road of every SRB: flush requests, deferred write-back errors, and the clean-up
// that ends a run.
#include "cache.h"
#include "passthru_cdb.h"

#include "config/device_parameters.h"
#include "core/cards/sd.h"
#include "core/cards/sd_modes.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/option.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr UCHAR OP_TEST_UNIT_READY = 0x00, OP_REQUEST_SENSE = 0x03, OP_INQUIRY = 0x12;
constexpr UCHAR OP_PREVENT_ALLOW = 0x1E;
constexpr UCHAR OP_READ6 = 0x08, OP_WRITE6 = 0x0A, OP_READ10 = 0x28, OP_WRITE10 = 0x2A;
constexpr UCHAR OP_SYNC_CACHE10 = 0x35, OP_SYNC_CACHE16 = 0x91;
constexpr UCHAR OP_VENDOR = 0xF0;
constexpr UCHAR CDB10_FUA = 0x08;       // byte 1 bit 3 of a 10-byte CDB
constexpr UCHAR VENDOR_FUA = 0x08;      // byte 3 bit 3 of the vendor read/write
constexpr LONG CACHING_POLL_MS = 5000;  // polling interval while a run is cached

// Deferred error sense: MEDIUM ERROR, WRITE ERROR.
constexpr UCHAR SENSE_DEFERRED = 0x71;
constexpr UCHAR SENSE_KEY_MEDIUM_ERROR = 0x03;
constexpr UCHAR ASC_WRITE_ERROR = 0x0C;

bool is_read(UCHAR op) { return op == OP_READ6 || op == OP_READ10; }
bool is_write(UCHAR op) { return op == OP_WRITE6 || op == OP_WRITE10; }

bool is_flush(const SCSI_REQUEST_BLOCK* srb)
{
    return srb->Function == SRB_FUNCTION_FLUSH ||
           (srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
            (srb->Cdb[0] == OP_SYNC_CACHE10 || srb->Cdb[0] == OP_SYNC_CACHE16));
}

bool forced_unit_access(const UCHAR* cdb)
{
    if (cdb[0] == OP_READ10 || cdb[0] == OP_WRITE10)
        return (cdb[1] & CDB10_FUA) != 0;
    return cdb[0] == OP_VENDOR && (cdb[3] & VENDOR_FUA) != 0;
}

void set_polling(fdx* fdx, LONG ms)
{
    if (fdx->cr == nullptr)
        return;
    fdx->cr->option.working_interval_run = ULONG(ms);
    fdx->cr->polling_interval = ms;
}

void complete_srb(fdx* fdx, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    tav_decr_io_count(fdx);
}

// Whether the SD-class card `c` has the CID of the card the cache's run was claimed for.
bool has_cache_card_id(const tav_cache_fields& cache, const card* c)
{
    return RtlCompareMemory(static_cast<const sd_card*>(c->extra)->raw_cid, cache.CacheCardId,
                            sizeof(cache.CacheCardId)) == sizeof(cache.CacheCardId);
}

// Whether the LUN now holds a card other than the one whose data the cache lost: a ready SD
// card with another CID. CacheCardId still names the card whose write-back was lost, as no
// run is claimed for the LUN before one of its requests has taken the report.
bool card_changed_since_the_loss(fdx* fdx, UCHAR lun)
{
    const card* now = fdx->cr != nullptr && fdx->cr->cm != nullptr ? cm_locate_card(fdx->cr->cm, lun) : nullptr;
    if (now == nullptr || !(now->flags & CARD_READY) || now->class_id != CARD_CLASS_SD || now->extra == nullptr)
        return false;
    return !has_cache_card_id(fdx->Cache, now);
}

// A write-back of data the LUN's caller was told were written failed: this request hears
// of it as a deferred MEDIUM ERROR (WRITE ERROR) and is not executed; the flag is cleared.
// INQUIRY, REQUEST SENSE and TEST UNIT READY never take the report: the disk class driver
// polls with TEST UNIT READY every second and drops whatever it does not expect, so the
// loss would reach nobody who wrote the data.
// The loss is the card's the data were written for: the same card put back hears of it.
// Another card in the slot never held those data, and its requests are not failed with
// the loss (the first, the disk class's READ CAPACITY after the medium change, would
// leave the new card without a size): the report is dropped, as the card that lost the
// data is gone, and its volume with it.
bool report_deferred_error(fdx* fdx, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    tav_cache_fields& c = fdx->Cache;
    if (srb->Lun >= 32 || !tav_test_bit(srb->Lun, &c.WriteBackFailedLuns))
        return false;
    tav_clear_bit(srb->Lun, &c.WriteBackFailedLuns);
    if (card_changed_since_the_loss(fdx, srb->Lun)) {
        TAV_TRACE(TAV_DBG_ERROR, "deferred write-back error of LUN %d dropped: another card\n", srb->Lun);
        return false;
    }
    TAV_TRACE(TAV_DBG_ERROR, "deferred write-back error reported to LUN %d\n", srb->Lun);
    tav_srb_check_condition(srb, SENSE_DEFERRED, SENSE_KEY_MEDIUM_ERROR, ASC_WRITE_ERROR);
    irp->IoStatus.Information = 0;
    complete_srb(fdx, irp, STATUS_IO_DEVICE_ERROR);
    return true;
}

// Run detection common to reads and writes: `m` is the request's full-size test, `bit` the
// option bit of its direction.
BOOLEAN check_cache_enable(fdx* fdx, const UCHAR* cdb, bool m, UCHAR bit)
{
    tav_cache_fields& c = fdx->Cache;
    card* card = tav_cache_card(fdx);
    if (card == nullptr)
        return FALSE;
    ULONGLONG lba = 0;
    ULONG n = 0;
    tav_cdb_get_lba_count(cdb, &lba, &n);
    TAV_TRACE(TAV_DBG_TRANSPORT, "cur lba=%#llx, sec=%#x \n", lba, n);
    TAV_TRACE(TAV_DBG_TRANSPORT, "pre lba=%#llx, sec=%#x \n", c.PreLba, c.PreSec);
    const ULONG S = tav_cache_buffer_sectors(fdx);
    const ULONGLONG L = tav_cache_set_sectors(fdx);
    const bool fua = forced_unit_access(cdb);
    // A request that forces unit access breaks the run like a jump does.
    if (m && !fua && c.PreSec == S && n == S && lba == c.PreLba + c.PreSec && lba + 3 * L + n < card->capacity)
        c.CacheMatchCount++;
    else
        c.CacheMatchCount = 0;
    c.PreLba = lba;
    c.PreSec = n;
    TAV_TRACE(TAV_DBG_TRANSPORT, "pre lba=%#llx, sec=%#x \n", c.PreLba, c.PreSec);
    TAV_TRACE(TAV_DBG_TRANSPORT, "cache rw match cnt=%#x \n", c.CacheMatchCount);
    return (fdx->cr->option.sd40_cache_rw_en & bit) != 0 && fdx->Io.pPingBuffer[0] != nullptr &&
           fdx->Io.pPongBuffer[0] != nullptr && m && !fua && c.CacheMatchCount >= fdx->Io.TdmaSets;
}

} // namespace

card* tav_cache_card(fdx* fdx)
{
    if (fdx->cr == nullptr || fdx->cr->cm == nullptr)
        return nullptr;
    card* c = cm_get_ready_card(fdx->cr->cm, CARD_CLASS_SD);
    if (c == nullptr || c->extra == nullptr)
        return nullptr;
    return sd_is_uhs2(static_cast<const sd_card*>(c->extra)->sd_type) ? c : nullptr;
}

BOOLEAN tav_cache_owned_by(fdx* fdx, card* c)
{
    const tav_cache_fields& cache = fdx->Cache;
    return c != nullptr && c == cache.CacheCard && c->lun == cache.CacheLun && c->release_count == cache.CacheCardEpoch &&
           has_cache_card_id(cache, c);
}

void tav_cache_claim(fdx* fdx, card* c)
{
    tav_cache_fields& cache = fdx->Cache;
    cache.CacheCard = c;
    cache.CacheLun = c->lun;
    cache.CacheCardEpoch = c->release_count;
    RtlCopyMemory(cache.CacheCardId, static_cast<const sd_card*>(c->extra)->raw_cid, sizeof(cache.CacheCardId));
}

void tav_cache_note_write_back_failure(fdx* fdx, const char* why)
{
    TAV_TRACE(TAV_DBG_ERROR, "cache write-back of LUN %d lost: %s\n", fdx->Cache.CacheLun, why);
    tav_set_bit(fdx->Cache.CacheLun, &fdx->Cache.WriteBackFailedLuns);
}

BOOLEAN tav_request_can_bypass(fdx*, PSCSI_REQUEST_BLOCK srb)
{
    return srb->Cdb[0] == OP_TEST_UNIT_READY || srb->Cdb[0] == OP_PREVENT_ALLOW;
}

BOOLEAN tav_scsi_check_cache_read_enable(fdx* fdx, const UCHAR* cdb)
{
    if (fdx->cr == nullptr || cdb == nullptr || !is_read(cdb[0]))
        return FALSE;
    return check_cache_enable(fdx, cdb, tav_cdb_is_max_len_read(cdb, fdx->CurrentPara->max_transfer_len), 1);
}

BOOLEAN tav_scsi_check_cache_write_enable(fdx* fdx, const UCHAR* cdb)
{
    if (fdx->cr == nullptr || cdb == nullptr)
        return FALSE;
    return check_cache_enable(fdx, cdb, tav_cdb_is_max_len_write(cdb, fdx->CurrentPara->max_transfer_len), 2);
}

BOOLEAN tav_query_rw_cache(fdx* fdx, PSCSI_REQUEST_BLOCK srb)
{
    tav_cache_fields& c = fdx->Cache;
    const UCHAR op = srb->Cdb[0];
    const UCHAR en = fdx->cr != nullptr ? fdx->cr->option.sd40_cache_rw_en : 0;
    card* card = tav_cache_card(fdx);
    // Only the SRBs of the LUN whose card the cache serves.
    const bool lun_ok = srb->Function == SRB_FUNCTION_EXECUTE_SCSI && card != nullptr && srb->Lun == card->lun;
    BOOLEAN r = FALSE;
    if (lun_ok && is_read(op) && (en & 1) && c.preCacheMode != TAV_CACHE_MODE_WRITE && !c.CacheCleanupPending) {
        r = tav_scsi_check_cache_read_enable(fdx, srb->Cdb);
        c.preCacheMode = c.curCacheMode;
        c.curCacheMode = r ? TAV_CACHE_MODE_READ : TAV_CACHE_MODE_NONE;
    } else if (lun_ok && is_write(op) && (en & 2) && c.preCacheMode != TAV_CACHE_MODE_READ &&
               !c.CacheCleanupPending) {
        r = tav_scsi_check_cache_write_enable(fdx, srb->Cdb);
        c.preCacheMode = c.curCacheMode;
        c.curCacheMode = r ? TAV_CACHE_MODE_WRITE : TAV_CACHE_MODE_NONE;
    } else if (!tav_request_can_bypass(fdx, srb)) {
        c.preCacheMode = c.curCacheMode;
        c.curCacheMode = TAV_CACHE_MODE_NONE;
    }
    TAV_TRACE(TAV_DBG_CACHE, "preCacheMode = %#x, curCacheMode=%#x\n", c.preCacheMode, c.curCacheMode);
    return r;
}

BOOLEAN tav_cache_holds_writes(const fdx* fdx)
{
    return fdx->Cache.CacheRWThread != nullptr && fdx->Cache.curCacheMode == TAV_CACHE_MODE_WRITE &&
           fdx->Cache.curSec != 0;
}

BOOLEAN tav_cache_run_open(const fdx* fdx)
{
    return fdx->Cache.CacheRWThread != nullptr && fdx->Cache.curCacheMode != TAV_CACHE_MODE_NONE;
}

BOOLEAN tav_cache_write_back_on(const fdx* fdx)
{
    return fdx->Cache.CacheRWThread != nullptr && fdx->cr != nullptr && (fdx->cr->option.sd40_cache_rw_en & 2) != 0;
}

void tav_cache_flush(fdx* fdx)
{
    tav_cache_fields& c = fdx->Cache;
    if (c.CacheRWThread == nullptr)
        return;
    KeWaitForSingleObject(&c.CacheMutex, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(TAV_CACHE_WAIT_MS) * 10000;
    // A clean-up the io thread has still to run writes back what the ended run collected.
    if (!c.CacheCleanupPending ||
        KeWaitForSingleObject(&c.CacheCleanupDone, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
        if (tav_cache_holds_writes(fdx)) {
            TAV_TRACE(TAV_DBG_CACHE, "cache flush: write back %#x sectors at %#llx\n", c.curSec, c.curLba);
            tav_cache_write_tdma_transfer(fdx, c.curLba, c.curSec);
        }
        tav_clean_rw_tdma_transfer(fdx);
        tav_cache_reset(fdx);
        set_polling(fdx, LONG(fdx->CurrentPara->working_interval_run));
    } else {
        TAV_TRACE(TAV_DBG_ERROR, "cache flush: the clean-up never ran\n");
    }
    KeReleaseMutex(&c.CacheMutex, FALSE);
}

void tav_cache_flush_for_side_io(fdx* fdx)
{
    const tav_cache_fields& c = fdx->Cache;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || c.CacheRWThread == nullptr)
        return;
    if (c.cacheBufferFlag != 0 || c.CacheCleanupPending || tav_cache_holds_writes(fdx))
        tav_cache_flush(fdx);
}

BOOLEAN tav_cache_route(fdx* fdx, PIRP irp)
{
    tav_cache_fields& c = fdx->Cache;
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (srb == nullptr || (c.CacheRWThread == nullptr && srb->Function != SRB_FUNCTION_FLUSH))
        return FALSE;
    KeWaitForSingleObject(&c.CacheMutex, Executive, KernelMode, FALSE, nullptr);
    BOOLEAN done = FALSE;
    if (is_flush(srb)) {
        // The flush and SYNCHRONIZE CACHE return once everything written is on the card,
        // or tell that it is not.
        tav_cache_flush(fdx);
        done = report_deferred_error(fdx, irp, srb);
        if (!done) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->ScsiStatus = SCSISTAT_GOOD;
            srb->DataTransferLength = 0;
            irp->IoStatus.Information = 0;
            complete_srb(fdx, irp, STATUS_SUCCESS);
            done = TRUE;
        }
    } else if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] != OP_INQUIRY &&
               srb->Cdb[0] != OP_REQUEST_SENSE && srb->Cdb[0] != OP_TEST_UNIT_READY &&
               report_deferred_error(fdx, irp, srb)) {
        done = TRUE;
    } else if (tav_query_rw_cache(fdx, srb)) {
        set_polling(fdx, CACHING_POLL_MS);
        TAV_TRACE(TAV_DBG_CACHE, "Enter rw cache deal process \n");
        done = tav_rw_cache_deal(fdx, irp);
        TAV_TRACE(TAV_DBG_CACHE, "Leave rw cache deal process \n");
        if (!done) { // the run ends here; the request goes on uncached after the clean-up
            c.preCacheMode = c.curCacheMode;
            c.curCacheMode = TAV_CACHE_MODE_NONE;
        }
    }
    if (!done) {
        TAV_TRACE(TAV_DBG_CACHE, "preCacheMode=%#x, curCacheMode=%#x\n", c.preCacheMode, c.curCacheMode);
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && !tav_request_can_bypass(fdx, srb) &&
            c.preCacheMode != c.curCacheMode && c.curCacheMode == TAV_CACHE_MODE_NONE && !c.CacheCleanupPending) {
            KeClearEvent(&c.CacheCleanupDone);
            if (c.preCacheMode == TAV_CACHE_MODE_WRITE) {
                TAV_TRACE(TAV_DBG_CACHE, "cache write abort, do cleanup \n");
                c.cacheWriteCleanupLba = c.curLba;
                c.cacheWriteCleanupSec = c.curSec;
                c.cacheWriteCleanup = 1;
            }
            c.CacheCleanupPending = 1;
            set_polling(fdx, LONG(fdx->CurrentPara->working_interval_run));
        }
    }
    KeReleaseMutex(&c.CacheMutex, FALSE);
    return done;
}
