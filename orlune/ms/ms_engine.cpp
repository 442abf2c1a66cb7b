// The Memory Stick host engine's TPCs: starting one, the interrupt service
// routine with its programmed I/O, and the deferred procedures that end a TPC
// (completion, time-out, removal) or follow the card (insertion, removal).
//
// The interrupt service routine and the deferred procedures agree on the TPC
// in flight (srq, tpc) under one synchronisation with the interrupt
// (sd_sync), so the TPC is taken and ended exactly once.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_hw_resource.h"
#include "../scsi/scsi_rw_setup.h"
#include "../sd/sd_host.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

// Negative, so KeSetTimer takes it as a time relative to now, in units of 100 ns: 10 * 10000000
// units.
constexpr LONGLONG TPC_TIMEOUT = -10LL * 10000000; // 10 s

// KeInsertQueueDpc returns FALSE when the DPC is already queued. It then runs once for both
// requests, which works because the DPCs here take their state from the record and not from
// arguments.
void queue_dpc(PKDPC dpc)
{
    if (!KeInsertQueueDpc(dpc, nullptr, nullptr))
        TRACE("KeInsertQueueDpc, error\n");
}

// With blocks = 8 and length = 512 this gives 4096; with blocks = 0 the length stands alone, so a
// 32-byte register transfer gives 32.
ULONG tpc_bytes(const ms_tpc_req* tpc) { return tpc->blocks ? tpc->blocks * tpc->length : tpc->length; }

// Starts the TPC: byte count, code, then the control byte that starts it.
void ms_send_tpc(ms* ms, ms_tpc_req* tpc)
{
    chip_write32(ms->ioaddr, pq::REG_BYTE_COUNT, tpc_bytes(tpc));
    chip_write8(ms->ioaddr, pq::REG_MS_TPC, tpc->tpc);
    UCHAR ctrl = pq::MS_TPC_CTRL_START;
    if (tpc->buf_type == MS_BUS_IS_MDL)
        ctrl |= pq::MS_TPC_CTRL_DMA;
    if (tpc->int_flag)
        ctrl |= pq::MS_TPC_CTRL_INT;
    chip_write8(ms->ioaddr, pq::REG_MS_TPC_CTRL, ctrl);
}

// The whole programmed-I/O part of the TPC through the data port, 4 bytes per access.
void ms_pio(ms* ms, ms_tpc_req* tpc, bool read)
{
    PUCHAR p = static_cast<PUCHAR>(tpc->buffer);
    const ULONG total = tpc_bytes(tpc);
    while (tpc->done < total) {
        // The last access may carry fewer than 4 bytes. A total of 6 takes two accesses, n = 4 and
        // then n = 2; the port is still accessed 32 bits wide, but only n bytes of the buffer are
        // touched.
        const ULONG n = total - tpc->done < 4 ? total - tpc->done : 4;
        if (read) {
            // The lowest byte comes first: 0x44332211 is stored as 11 22 33 44. The write branch
            // packs bytes in the same order and leaves unused high bytes 0.
            const ULONG v = chip_read32(ms->ioaddr, pq::REG_DATA_PORT);
            for (ULONG i = 0; i < n; ++i)
                p[tpc->done + i] = static_cast<UCHAR>(v >> (8 * i));
        } else {
            ULONG v = 0;
            for (ULONG i = 0; i < n; ++i)
                v |= static_cast<ULONG>(p[tpc->done + i]) << (8 * i);
            chip_write32(ms->ioaddr, pq::REG_DATA_PORT, v);
        }
        tpc->done += n;
    }
}

