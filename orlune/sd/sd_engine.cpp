// The SD host engine's requests: sending a command, arming a data phase, the
// interrupt service routine and the deferred procedures that finish a
// request (completion, time-out) or follow the card (insertion, removal).
//
// The interrupt service routine and the deferred procedures agree on the
// request in flight (srq and its parts) under one synchronisation with the
// interrupt (sd_sync): a deferred procedure changes them only inside it, so
// it never sees the interrupt service routine half-way.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "../chip/general_regs.h"
#include "../ms/ms_host.h"
#include "../pnp/pnp_hw_resource.h"
#include "../scsi/scsi_rw_setup.h"
#include "sd_host.h"
#include "sd_regs.h"
#include "../frame/trace.h"
#include "../scsi/worker_threads.h"

namespace {

constexpr LONGLONG SECOND = 10000000; // 100-ns units

// The request ended: wakes its caller.
void signal_done(mmc_request* srq)
{
    // The request and its event live on the waiting caller's stack, so nothing may touch srq once
    // the event is set.
    KeSetEvent(srq->event, IO_NO_INCREMENT, FALSE);
}

void queue_dpc(sd_host* sd, PKDPC dpc)
{
    // FALSE means the DPC is already queued. The pending run then serves both requests, so this is
    // only counted.
    if (!KeInsertQueueDpc(dpc, nullptr, nullptr)) {
        ++sd->cnt_dpc_busy;
        TRACE("KeInsertQueueDpc, error\n");
    }
}

// Bytes of the data port into the buffer, or from it, for one block.
void sd_pio_block(sd_host* sd, mmc_data* data)
{
    PUCHAR buffer = static_cast<PUCHAR>(data->buffer);
    // With kind set, buffer is an MDL and needs a system mapping first. If that fails, the
    // counters stay unchanged and no byte moves.
    if (data->kind) {
        PMDL mdl = static_cast<PMDL>(data->buffer);
        buffer = static_cast<PUCHAR>(mdl_system_address(mdl));
        if (buffer == nullptr) {
            ERR_RECORD(sd->pdx);
            TRACE("MmGetSystemAddressForMdlSafe, XXXXXXXXXXXXXXXX\n");
            return;
        }
    }
    const bool read = data->flags & MMC_DATA_READ;
    ULONG left_in_block = data->blksz;
    // Two limits apply: the block being served and what is left of the whole request. A 512-byte
    // block takes 128 port accesses; a 6-byte one takes two, of 4 and 2 bytes.
    while (left_in_block > 0 && data->remaining > 0) {
        ULONG n = 4;
        if (n > left_in_block)
            n = left_in_block;
        if (n > data->remaining)
            n = data->remaining;
        PUCHAR p = buffer + data->bytes_xfered;
        if (read) {
            // The lowest byte of the port word is the first in memory. Going byte by byte keeps
            // the access within n bytes and independent of the buffer's alignment.
            const ULONG v = chip_read32(sd->ioaddr, pq::REG_DATA_PORT);
            for (ULONG i = 0; i < n; ++i)
                p[i] = static_cast<UCHAR>(v >> (8 * i));
        } else {
            // Starting from 0 pads a short last word with zero bytes.
            ULONG v = 0;
            for (ULONG i = 0; i < n; ++i)
                v |= static_cast<ULONG>(p[i]) << (8 * i);
            chip_write32(sd->ioaddr, pq::REG_DATA_PORT, v);
        }
        // bytes_xfered is the buffer offset and carries over from block to block; remaining tells
        // sdhci_data_irq whether to arm another block.
        data->bytes_xfered += n;
        data->remaining -= n;
        left_in_block -= n;
    }
}

// Arms a data phase: its byte count (one block by programmed I/O) and the
// transfer control.
void sd_prepare_data(sd_host* sd, mmc_data* data)
{
    // Set before the hardware is started, because the interrupt routine and the time-out both find
    // the data phase through this pointer.
    sd->data = data;
    ULONG count = data->blksz * data->blocks;
    // Eight blocks of 512 bytes are armed as 4096 bytes for DMA, but as 512 by programmed I/O,
    // where sdhci_data_irq arms each further block.
    if (!data->kind && count > data->blksz)
        count = data->blksz;
    chip_write32(sd->ioaddr, pq::REG_BYTE_COUNT, count);
    UCHAR ctrl = pq::SD_DATA_START;
    if (data->flags & MMC_DATA_WRITE)
        ctrl |= pq::SD_DATA_WRITE;
    if (data->kind)
        ctrl |= pq::SD_DATA_DMA;
    // Written last, since it carries the start bit and the byte count must already be in place.
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, ctrl);
}

