// The cache thread: runs the queued set transfers one at a time, each when the io thread
// has handed it its turn (a count of CacheRWSem) and it holds the I/O token, so that a set
// transfer runs after the requests queued before it and before those queued after it.
#include "cache.h"
#include "passthru_cdb.h"
#include "executors.h"

#include "config/device_parameters.h"
#include "core/cr.h"
#include "core/option.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"

namespace {

constexpr ULONG cache_req_tag = NT_TAG("TDMA");
constexpr ULONG SECTOR = 512;
constexpr ULONG TEN_BYTE_COUNT_MAX = 0xFFFF; // a set transfer is one READ(10)/WRITE(10)

void free_req(tav_cache_req* req) { ExFreePoolWithTag(req, cache_req_tag); }

// The set's transfer is over: a written set is free again, a read set stays taken until the
// host has read it. A failed read-ahead marks its set so that it never serves; a failed
// write-back is reported to the LUN's next request.
void finish_set(fdx* fdx, const tav_cache_req* req, bool ok)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG i = req->index;
    if (!ok) {
        if (req->direction == TAV_CACHE_DIR_READ_AHEAD)
            tav_set_bit(i, &c.cacheFailFlag);
        else
            tav_cache_note_write_back_failure(fdx, "write-back failed");
    }
    tav_set_bit(i, &c.cacheFinishFlag);
    if (req->direction == TAV_CACHE_DIR_WRITE_BACK)
        tav_clear_bit(i, &c.cacheBufferFlag);
    KeSetEvent(&c.CacheRWFinishEvt[i], IO_NO_INCREMENT, FALSE);
    TAV_TRACE(TAV_DBG_CACHE, "index=%#x \n", i);
    TAV_TRACE(TAV_DBG_CACHE, "cacheFinishFlag=%#x \n", c.cacheFinishFlag);
    TAV_TRACE(TAV_DBG_CACHE, "cacheBufferFlag=%#x \n", c.cacheBufferFlag);
}

tav_cache_req* next_req(tav_cache_fields& c)
{
    tav_cache_req* req = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&c.CacheRequestLock, &irql);
    if (!IsListEmpty(&c.CacheRequestList))
        req = CONTAINING_RECORD(RemoveHeadList(&c.CacheRequestList), tav_cache_req, list_entry);
    KeReleaseSpinLock(&c.CacheRequestLock, irql);
    return req;
}

NTSTATUS run_set_transfer(fdx* fdx, tav_cache_req* req, ULONG length)
{
    const UCHAR direction = req->direction == TAV_CACHE_DIR_READ_AHEAD ? TR_DIR_FROM_CARD : TR_DIR_TO_CARD;
    const UCHAR cdb_length = req->cmd[0] == 0x08 || req->cmd[0] == 0x0A ? 6 : 10;
    fdx->Io.CurrentLun = fdx->Cache.CacheLun;
    fdx->Xfer.pMdl = nullptr;
    fdx->Xfer.CurrentDir = direction;
    ULONG moved = length;
    NTSTATUS status = tav_pcie_scsiop(fdx, req->cmd, cdb_length, req->buffers[0], &moved, direction,
                                      TAV_CALLER_PRIVILEGED);
    if (status != STATUS_SUCCESS) {
        moved = length;
        status = tav_pcie_scsiop(fdx, req->cmd, cdb_length, req->buffers[0], &moved, direction,
                                 TAV_CALLER_PRIVILEGED);
    }
    if (status == STATUS_SUCCESS && moved != length)
        status = STATUS_IO_DEVICE_ERROR;
    return status;
}

} // namespace

BOOLEAN tav_cache_rw_needed(fdx* fdx)
{
    const cr* cr = fdx->cr;
    if (cr == nullptr)
        return FALSE;
    TAV_TRACE(TAV_DBG_CACHE, "SD40_cache_read_en=%d, sd40_cache_write_en=%d\n", fdx->CurrentPara->sd40_cache_read_en,
              fdx->CurrentPara->sd40_cache_write_en);
    TAV_TRACE(TAV_DBG_CACHE, "sd40_cache_rw_en=%#x \n", cr->option.sd40_cache_rw_en);
    // A set transfer is one 10-byte command: a set larger than its count field is never used.
    return (cr->option.sd40_cache_rw_en & 3) != 0 && fdx->Io.TdmaSets != 0 && fdx->Io.pPingBuffer[0] != nullptr &&
           fdx->Io.pPongBuffer[0] != nullptr && fdx->Cache.cacheIrp[0] != nullptr &&
           fdx->Cache.cacheIrp[1] != nullptr && tav_cache_buffer_sectors(fdx) != 0 &&
           tav_cache_set_sectors(fdx) <= TEN_BYTE_COUNT_MAX;
}