// Runs inside the interrupt service routine, with the data bits of the status. It moves programmed
// I/O itself, but leaves the next DMA chunk to dma_dpc.
void ms_irq_data(ms* ms, ULONG bits)
{
    fdo_pdx* pdx = ms->pdx;
    ms_tpc_req* tpc = ms->tpc;
    // take_tpc clears the pointer when a TPC ends, so a data interrupt that arrives later finds
    // none and there is no buffer to fill.
    if (tpc == nullptr) {
        ERR_RECORD(pdx);
        TRACE("ms_irq_data: no TPC, intmask %x, XXXXXXXXXXXXXXXX\n", bits);
        return;
    }
    if (bits & pq::MS_INT_DMA_END) {
        pdx->bDmaReady = 0;
        if (Scsi_DmaHasNextChunk(pdx))
            queue_dpc(&ms->dma_dpc);
    }
    const ULONG pio_bits = bits & (pq::MS_INT_READ_READY | pq::MS_INT_WRITE_READY);
    if (pio_bits == 0)
        return;
    // For a DMA TPC the buffer field points to an MDL; ms_pio would treat the MDL structure itself
    // as data bytes.
    if (tpc->buf_type != MS_BUF_PIO) {
        ERR_RECORD(pdx);
        TRACE("ms_irq_data: buffer ready for a DMA TPC, XXXXXXXXXXXXXXXX\n");
        return;
    }
    ms_pio(ms, tpc, (pio_bits & pq::MS_INT_READ_READY) != 0);
}

void ms_wake(ms_wait* w) { KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE); }

// Carries the record into take_tpc and brings the detached wait back out.
struct take_ctx {
    struct ms* rec;
    ms_wait* srq;
};

// Runs through sd_sync, so the interrupt routine sees either the whole TPC or none. The caller
// that receives a non-null srq is the one that must wake the waiter; a later caller gets null.
BOOLEAN NTAPI take_tpc(PVOID Context)
{
    take_ctx* t = static_cast<take_ctx*>(Context);
    t->srq = t->rec->srq;
    t->rec->srq = nullptr;
    t->rec->tpc = nullptr;
    return TRUE;
}

struct mark_ctx {
    struct ms* rec;
    bool in_flight;
};

// Marks the TPC in flight as aborted; its done DPC then ends it.
BOOLEAN NTAPI mark_aborted(PVOID Context)
{
    // srq decides whether a TPC is in flight, and tpc is followed only then. The abort bit is
    // added with OR, so engine errors recorded earlier are kept.
    mark_ctx* m = static_cast<mark_ctx*>(Context);
    m->in_flight = m->rec->srq != nullptr;
    if (m->in_flight)
        m->rec->tpc->error |= MS_ERR_ABORTED;
    return TRUE;
}

// The common end of a TPC, whether it finished, failed or was aborted. It detaches the TPC first
// and wakes the thread last: the wait and the request live on stacks that may be gone once the
// event is set.
VOID NTAPI ms_tasklet_done(PKDPC, PVOID Context, PVOID, PVOID)
{
    ms* ms = static_cast<struct ms*>(Context);
    fdo_pdx* pdx = ms->pdx;
    KeCancelTimer(&ms->timeout_timer);
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    take_ctx t{ms, nullptr};
    sd_sync(pdx, take_tpc, &t);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
    // Nothing is left to wake when an earlier run of this DPC has already taken the TPC.
    if (t.srq == nullptr) {
        TRACE("srq == NULL\n");
        return;
    }
    ms_wake(t.srq);
}

// Aborts the TPC in flight: the engine is reset and the TPC ends with bit 16.
void abort_tpc(ms* ms, PCSTR why)
{
    fdo_pdx* pdx = ms->pdx;
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    mark_ctx m{ms, false};
    sd_sync(pdx, mark_aborted, &m);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
    if (!m.in_flight) {
        TRACE("%s: tpc == NULL\n", why);
        return;
    }
    ERR_RECORD(pdx);
    TRACE("%s, Resetting controller, XXXXXXXXXXXXXXXX\n", why);
    // The reset comes before the done DPC is queued, so the waiter is not released from here while
    // the engine still works on its buffer. Queueing the DPC by hand means the end does not depend
    // on an interrupt from the reset engine.
    ms_reset(ms);
    queue_dpc(&ms->done_dpc);
}

VOID NTAPI ms_tasklet_timeout(PKDPC, PVOID Context, PVOID, PVOID)
{
    ms* ms = static_cast<struct ms*>(Context);
    card_err_check_device_status(ms->pdx);
    abort_tpc(ms, "ms_tasklet_timeout");
}

