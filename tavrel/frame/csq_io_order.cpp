// The insert routine of IoQueue. While SD command queueing is in force the queued reads
// and writes are kept close to LBA order, and the queue records whether all of them make
// one contiguous run in one direction that continues the last request handed to the
// command queue (cmdQSeq), which the io thread reads to choose the queueing mode.
#include "csq.h"

#include "../io/cache.h"

#include "trace.h"

namespace {

constexpr UCHAR SCSIOP_READ10 = 0x28;
constexpr UCHAR SCSIOP_WRITE10 = 0x2A;
constexpr UCHAR DIR_WRITE = 1;
constexpr UCHAR DIR_READ = 2;
constexpr ULONGLONG SEQ_MIN_LBA = 2048; // runs below this never count as sequential

bool cq_in_force(const fdx* fdx)
{
    const card_cq_info& cq = fdx->card_cq_info;
    return cq.sdCqSupport != 0 && (cq.sdCqSeqSupport != 0 || cq.sdCqRandSupport != 0);
}

// Direction by the SRB's data flags; `fallback` when it has neither.
UCHAR direction_of(ULONG srb_flags, UCHAR fallback)
{
    if (srb_flags & SRB_FLAGS_DATA_IN) {
        return DIR_READ;
    }
    if (srb_flags & SRB_FLAGS_DATA_OUT) {
        return DIR_WRITE;
    }
    return fallback;
}

PSCSI_REQUEST_BLOCK rw_srb(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        return NULL;
    }
    PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
    if (srb == NULL || (srb->Cdb[0] != SCSIOP_READ10 && srb->Cdb[0] != SCSIOP_WRITE10)) {
        return NULL;
    }
    return srb;
}

} // namespace

BOOLEAN tav_csq_rw_info(PIRP irp, tav_rw_info* info)
{
    PSCSI_REQUEST_BLOCK srb = rw_srb(irp);
    if (srb == NULL) {
        return FALSE;
    }
    const UCHAR* cdb = srb->Cdb;
    info->lba = static_cast<ULONG>(cdb[2]) << 24 | static_cast<ULONG>(cdb[3]) << 16 | static_cast<ULONG>(cdb[4]) << 8 |
                cdb[5];
    info->count = static_cast<ULONG>(cdb[7]) << 8 | cdb[8];
    info->dir = direction_of(srb->SrbFlags, DIR_READ);
    return TRUE;
}

// Called by the system's cancel-safe queue with the IoQueue lock held.
VOID NTAPI tav_csq_insert_irp(PIO_CSQ csq, PIRP irp)
{
    fdx* f = CONTAINING_RECORD(csq, fdx, IoQueue);
    card_cq_info& cq = f->card_cq_info;
    PLIST_ENTRY head = &f->IoQueueHead;

    if (!cq_in_force(f)) {
        TAV_TRACE(TAV_DBG_CQ, "insert IRP 0x%p\n", irp);
        InsertTailList(head, &irp->Tail.Overlay.ListEntry);
        if (cq.csqCnt != 0) {
            cq.cmdQSeq = -1;
            cq.csqCnt = 0;
        }
        return;
    }
    tav_rw_info n;
    if (!tav_csq_rw_info(irp, &n)) {
        InsertTailList(head, &irp->Tail.Overlay.ListEntry);
        return;
    }
    TAV_TRACE(TAV_DBG_INFO, "insert IRP 0x%p dir=%#x lba=%#llx sec=%#x\n", irp, n.dir, n.lba, n.count);

    // A queued set transfer of the read/write cache (a write-back) is a barrier: nothing
    // queued after it moves ahead of it, so a later WRITE to its blocks never reaches the
    // card first.
    PLIST_ENTRY barrier = NULL;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
        if (tav_cache_is_cache_irp(f, CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))) {
            barrier = entry;
        }
    }
    bool past_barrier = barrier == NULL;
    tav_rw_info prev = {0, 0, DIR_READ}; // count 0: no previous R/W entry yet
    ULONGLONG first_lba = 0;
    UCHAR first_dir = DIR_READ;
    bool have_first = false;
    bool seq = true;
    bool inserted = false;
    for (PLIST_ENTRY entry = head->Flink; entry != head; entry = entry->Flink) {
        PIRP queued = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        tav_rw_info e;
        if (entry == barrier) {
            past_barrier = true;
        }
        if (!tav_csq_rw_info(queued, &e)) {
            continue;
        }
        const UCHAR e_dir = direction_of(rw_srb(queued)->SrbFlags, prev.dir);
        if (!have_first) {
            have_first = true;
            first_lba = e.lba;
            first_dir = direction_of(rw_srb(queued)->SrbFlags, DIR_READ);
        }
        if (prev.count != 0 && (prev.lba + prev.count != e.lba || prev.dir != n.dir)) {
            const bool fills_gap = prev.lba + prev.count == n.lba && n.lba + n.count == e.lba && prev.dir == n.dir;
            if (!fills_gap) {
                seq = false;
            }
            if (past_barrier && prev.lba < n.lba && n.lba < e.lba) {
                InsertTailList(entry, &irp->Tail.Overlay.ListEntry); // just before e
                inserted = true;
                break;
            }
        }
        TAV_TRACE(TAV_DBG_CQ, "Traversing this list and find IRP lba=%#llx, sec=%#x, bSeq=%d\n", e.lba, e.count, seq);
        prev = {e.lba, e.count, e_dir};
    }
    TAV_TRACE(TAV_DBG_CQ, "fdx->card_cq_info.csqCnt=%d, fdx->card_cq_info.cmdQSeq=%d, bInsert=%d\n", cq.csqCnt, seq,
              inserted);
    if (!inserted) {
        // The newcomer continues the last queued entry only in its own direction: the walk
        // compared every earlier entry's direction with the newcomer's, this is the last one.
        if (prev.count != 0 && (prev.lba + prev.count != n.lba || prev.dir != n.dir)) {
            seq = false;
        }
        InsertTailList(head, &irp->Tail.Overlay.ListEntry);
        if (!have_first) {
            first_lba = n.lba;
            first_dir = n.dir;
        }
    }
    ++cq.csqCnt;
    if (seq && cq.sdCqPreLastSec != 0) {
        const ULONG expected = cq.sdCqPreLastLba + cq.sdCqPreLastSec;
        if (first_dir != cq.sdCqLastDir || first_lba != expected) {
            seq = false;
        }
        if (first_lba != expected) {
            TAV_TRACE(TAV_DBG_CQ, "sdCqPreLastLba=%#x, sdCqPreLastSec=%x, firstLba=%#x\n", cq.sdCqPreLastLba,
                      cq.sdCqPreLastSec, static_cast<ULONG>(first_lba));
        }
    }
    cq.cmdQSeq = (n.lba >= SEQ_MIN_LBA && seq) ? 1 : 0;
    TAV_TRACE(TAV_DBG_CQ, "fdx->card_cq_info.csqCnt=%d, fdx->card_cq_info.cmdQSeq=%d, bInsert=%d\n", cq.csqCnt,
              n.lba >= SEQ_MIN_LBA ? seq : 0, 1);
}

VOID NTAPI tav_csq_remove_irp(PIO_CSQ csq, PIRP irp)
{
    fdx* f = CONTAINING_RECORD(csq, fdx, IoQueue);
    TAV_TRACE(TAV_DBG_CQ, "remove irp %#x\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(irp)));
    tav_rw_info info;
    if (cq_in_force(f) && tav_csq_rw_info(irp, &info)) {
        --f->card_cq_info.csqCnt;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}