void sd_read_response(sd_host* sd, mmc_command* cmd)
{
    if (!(cmd->flags & MMC_RSP_PRESENT))
        return;
    // A short response fills only resp[0]; the other words keep what the caller put there, which
    // is why sd_wait_for_cmd zeroes them.
    const ULONG words = (cmd->flags & MMC_RSP_136) ? 4 : 1;
    for (ULONG i = 0; i < words; ++i)
        cmd->resp[i] = swap_ulong(chip_read32(sd->ioaddr, pq::REG_SD_RESPONSE + 4 * i));
}

// Sends a command; a stop command becomes `stop`, any other `cmd` (with a read
// data phase armed now, a write one only preset).
void sd_send_command(sd_host* sd, mmc_command* cmd, bool is_stop)
{
    // Separate pointers tell sdhci_cmd_irq which command an interrupt belongs to, and
    // mark_timed_out which one is overdue.
    if (is_stop) {
        sd->stop = cmd;
    } else {
        sd->cmd = cmd;
        if (sd->srq && sd->srq->data) {
            // Read data can follow the command at once, so the phase must be armed before it is
            // sent. Write data has to wait for the response, and sdhci_cmd_irq arms it then.
            if (sd->srq->data->flags & MMC_DATA_READ)
                sd_prepare_data(sd, sd->srq->data);
            else
                chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, pq::SD_DATA_WRITE);
        }
    }
    chip_write8(sd->ioaddr, pq::REG_SD_CMD_INDEX, static_cast<UCHAR>(cmd->opcode | pq::SD_CMD_INDEX_START));
    sd->last_opcode = cmd->opcode;
    // last_arg keeps the argument in the form the register receives, not as cmd->arg holds it.
    sd->last_arg = swap_ulong(cmd->arg);
    chip_write32(sd->ioaddr, pq::REG_SD_ARGUMENT, sd->last_arg);
    // The test is on the opcode, not on is_stop, because sd_stop sends its CMD12 as an ordinary
    // command.
    UCHAR ctrl = cmd->opcode == 12 ? pq::SD_CMD_CTRL_ALWAYS | pq::SD_CMD_CTRL_STOP : pq::SD_CMD_CTRL_ALWAYS;
    if (cmd->flags & MMC_RSP_PRESENT) {
        // The 136-bit test must come first: MMC_RSP_R2 is 7 and so carries MMC_RSP_CRC too, and
        // would otherwise be taken for a 48-bit response. MMC_RSP_R3 is 1 and reaches the last
        // branch.
        if (cmd->flags & MMC_RSP_136)
            ctrl |= pq::SD_CMD_RESP_136;
        else if (cmd->flags & MMC_RSP_CRC)
            ctrl |= pq::SD_CMD_RESP_48_CRC;
        else
            ctrl |= pq::SD_CMD_RESP_48;
    }
    // Timers are armed at or below DISPATCH_LEVEL only.
    if (KeGetCurrentIrql() <= DISPATCH_LEVEL)
        sd_start_cmd_timer(sd);
    else
        queue_dpc(sd, &sd->timer_start_dpc);
    // The control register comes after index, argument and timer request, so everything the
    // command needs is set up beforehand.
    chip_write8(sd->ioaddr, pq::REG_SD_CMD_CTRL, ctrl);
}

void sd_start_request(sd_host* sd, mmc_request* srq)
{
    sd->has_cmd = srq->cmd != nullptr;
    sd->has_data = srq->data != nullptr;
    sd->has_stop = srq->stop != nullptr;
    if (srq->data)
        srq->data->remaining = srq->data->blksz * srq->data->blocks;
    // The request is published before any register is written, as the send path and the interrupt
    // handlers look up its data and stop parts through sd->srq.
    sd->srq = srq;
    // With a command, sd_send_command takes care of the data phase. Only a request without one, as
    // sd_wait_for_data builds, arms the data here.
    if (srq->cmd)
        sd_send_command(sd, srq->cmd, false);
    else if (srq->data)
        sd_prepare_data(sd, srq->data);
}

