// Serving a cached request: a full-size READ is copied out of the set that was read ahead
// while the next set is read ahead; a full-size WRITE is copied into the set being
// collected, which is written back as one transfer once it is full. Runs in the
// internal-device-control thread, one request at a time, without the I/O token.
#include "cache.h"
#include "passthru_cdb.h"
#include "executors.h"

#include "config/device_parameters.h"
#include "core/cm.h"
#include "frame/child_requests.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG SECTOR = 512;

bool set_failed(fdx* fdx, ULONG i) { return tav_test_bit(i, &fdx->Cache.cacheFailFlag) != FALSE; }

// Waits for a set's transfer; FALSE when it did not finish or failed, or the request's
// child went meanwhile (never served).
bool wait_for_set(fdx* fdx, ULONG i)
{
    tav_cache_fields& c = fdx->Cache;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(TAV_CACHE_WAIT_MS) * 10000;
    PVOID objects[2] = {&c.CacheRWFinishEvt[i], &c.ServedChildGone};
    KWAIT_BLOCK blocks[2];
    while (!tav_test_bit(i, &c.cacheFinishFlag)) {
        if (tav_child_gone(c.ServedChild))
            return false;
        TAV_TRACE(TAV_DBG_CACHE, "wait CacheRWFinishEvt[%d] \n", i);
        if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks) ==
            STATUS_TIMEOUT)
            return false;
        TAV_TRACE(TAV_DBG_CACHE, "Got CacheRWFinishEvt[%d] \n", i);
    }
    return !set_failed(fdx, i);
}

// Copies one request out of the current set.
NTSTATUS copy_out(fdx* fdx, PVOID buffer, ULONG n, PULONG bytes)
{
    tav_cache_fields& c = fdx->Cache;
    TAV_TRACE(TAV_DBG_CACHE, "Copy to TDMA, secnum = %#x, cursec = %#x", n, c.curSec);
    PVOID from = tav_cache_get_cur_buffer(fdx);
    TAV_TRACE(TAV_DBG_CACHE, "curEntry = %#x, pCurBuffer = 0x%p\n", c.curEntry, from);
    const ULONG i = tav_cache_get_cur_index(fdx);
    if (from == nullptr || i == TAV_CACHE_NO_SET || set_failed(fdx, i)) {
        TAV_TRACE(TAV_DBG_ERROR, "Cannot find match cache buffer \n");
        return TAV_CACHE_NOT_SERVED;
    }
    fdx->Io.pCurBuffer = from;
    RtlCopyMemory(buffer, from, n * SECTOR);
    *bytes = n * SECTOR;
    c.curSec += n;
    c.curEntry += 1;
    TAV_TRACE(TAV_DBG_CACHE, "TDMA - CurLba = %#llx, CurSec = %#x \n", c.curLba, c.curSec);
    return STATUS_SUCCESS;
}

// Queues the read-ahead of the set after the current one while it stays `sets` sets away
// from the card's end. The request itself is served already: a read-ahead that cannot be
// queued only means the next request reads its set itself.
void schedule_next(fdx* fdx, const UCHAR* cdb, ULONG sets)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG L = tav_cache_set_sectors(fdx);
    card* card = tav_cache_card(fdx);
    if (c.CacheCleanupPending || card == nullptr || c.curLba + ULONGLONG(sets) * L >= card->capacity)
        return;
    TAV_TRACE(TAV_DBG_CACHE, "Schedule next transfer \n");
    UCHAR next[TAV_CACHE_CDB_LEN];
    RtlCopyMemory(next, cdb, sizeof(next));
    tav_cdb_set_lba_count(next, c.curLba + L, L);
    const NTSTATUS status = tav_cache_read_tdma_transfer(fdx, next, L);
    TAV_TRACE(TAV_DBG_CACHE, "Schedule next transfer return %#x \n", status);
}