// Does the work of a card change that the interrupt routine puts off; card_inserted, set there,
// tells which way it went. The remove lock is held throughout, and when it cannot be acquired the
// change is dropped.
VOID NTAPI ms_tasklet_card(PKDPC, PVOID Context, PVOID, PVOID)
{
    ms* ms = static_cast<struct ms*>(Context);
    fdo_pdx* pdx = ms->pdx;
    TRACE("ms_tasklet_card ===>\n");
    if (!NT_SUCCESS(acquire_removelock(&pdx->RemoveLock))) {
        ERR_RECORD(pdx);
        TRACE("acquire_removelock, XXXXXXXXXXXXXXXX\n");
        return;
    }
    ms_power_off(ms);
    if (ms->card_inserted) {
        TRACE("MS card is inserted\n");
        // An initialisation is already under way, so no second one is requested; only the idle
        // timer is stopped.
        if (ms->ms_is_in_init_card) {
            KeCancelTimer(&pdx->Rtd3IdleTimer);
            TRACE("ms_is_in_init_card == 1\n");
        } else {
            // The request bit is set before the event, so the thread it wakes finds the work.
            pdx->CardInitRequest |= CARD_INIT_MS;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
        }
    } else {
        TRACE("MS card is removed\n");
        // These hold data read from the card that left; cleared, they cannot be taken for the next
        // card's.
        RtlZeroMemory(ms->boot_page, sizeof(ms->boot_page));
        RtlZeroMemory(ms->sys_info, sizeof(ms->sys_info));
        abort_tpc(ms, "Card removed during transfer");
        // The LUN serves one card at a time: a card still in the SD slot
        // becomes the medium again through its initialisation.
        if (pdx->sd->card_inserted) {
            pdx->CardInitRequest |= CARD_INIT_SD;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
        }
        if (pdx->ext.uExtRtMode) {
            IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
        } else if (pdx->ext.uExtEnableIcon) {
            pdx->IconRequest |= CARD_INIT_MS;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    release_removelock(&pdx->RemoveLock);
}

// Queued by ms_irq_data when a chunk has ended and another remains, which moves the set-up of the
// next chunk out of the interrupt routine.
VOID NTAPI ms_tasklet_dma(PKDPC, PVOID Context, PVOID, PVOID)
{
    Scsi_DmaNextChunk(static_cast<struct ms*>(Context)->pdx);
}

} // namespace

// Must run before the first TPC or interrupt, since both use these objects. High importance puts
// the done and DMA DPCs at the front of the processor's queue, because a waiting thread or a
// stalled transfer depends on them.
void ms_init_record(ms* ms)
{
    KeInitializeDpc(&ms->card_dpc, ms_tasklet_card, ms);
    KeInitializeDpc(&ms->done_dpc, ms_tasklet_done, ms);
    KeSetImportanceDpc(&ms->done_dpc, HighImportance);
    KeInitializeDpc(&ms->dma_dpc, ms_tasklet_dma, ms);
    KeSetImportanceDpc(&ms->dma_dpc, HighImportance);
    KeInitializeTimer(&ms->timeout_timer);
    KeInitializeDpc(&ms->timeout_dpc, ms_tasklet_timeout, ms);
}

ULONG Ms__Pnp_StartDevice(fdo_pdx* pdx) { return ms_reset(pdx->ms); }

ULONG Ms__Pnp_StopDevice(fdo_pdx* pdx)
{
    ms* ms = pdx->ms;
    KeCancelTimer(&ms->timeout_timer);
    ms_power_off(ms);
    chip_write32(ms->ioaddr, pq::REG_MS_INT_ENABLE, 0);
    return 0;
}

// The record holds a single srq and tpc, so callers must run one TPC at a time; a second would
// overwrite the first one's wait. Without a card, or during removal, the engine is not touched and
// the result is MS_ERR_NOT_STARTED.
ULONG mshc_wait_for_tpc(ms* ms, ms_tpc_req* tpc)
{
    tpc->error = 0;
    tpc->done = 0;
    if (!ms->card_inserted) {
        TRACE("mshc_wait_for_tpc: the card is removed\n");
        tpc->error = MS_ERR_NOT_STARTED;
        return tpc->error;
    }
    if (ms->pdx->IsRemove) {
        tpc->error = MS_ERR_NOT_STARTED;
        return tpc->error;
    }
    LARGE_INTEGER due;
    due.QuadPart = TPC_TIMEOUT;
    // Armed before the TPC starts, so that the done DPC finds a timer to cancel. Armed afterwards,
    // it could be left running with no TPC in flight.
    KeSetTimer(&ms->timeout_timer, due, &ms->timeout_dpc);
    ms_wait w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    w.tpc = tpc;
    // tpc is set before srq, because mark_aborted takes a non-null srq as leave to write through
    // tpc. Both are set before the start, as the interrupt may come at once.
    ms->tpc = tpc;
    ms->srq = &w;
    ms_send_tpc(ms, tpc);
    // The time-out DPC bounds the wait: it ends the TPC.
    KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, nullptr);
    return tpc->error;
}