void sdhci_cmd_irq(sd_host* sd, ULONG bits)
{
    // No command is in flight, for instance when the done DPC has already taken the request; the
    // registers are recorded and nothing else changes.
    if (sd->cmd == nullptr && sd->stop == nullptr) {
        ERR_RECORD(sd->pdx);
        TRACE("sd->cmd == NULL && sd->stop == NULL, intmask: %x, XXXXXXXXXXXXXXXX\n", bits);
        sd_take_snapshot(sd);
        return;
    }
    const bool is_stop = sd->stop != nullptr;
    mmc_command* cmd = is_stop ? sd->stop : sd->cmd;
    // Clearing the pointer marks this part as ended, so a later time-out is charged to whatever is
    // still in flight.
    if (is_stop)
        sd->stop = nullptr;
    else
        sd->cmd = nullptr;
    // The raw status bits become the error code. A read phase armed earlier is dropped, because
    // the failed command ends the whole request.
    if (bits & pq::SD_INT_CMD_ERRORS) {
        ERR_RECORD(sd->pdx);
        TRACE("opcode: %x, is_stop: %x, cmd->error: %x, XXXXXXXXXXXXXXXX\n", cmd->opcode, is_stop ? 1 : 0,
              bits & pq::SD_INT_CMD_ERRORS);
        cmd->error = bits & pq::SD_INT_CMD_ERRORS;
        sd->data = nullptr;
        queue_dpc(sd, &sd->done_dpc);
        return;
    }
    if (bits & pq::SD_INT_CMD_DONE)
        sd_read_response(sd, cmd);
    mmc_data* data = sd->srq ? sd->srq->data : nullptr;
    // Without data, or after the stop command, nothing more is to come and the request is
    // complete. Otherwise it stays open until sdhci_data_irq ends it.
    if (data == nullptr || is_stop) {
        queue_dpc(sd, &sd->done_dpc);
        return;
    }
    // The card has answered, so write data may flow now; a read phase was armed before the command
    // went out.
    if (data->flags & MMC_DATA_WRITE)
        sd_prepare_data(sd, data);
}

void sdhci_data_irq(sd_host* sd, ULONG bits)
{
    mmc_data* data = sd->data;
    if (data == nullptr) {
        ERR_RECORD(sd->pdx);
        TRACE("sd->data == NULL, XXXXXXXXXXXXXXXX\n");
        sd_take_snapshot(sd);
        return;
    }
    // An error ends the phase at once, without waiting for the transfer-done bit.
    if (bits & pq::SD_INT_DATA_ERRORS) {
        ERR_RECORD(sd->pdx);
        TRACE("sdhci_data_irq, intmask: %x, XXXXXXXXXXXXXXXX\n", bits);
        data->error = bits & pq::SD_INT_DATA_ERRORS;
    } else {
        // Both branches make the same call, since sd_pio_block takes its direction from
        // data->flags.
        if (bits & pq::SD_INT_READ_READY)
            sd_pio_block(sd, data);
        else if (bits & pq::SD_INT_WRITE_READY)
            sd_pio_block(sd, data);
        // Only the check happens at interrupt level; setting up the next chunk is left to a DPC.
        if ((bits & pq::SD_INT_DMA_STEP) && Scsi_DmaHasNextChunk(sd->pdx))
            queue_dpc(sd, &sd->dma_dpc);
        // Until the transfer-done bit arrives, sd->data stays set and further interrupts continue
        // the same phase.
        if (!(bits & pq::SD_INT_XFER_DONE))
            return;
    }
    // The error can also come from mark_card_removed, which sets it while the phase is running. No
    // stop command is sent on this path.
    if (data->error) {
        sd->data = nullptr;
        queue_dpc(sd, &sd->done_dpc);
        return;
    }
    // Programmed I/O returns here after every block. With 8 blocks of 512 bytes, 3584 remain after
    // the first, and the phase is armed again seven times.
    if (!data->kind && data->remaining > 0) {
        sd_prepare_data(sd, data);
        return;
    }
    sd->data = nullptr;
    // The stop command extends the same request: its own interrupt queues the done DPC, not this
    // one.
    if (sd->srq && sd->srq->stop)
        sd_send_command(sd, sd->srq->stop, true);
    else
        queue_dpc(sd, &sd->done_dpc);
}