// Reads a set ahead for `lba` and waits for it (cases B without a set, and C).
NTSTATUS read_own_set(fdx* fdx, const UCHAR* cdb, ULONGLONG lba)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG L = tav_cache_set_sectors(fdx);
    UCHAR own[TAV_CACHE_CDB_LEN];
    RtlCopyMemory(own, cdb, sizeof(own));
    tav_cdb_set_lba_count(own, lba, L);
    const NTSTATUS status = tav_cache_read_tdma_transfer(fdx, own, L);
    if (!NT_SUCCESS(status))
        return TAV_CACHE_NOT_SERVED;
    c.curEntry = 0;
    c.curLba = lba;
    c.curSec = 0;
    TAV_TRACE(TAV_DBG_CACHE, "fdx->cacheFinishFlag = %#x \n", c.cacheFinishFlag);
    const ULONG i = tav_cache_get_cur_index(fdx);
    return i != TAV_CACHE_NO_SET && wait_for_set(fdx, i) ? STATUS_SUCCESS : TAV_CACHE_NOT_SERVED;
}

} // namespace

NTSTATUS tav_rw_cache_deal_read(fdx* fdx, PSCSI_REQUEST_BLOCK srb, PVOID buffer, PULONG bytes)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG L = tav_cache_set_sectors(fdx);
    const ULONG S = tav_cache_buffer_sectors(fdx);
    ULONGLONG lba = 0;
    ULONG n = 0;
    tav_cdb_get_lba_count(srb->Cdb, &lba, &n);
    TAV_TRACE(TAV_DBG_CACHE, "fdx->curLba = %#llx \n", c.curLba);
    TAV_TRACE(TAV_DBG_CACHE, "fdx->curSec = %#x \n", c.curSec);
    card* card = tav_cache_card(fdx);
    if (card == nullptr || n != S)
        return TAV_CACHE_NOT_SERVED;
    const bool continues = c.curSec != 0 && lba == c.curLba + c.curSec && tav_cache_owned_by(fdx, card);
    if (continues && c.curSec + n <= L) // case A: inside the current set
        return copy_out(fdx, buffer, n, bytes);
    NTSTATUS status;
    ULONG sets_away;
    if (continues) { // case B: on into the next set
        const ULONG done = tav_cache_get_cur_index(fdx);
        if (done != TAV_CACHE_NO_SET) {
            tav_clear_bit(done, &c.cacheBufferFlag);
            tav_clear_bit(done, &c.cacheFinishFlag);
            tav_clear_bit(done, &c.cacheFailFlag);
        }
        c.curLba = lba;
        c.curSec = 0;
        const ULONG j = tav_cache_get_cur_index(fdx);
        TAV_TRACE(TAV_DBG_CACHE, "index = %#x \n", j);
        TAV_TRACE(TAV_DBG_CACHE, "cacheFinishFlag = %#x \n", c.cacheFinishFlag);
        TAV_TRACE(TAV_DBG_CACHE, "cacheBufferFlag = %#x \n", c.cacheBufferFlag);
        if (j != TAV_CACHE_NO_SET) {
            if (!wait_for_set(fdx, j))
                return TAV_CACHE_NOT_SERVED;
            c.curLba = c.cacheLba[j];
            c.curEntry = ULONG((lba - c.cacheLba[j]) / S);
            status = STATUS_SUCCESS;
            sets_away = 4;
        } else {
            TAV_TRACE(TAV_DBG_ERROR, "ERROR : cannot find scheduled cache for current request \n");
            status = read_own_set(fdx, srb->Cdb, lba);
            sets_away = 3;
        }
    } else { // case C: the first cached request of a run, or a jump
        tav_clean_rw_tdma_transfer(fdx);
        tav_cache_claim(fdx, card);
        status = read_own_set(fdx, srb->Cdb, lba);
        sets_away = 4;
    }
    if (status == STATUS_SUCCESS)
        status = copy_out(fdx, buffer, n, bytes);
    if (status == STATUS_SUCCESS)
        schedule_next(fdx, srb->Cdb, sets_away);
    return status;
}