NTSTATUS tav_process_cache_rw_req(fdx* fdx, tav_cache_req* req)
{
    tav_cache_fields& c = fdx->Cache;
    const ULONG length = req->sec * SECTOR;
    TAV_TRACE(TAV_DBG_CACHE, "req->index=%#x \n", req->index);
    TAV_TRACE(TAV_DBG_CACHE, "req->lba=%#llx \n", req->lba);
    TAV_TRACE(TAV_DBG_CACHE, "req->sec=%#x \n", req->sec);
    if (c.CacheCleanupPending && req->direction == TAV_CACHE_DIR_READ_AHEAD) {
        finish_set(fdx, req, false); // nobody reads this set any more
        return STATUS_SUCCESS;
    }
    // The data belong to the card the sets were filled for: a set is never read from or
    // written to another card.
    if (!tav_cache_owned_by(fdx, tav_cache_card(fdx))) {
        TAV_TRACE(TAV_DBG_ERROR, "the card of the cache sets is gone, set %d dropped\n", req->index);
        finish_set(fdx, req, false);
        return STATUS_NO_SUCH_DEVICE;
    }
    const bool ping = req->index == CACHE_RW_BUFFER_PING;
    c.TdmaBufferSet = ping ? fdx->Io.pPingBuffer : fdx->Io.pPongBuffer;
    c.TdmaPhyAddrSet = ping ? fdx->Io.TDMAPingPhyAddr : fdx->Io.TDMAPongPhyAddr;
    c.CurCacheIndex = req->index;
    req->buffers = c.TdmaBufferSet;
    TAV_TRACE(TAV_DBG_CACHE, "TDMA RW Transfer begin \n");
    tav_cdb_set_lba_count(req->cmd, req->lba, req->sec);
    fdx->Io.TdmaTransfer = 1;
    const NTSTATUS status = run_set_transfer(fdx, req, length);
    fdx->Io.TdmaTransfer = 0;
    TAV_TRACE(TAV_DBG_CACHE, "TDMA RW Transfer end, status=%#x \n", status);
    finish_set(fdx, req, status == STATUS_SUCCESS);
    return status;
}

VOID NTAPI tav_cache_rw_thread(PVOID context)
{
    auto* fdx = static_cast<struct fdx*>(context);
    tav_cache_fields& c = fdx->Cache;
    PVOID objects[2] = {&c.CacheRWSem, &fdx->NotHoldIoEvent};
    bool holds_token = false;
    for (;;) {
        TAV_TRACE(TAV_DBG_CACHE, "Wait for cache rw events \n");
        const NTSTATUS status =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        TAV_TRACE(TAV_DBG_CACHE, "Wait for cache rw events return %#x\n", status);
        if (!NT_SUCCESS(status)) {
            TAV_TRACE(TAV_DBG_ERROR, "in tav_io_thread KeWaitForMultipleObjects fail with 0x%x, so exit thread \n",
                      status);
            break;
        }
        if (c.CacheRWStop) {
            holds_token = true;
            break;
        }
        tav_cache_req* req = next_req(c);
        if (req == nullptr) {
            TAV_TRACE(TAV_DBG_CACHE, "Empty Cache Request List \n");
        } else {
            const NTSTATUS accessible = tav_check_fdo_accessible(fdx);
            if (!NT_SUCCESS(accessible)) {
                TAV_TRACE(TAV_DBG_ERROR,
                          "in tav_cache_rw_thread, the device is not accessible, complete IRP with 0x%x \n",
                          accessible);
                finish_set(fdx, req, false);
            } else {
                TAV_TRACE(TAV_DBG_CACHE, "tav_process_cache_rw_req \n");
                tav_process_cache_rw_req(fdx, req);
            }
            free_req(req);
        }
        tav_unlock_device(fdx);
    }
    // Termination (also after a failed wait): no host path may wait for ever on a set, and
    // a write-back that never ran is reported.
    TAV_TRACE(TAV_DBG_CACHE, "in tav_cache_rw_thread, thread to be terminated \n");
    for (tav_cache_req* req = next_req(c); req != nullptr; req = next_req(c)) {
        finish_set(fdx, req, false);
        free_req(req);
    }
    if (holds_token)
        tav_unlock_device(fdx); // back to the stop path
    TAV_TRACE(TAV_DBG_CACHE, "in tav_cache_rw_thread, thread terminated \n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}