// A card event in the history: 1 insert, 2 remove, 3 both bits at once.
void log_card_event(sd_host* sd, ULONG event)
{
    // The history is a ring of 16 two-bit entries in one ULONG. Index 17 maps to entry 1, shift 2,
    // whose old value is cleared before the new event goes in.
    const ULONG shift = 2 * (sd->event_index & 15);
    sd->event_history = (sd->event_history & ~(3u << shift)) | (event << shift);
    ++sd->event_index;
}

// ---- deferred procedures: their request changes run synchronised with the ISR

struct done_take {
    sd_host* sd;
    mmc_request* srq;
};

// Taking and clearing the pointers in one synchronised step lets a request be completed only once.
// A second run gets null, and a late interrupt finds no part to act on.
BOOLEAN NTAPI take_finished_request(PVOID Context)
{
    done_take* t = static_cast<done_take*>(Context);
    sd_host* sd = t->sd;
    t->srq = sd->srq;
    sd->srq = nullptr;
    sd->cmd = nullptr;
    sd->data = nullptr;
    sd->stop = nullptr;
    return TRUE;
}

VOID NTAPI sdhci_tasklet_done(PKDPC, PVOID Context, PVOID, PVOID)
{
    sd_host* sd = static_cast<sd_host*>(Context);
    fdo_pdx* pdx = sd->pdx;
    // FALSE means the timer was no longer pending, as when its expiry led here through the
    // time-out DPC. It is counted and completion goes on.
    if (!KeCancelTimer(&sd->cmd_timer)) {
        ++sd->cnt_cancel_failed;
        TRACE("bCancelTimerRes == FALSE\n");
    }
    // The order is IoLock first and the interrupt synchronisation inside it, as in the other DPCs
    // here. The AtDpcLevel form fits because a DPC already runs at DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    done_take t{sd, nullptr};
    sd_sync(pdx, take_finished_request, &t);
    mmc_request* srq = t.srq;
    bool error = false;
    if (srq == nullptr) {
        ERR_RECORD(pdx);
        TRACE("srq == NULL, XXXXXXXXXXXXXXXX\n");
    } else {
        if (srq->cmd && srq->cmd->error) {
            ERR_RECORD(pdx);
            TRACE("srq->cmd->error: %x, XXXXXXXXXXXXXXXX\n", srq->cmd->error);
            error = true;
        }
        if (srq->data && srq->data->error) {
            ERR_RECORD(pdx);
            TRACE("srq->data->error: %x, XXXXXXXXXXXXXXXX\n", srq->data->error);
            error = true;
        }
        if (srq->data && srq->stop && srq->stop->error) {
            ERR_RECORD(pdx);
            TRACE("srq->stop->error: %x, XXXXXXXXXXXXXXXX\n", srq->stop->error);
            // A failed stop command is reported as an error of the data, so a caller that checks
            // only the data record still sees it.
            srq->data->error = SD_ERR_STOP;
            error = true;
        }
    }
    // The engine is reset before the caller wakes, so its next request does not start on the
    // failed state.
    if (error)
        sd_reset(sd);
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
    // Called last and outside the lock: it wakes the owner of srq, after which the record may be
    // gone.
    if (srq)
        srq->done(srq);
}

struct timeout_mark {
    sd_host* sd;
    bool queued;
};