NTSTATUS tav_rw_cache_deal_write(fdx* fdx, PSCSI_REQUEST_BLOCK srb, PVOID buffer, PULONG bytes)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG L = tav_cache_set_sectors(fdx);
    ULONGLONG lba = 0;
    ULONG n = 0;
    tav_cdb_get_lba_count(srb->Cdb, &lba, &n);
    TAV_TRACE(TAV_DBG_CACHE, "fdx->curLba = %#llx \n", c.curLba);
    TAV_TRACE(TAV_DBG_CACHE, "fdx->curSec = %#x \n", c.curSec);
    card* card = tav_cache_card(fdx);
    if (card == nullptr || n != tav_cache_buffer_sectors(fdx))
        return TAV_CACHE_NOT_SERVED;
    if (c.curSec != 0 && !tav_cache_owned_by(fdx, card)) {
        // The collected data belong to a card that has left: they are never written to
        // this one, and their loss is reported.
        tav_cache_note_write_back_failure(fdx, "the card changed");
        c.curSec = 0;
        return TAV_CACHE_NOT_SERVED;
    }
    ULONG set = TAV_CACHE_NO_SET;
    if (c.curSec == 0) { // case 1: a new run
        tav_clean_rw_tdma_transfer(fdx);
        tav_cache_claim(fdx, card);
        set = tav_cache_take_free_set(fdx); // PING: both sets are free now
    } else if (c.curSec + n > L || lba != c.curLba + c.curSec) { // case 2: the set is full
        tav_cache_write_tdma_transfer(fdx, c.curLba, c.curSec);
        c.curSec = 0; // queued (or reported): the clean-up must not write it again
        set = tav_cache_take_free_set(fdx);
        if (set == TAV_CACHE_NO_SET)
            return TAV_CACHE_NOT_SERVED;
    }
    if (set != TAV_CACHE_NO_SET) {
        c.cacheLba[set] = lba;
        c.curLba = lba;
        c.curEntry = 0;
        c.curSec = 0;
        RtlCopyMemory(c.cacheCdb[set], srb->Cdb, TAV_CACHE_CDB_LEN);
    }
    PVOID to = tav_cache_get_cur_buffer(fdx);
    if (to == nullptr)
        return TAV_CACHE_NOT_SERVED;
    fdx->Io.pCurBuffer = to;
    RtlCopyMemory(to, buffer, n * SECTOR);
    *bytes = n * SECTOR;
    c.curEntry += 1;
    c.curSec += n;
    return STATUS_SUCCESS;
}

BOOLEAN tav_rw_cache_deal(fdx* fdx, PIRP irp)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (srb == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "Invalid Parameter \n");
        return FALSE; // the road without the cache answers it
    }
    ULONG length = 0;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG bytes = 0;
    NTSTATUS status = tav_pcie_process_internal_dev_ctl_pre(irp, srb, &length, &buffer, &mdl);
    if (!NT_SUCCESS(status)) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        TAV_TRACE(TAV_DBG_ERROR, "internal dev ctrl pre failed \n");
    } else {
        ULONGLONG lba = 0;
        ULONG n = 0;
        tav_cdb_get_lba_count(srb->Cdb, &lba, &n);
        // The request's buffer must hold exactly the sectors it names.
        if (buffer == nullptr || ULONGLONG(length) != ULONGLONG(n) * SECTOR)
            status = TAV_CACHE_NOT_SERVED;
        else {
            PDEVICE_OBJECT child = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            fdx->Cache.ServedChild = child;
            if (srb->Cdb[0] == 0x08 || srb->Cdb[0] == 0x28)
                status = tav_rw_cache_deal_read(fdx, srb, buffer, &bytes);
            else
                status = tav_rw_cache_deal_write(fdx, srb, buffer, &bytes);
            fdx->Cache.ServedChild = nullptr;
            // A request whose child went while it waited for its set ends here; the run
            // itself is not over (the function device's removal writes back and forgets
            // the sets).
            if (status == TAV_CACHE_NOT_SERVED && tav_child_gone(child))
                status = STATUS_DELETE_PENDING;
        }
    }
    if (mdl != nullptr && mdl != irp->MdlAddress)
        IoFreeMdl(mdl);
    if (status == TAV_CACHE_NOT_SERVED)
        return FALSE;
    TAV_TRACE(TAV_DBG_CACHE, "tav_rw_cache_deal compete irp \n");
    if (NT_SUCCESS(status)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->DataTransferLength = bytes;
    }
    irp->IoStatus.Information = bytes;
    irp->IoStatus.Status = status;
    TAV_TRACE(TAV_DBG_CACHE, "irp->IoStatus.Information = %#x \n", bytes);
    TAV_TRACE(TAV_DBG_CACHE, "irp->IoStatus.Status = %#x \n", status);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    tav_decr_io_count(fdx);
    return TRUE;
}

void tav_cache_wake_waiters(fdx* fdx) { KeSetEvent(&fdx->Cache.ServedChildGone, IO_NO_INCREMENT, FALSE); }