BOOLEAN ms_irq(fdo_pdx* pdx)
{
    ms* ms = pdx->ms;
    if (ms == nullptr || ms->ioaddr == nullptr)
        return FALSE;
    const ULONG status = chip_read32(ms->ioaddr, pq::REG_MS_INT_STATUS);
    // Zero means that the interrupt came from elsewhere; all ones is what a removed reader
    // returns. Neither is claimed.
    if (status == 0 || status == 0xFFFFFFFF)
        return FALSE;
    if (status & pq::MS_INT_CARD_CHANGE) {
        TRACE("MS CARD_INSERT, CARD_REMOVE, intmask: %x\n", status);
        if ((status & pq::MS_INT_CARD_CHANGE) == pq::MS_INT_CARD_CHANGE) {
            ERR_RECORD(pdx);
            TRACE("Invalid interrupt: %x\n", status);
        }
        // Both bits at once count as a removal.
        if (status & pq::MS_INT_CARD_REMOVE) {
            ms->card_inserted = 0;
            ms->led_state = 0;
            // The medium is withdrawn at once on removal. An insertion publishes nothing here, as
            // the card has yet to be initialised.
            ms_update_media_card(ms);
        } else {
            ms->card_inserted = 1;
            ms->led_state = 1;
        }
        chip_write32(ms->ioaddr, pq::REG_MS_INT_STATUS, status & pq::MS_INT_CARD_CHANGE);
        queue_dpc(&ms->card_dpc);
    }
    // Data is served before the end of the TPC: once done_dpc is queued, it may run on another
    // processor and clear ms->tpc, and bytes still in the port would have no buffer.
    if (status & pq::MS_INT_DATA_MASK) {
        chip_write32(ms->ioaddr, pq::REG_MS_INT_STATUS, status & pq::MS_INT_DATA_MASK);
        ms_irq_data(ms, status & pq::MS_INT_DATA_MASK);
    }
    if (status & pq::MS_INT_TPC_MASK) {
        chip_write32(ms->ioaddr, pq::REG_MS_INT_STATUS, status & pq::MS_INT_TPC_MASK);
        if (status & pq::MS_INT_TPC_ERRORS) {
            // The engine's error bits are kept at their status positions, and several interrupts
            // can add to them. mshc_wait_for_tpc returns the sum, so 0 means success.
            if (ms->tpc)
                ms->tpc->error |= status & pq::MS_INT_TPC_ERRORS;
            else
                TRACE("TPC error %x without a TPC\n", status);
        }
        queue_dpc(&ms->done_dpc);
    }
    if (status & pq::MS_INT_OVER_CURRENT) {
        TRACE("Card is consuming too much power\n");
        chip_write32(ms->ioaddr, pq::REG_MS_INT_STATUS, pq::MS_INT_OVER_CURRENT);
        if (pdx->ext.uExtEnOverCurrent) {
            pdx->media_card.err_word = 3;
            ms->over_current = 3;
        }
    }
    // Bits that no branch above handles are traced and written back as well, and the interrupt is
    // still claimed.
    const ULONG known = pq::MS_INT_CARD_CHANGE | pq::MS_INT_DATA_MASK | pq::MS_INT_TPC_MASK | pq::MS_INT_OVER_CURRENT;
    if (status & ~known) {
        TRACE("Unexpected interrupt: %x\n", status);
        chip_write32(ms->ioaddr, pq::REG_MS_INT_STATUS, status & ~known);
    }
    return TRUE;
}