// The first part in flight gets the time-out.
BOOLEAN NTAPI mark_timed_out(PVOID Context)
{
    timeout_mark* m = static_cast<timeout_mark*>(Context);
    sd_host* sd = m->sd;
    // During tuning the time-out counters stand still, but the error is set and the request ended
    // all the same.
    const bool counted = !sd->scard.tuning_active;
    if (sd->srq == nullptr) {
        if (counted)
            ++sd->cnt_no_request;
        return TRUE;
    }
    // During a read both sd->data and sd->cmd can be set; the data record then gets the error and
    // cmd->error stays as it was.
    if (sd->data) {
        sd->data->error = SD_ERR_TIMEOUT;
        if (counted)
            ++sd->cnt_data_timeouts;
    } else if (sd->cmd) {
        sd->cmd->error = SD_ERR_TIMEOUT;
        if (counted)
            ++sd->cnt_cmd_timeouts;
    } else if (sd->stop) {
        sd->stop->error = SD_ERR_TIMEOUT;
    } else {
        // The request is still there but no part is in flight, as between the interrupt routine
        // ending the last part and the done DPC taking it. Leaving queued false avoids a second
        // completion.
        if (counted)
            ++sd->cnt_idle_timeouts;
        return TRUE;
    }
    m->queued = true;
    return TRUE;
}

VOID NTAPI sdhci_tasklet_timeout(PKDPC, PVOID Context, PVOID, PVOID)
{
    sd_host* sd = static_cast<sd_host*>(Context);
    fdo_pdx* pdx = sd->pdx;
    ERR_RECORD(pdx);
    TRACE("sdhci_tasklet_timeout ===>\n");
    card_err_check_device_status(pdx);
    sd->card_rdy_timeout = 1;
    if (sd->scard.tuning_active) {
        ERR_RECORD(pdx);
        TRACE("sdxc tuning timeout\n");
    } else {
        ++sd->cnt_timeouts;
    }
    KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
    timeout_mark m{sd, false};
    // Sampled before the synchronised step and used only to choose the trace below.
    const bool in_flight = sd->srq != nullptr;
    sd_sync(pdx, mark_timed_out, &m);
    if (m.queued) {
        ERR_RECORD(pdx);
        TRACE("Timeout waiting for hardware interrupt, XXXXXXXXXXXXXXXX\n");
        // The snapshot has to precede the done DPC, whose sd_reset would change the registers it
        // records.
        sd_take_snapshot(sd);
        // The time-out only marks the error; completion goes through the done DPC, so reset and
        // wake-up happen in one place.
        queue_dpc(sd, &sd->done_dpc);
    } else if (in_flight) {
        ERR_RECORD(pdx);
        TRACE("cmd, data, stop == NULL, XXXXXXXXXXXXXXXX\n");
    } else {
        ERR_RECORD(pdx);
        TRACE("sd->srq == NULL\n");
    }
    KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
}

// A card removed mid-request: its parts fail with "no card"; the command
// timer then ends the request.
BOOLEAN NTAPI mark_card_removed(PVOID Context)
{
    sd_host* sd = static_cast<sd_host*>(Context);
    if (sd->srq == nullptr)
        return TRUE;
    TRACE("Card removed during transfer, special case, .....\n");
    if (sd->srq->cmd)
        sd->srq->cmd->error = SD_ERR_NO_CARD;
    if (sd->srq->data)
        sd->srq->data->error = SD_ERR_NO_CARD;
    return TRUE;
}

VOID NTAPI sdhci_tasklet_card(PKDPC, PVOID Context, PVOID, PVOID)
{
    sd_host* sd = static_cast<sd_host*>(Context);
    fdo_pdx* pdx = sd->pdx;
    TRACE("sdhci_tasklet_card ===>\n");
    // The remove lock is held to the end of the procedure, so the device cannot finish removal
    // while its slot and events are in use.
    if (!NT_SUCCESS(acquire_removelock(&pdx->RemoveLock))) {
        ERR_RECORD(pdx);
        TRACE("acquire_removelock, XXXXXXXXXXXXXXXX\n");
        return;
    }
    // The slot goes dark at every change; an insertion is powered again by
    // the initialisation it asks for.
    card_power_ctrl(pdx, pq::SLOT_SD, FALSE);
    chip_write8(sd->ioaddr, pq::REG_SD_SIGNAL_18V, 0);
    // This reads the present state rather than the event that queued the DPC, so several quick
    // changes served by one run end in the latest state.
    if (sd->card_inserted) {
        TRACE("sd card is inserted\n");
        if (sd->sd_is_in_init_card) {
            ERR_RECORD(pdx);
            TRACE("sd_is_in_init_card == 1, RemoveLock.IoCount: %x\n", pdx->RemoveLock.IoCount);
        } else {
            // The request bit is set before the event, so the thread that wakes finds it.
            pdx->CardInitRequest |= CARD_INIT_SD;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
            KeSetEvent(&pdx->LedCtrlEvent, IO_NO_INCREMENT, FALSE);
        }
    } else {
        TRACE("sd card is removed\n");
        RtlZeroMemory(sd->cid, sizeof(sd->cid));
        // The pending stop would address a card that is no longer there.
        KeCancelTimer(&sd->stop_timer);
        KeAcquireSpinLockAtDpcLevel(&pdx->IoLock);
        sd_sync(pdx, mark_card_removed, sd);
        KeReleaseSpinLockFromDpcLevel(&pdx->IoLock);
        // A Memory Stick still in its slot becomes the medium again.
        if (pdx->ms->card_inserted) {
            pdx->CardInitRequest |= CARD_INIT_MS;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
        }
        if (pdx->ext.uExtRtMode) {
            // Asks the Plug and Play manager to query the bus for its children again, now that the
            // card is out.
            IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
        } else if (pdx->ext.uExtEnableIcon) {
            pdx->IconRequest |= CARD_INIT_SD;
            KeSetEvent(&pdx->CardInitEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    release_removelock(&pdx->RemoveLock);
}

VOID NTAPI sdhci_tasklet_stop(PKDPC, PVOID Context, PVOID, PVOID)
{
    sd_host* sd = static_cast<sd_host*>(Context);
    TRACE("sdhci_tasklet_stop ===>\n");
    Scsi_SendStopContinueRw(sd->pdx->Fdo);
}

VOID NTAPI sdhci_timer_start(PKDPC, PVOID Context, PVOID, PVOID)
{
    sd_start_cmd_timer(static_cast<sd_host*>(Context));
}

VOID NTAPI sdhci_dma_next(PKDPC, PVOID Context, PVOID, PVOID)
{
    Scsi_DmaNextChunk(static_cast<sd_host*>(Context)->pdx);
}

} // namespace

// Must run before the interrupt routine can queue any of these DPCs. Each gets the record itself
// as context, so the record has to outlive every queued DPC and armed timer.
void sd_init_record(sd_host* sd, PDEVICE_OBJECT Fdo)
{
    UNREFERENCED_PARAMETER(Fdo);
    KeInitializeDpc(&sd->card_dpc, sdhci_tasklet_card, sd);
    KeSetImportanceDpc(&sd->card_dpc, HighImportance);
    KeInitializeDpc(&sd->done_dpc, sdhci_tasklet_done, sd);
    KeSetImportanceDpc(&sd->done_dpc, HighImportance);
    KeInitializeDpc(&sd->dma_dpc, sdhci_dma_next, sd);
    KeSetImportanceDpc(&sd->dma_dpc, HighImportance);
    KeInitializeDpc(&sd->timer_start_dpc, sdhci_timer_start, sd);
    KeInitializeTimer(&sd->cmd_timer);
    KeInitializeTimer(&sd->card_rdy_timer);
    KeInitializeDpc(&sd->timeout_dpc, sdhci_tasklet_timeout, sd);
    KeInitializeTimer(&sd->stop_timer);
    KeInitializeDpc(&sd->stop_dpc, sdhci_tasklet_stop, sd);
    KeSetImportanceDpc(&sd->stop_dpc, HighImportance);
}

void sd_start_cmd_timer(sd_host* sd)
{
    ULONG seconds = sd->long_transfer ? sd->ext.uSdExtTimeoutLongIo : sd->ext.uSdExtTimeoutShortIo;
    // The tuning time-out takes precedence over both the long and the short one.
    if (sd->tuning_timeout_select)
        seconds = sd->ext.uSdExtTimeoutTuning;
    LARGE_INTEGER due;
    // A negative value is a time relative to now: 10 seconds become -100000000 units.
    due.QuadPart = -static_cast<LONGLONG>(seconds) * SECOND;
    // Setting a timer that is still pending restarts it, so a stop command gets a full period of
    // its own after the data.
    KeSetTimer(&sd->cmd_timer, due, &sd->timeout_dpc);
}

void sd_do_request(sd_host* sd, mmc_request* srq)
{
    const bool gone = sd->pdx->IsRemove != 0;
    // Without a card or reader the request fails at once: no register is touched, no event is set,
    // and the errors are in the records on return.
    if (!sd->card_inserted || gone) {
        if (!gone)
            TRACE("sd->card_inserted == 0\n");
        if (srq->cmd)
            srq->cmd->error = SD_ERR_NO_CARD;
        if (srq->data)
            srq->data->error = SD_ERR_NO_CARD;
        return;
    }
    KEVENT event;
    // The event is on this stack frame, which is sound only because the wait below has no time
    // limit and ends when the done callback signals it.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    srq->event = &event;
    srq->done = signal_done;
    sd_start_request(sd, srq);
    // The command timer bounds every request: the time-out DPC ends it.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // At the identification clock a pause follows each command; CMD11 is exempt unless
    // uSdExtSwitchVoltageHaveDelay is set.
    if (sd->clock == CARD_MIN_CLOCK && srq->cmd &&
        (srq->cmd->opcode != 11 || sd->ext.uSdExtSwitchVoltageHaveDelay))
        delay_us(sd->ext.uSdExtInitCmdDelayUs);
}

ULONG sd_wait_for_cmd(sd_host* sd, mmc_command* cmd)
{
    RtlZeroMemory(cmd->resp, sizeof(cmd->resp));
    // The engine writes error only on failure, so a leftover value from an earlier use would read
    // as a new one.
    cmd->error = 0;
    mmc_request srq = {};
    srq.cmd = cmd;
    sd_do_request(sd, &srq);
    return cmd->error;
}

ULONG sd_wait_for_data(sd_host* sd, mmc_data* data)
{
    // Only the error is reset. bytes_xfered is left alone, so programmed I/O continues at the
    // buffer offset the caller set.
    data->error = 0;
    mmc_request srq = {};
    srq.data = data;
    sd_do_request(sd, &srq);
    return data->error;
}

ULONG sd_stop(sd_host* sd)
{
    mmc_command cmd = {};
    cmd.opcode = 12;
    cmd.flags = MMC_RSP_R1B;
    const ULONG err = sd_wait_for_cmd(sd, &cmd);
    // The data control is cleared whether or not CMD12 succeeded.
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
    return err;
}

void sd_take_snapshot(sd_host* sd)
{
    PUCHAR io = sd->ioaddr;
    if (io == nullptr)
        return;
    // The fixed entries take 13 of the 19 words, so the register range in the second loop may span
    // at most six bytes. Each snapshot overwrites the one before.
    ULONG* s = sd->snapshot;
    ULONG i = 0;
    s[i++] = chip_read32(io, pq::REG_ADMA_CTRL);
    s[i++] = chip_read32(io, pq::REG_DMA_ADDRESS);
    s[i++] = chip_read16(io, pq::REG_CARD_CLK_SELECT);
    const ULONG slot_regs[] = {pq::REG_CARD_SELECT, pq::REG_CARD_DETECT_STATUS, pq::REG_SLOT_POWER,
                               pq::REG_SLOT_OUTPUT};
    for (ULONG reg : slot_regs)
        s[i++] = chip_read8(io, reg);
    s[i++] = chip_read32(io, pq::REG_BYTE_COUNT);
    s[i++] = chip_read8(io, pq::REG_SNAPSHOT_80);
    s[i++] = chip_read8(io, pq::REG_SD_CMD_INDEX);
    s[i++] = chip_read32(io, pq::REG_SD_ARGUMENT);
    for (ULONG reg = pq::REG_SD_CMD_CTRL; reg <= pq::REG_SD_CLK_DELAY; ++reg)
        s[i++] = chip_read8(io, reg);
    s[i++] = chip_read32(io, pq::REG_SD_INT_STATUS);
    s[i++] = chip_read32(io, pq::REG_SD_INT_ENABLE);
}

BOOLEAN sdhci_irq(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    if (sd == nullptr || sd->ioaddr == nullptr) {
        ERR_RECORD(pdx);
        TRACE("sdhci_irq, sd == NULL, XXXXXXXXXXXXXXXX\n");
        return FALSE;
    }
    ULONG status = chip_read32(sd->ioaddr, pq::REG_SD_INT_STATUS);
    // Zero means the interrupt belongs to another source; all ones is what reads return once the
    // device has left the bus. FALSE lets other handlers on the line have it.
    if (status == 0 || status == 0xFFFFFFFF)
        return FALSE;
    sd->last_status = status;
    if (status & pq::SD_INT_CARD_CHANGE) {
        TRACE("CARD_INSERT, CARD_REMOVE, intmask: %x\n", status);
        if ((status & pq::SD_INT_CARD_CHANGE) == pq::SD_INT_CARD_CHANGE) {
            ERR_RECORD(pdx);
            TRACE("Invalid interrupt: %x\n", status);
            log_card_event(sd, 3);
        }
        // Both bits at once count as a removal.
        if (status & pq::SD_INT_CARD_REMOVE) {
            // With both bits set the event is already logged as 3, so it is not logged again as a
            // removal.
            if ((status & pq::SD_INT_CARD_CHANGE) != pq::SD_INT_CARD_CHANGE)
                log_card_event(sd, 2);
            sd->card_inserted = 0;
            sd->led_state = LED_CARD_REMOVED;
            sd_update_media_card(sd);
        } else {
            log_card_event(sd, 1);
            sd->card_inserted = 1;
            sd->led_state = LED_CARD_INIT;
        }
        // Writing the handled bits back acknowledges them; the others stay pending for the
        // branches below.
        chip_write32(sd->ioaddr, pq::REG_SD_INT_STATUS, status & pq::SD_INT_CARD_CHANGE);
        queue_dpc(sd, &sd->card_dpc);
    }
    if (status & (pq::SD_INT_CMD_TIMEOUT | pq::SD_INT_DATA_TIMEOUT)) {
        ERR_RECORD(pdx);
        TRACE("TIMEOUT_ERR: intmask: %x\n", status);
    }
    if (status & pq::SD_INT_CMD_MASK) {
        // Acknowledged before the handler runs, because the handler can start a data phase whose
        // own interrupt a later write might erase.
        chip_write32(sd->ioaddr, pq::REG_SD_INT_STATUS, status & pq::SD_INT_CMD_MASK);
        sdhci_cmd_irq(sd, status & pq::SD_INT_CMD_MASK);
    }
    // Data comes after the command, so when one status reports both, the response is stored before
    // the data can complete the request.
    if (status & pq::SD_INT_DATA_MASK) {
        chip_write32(sd->ioaddr, pq::REG_SD_INT_STATUS, status & pq::SD_INT_DATA_MASK);
        sdhci_data_irq(sd, status & pq::SD_INT_DATA_MASK);
    }
    if (status & pq::SD_INT_OVER_CURRENT_ERR) {
        ERR_RECORD(pdx);
        TRACE("SD_INT_OVER_CURRENT_ERR, intmask: %x\n", status);
        // The condition is acknowledged in any case; the setting only decides whether it is
        // recorded.
        chip_write32(sd->ioaddr, pq::REG_SD_INT_STATUS, pq::SD_INT_OVER_CURRENT_ERR);
        if (pdx->ext.uExtEnOverCurrent) {
            pdx->media_card.err_word = 3;
            sd->scard.over_current = 3;
        }
    }
    const ULONG known = pq::SD_INT_CARD_CHANGE | pq::SD_INT_CMD_MASK | pq::SD_INT_DATA_MASK |
                        pq::SD_INT_OVER_CURRENT_ERR | pq::SD_INT_ERROR_SUMMARY;
    // Unexpected bits are recorded and acknowledged so they do not remain pending. The error
    // summary bit counts as known and is not written back here.
    if (status & ~known) {
        ERR_RECORD(pdx);
        TRACE("intmask: %x\n", status);
        sd_take_snapshot(sd);
        chip_write32(sd->ioaddr, pq::REG_SD_INT_STATUS, status & ~known);
    }
    return TRUE;
}
