// Sectors of a READ(10) or WRITE(10) to and from the SD card: the continuous
// transfer (an open CMD18/CMD25 that sequential requests continue), the single
// request, the card-ready poll and the clock-reduction recovery.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "../frame/pdx.h"
#include "sd_card.h"
#include "sd_clocks.h"
#include "sd_regs.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG SECTOR = 512;
// Kernel timers count in units of 100 ns, so 10000000 is one second; the negated values used below
// are relative times.
constexpr LONGLONG SECOND = 10000000;
constexpr LONGLONG CARD_READY_LIMIT = 6 * SECOND;
constexpr LONGLONG CONTINUOUS_IDLE = SECOND;
constexpr ULONG R1_READY_FOR_DATA = 1u << 8;
constexpr ULONG R1_STATE_SHIFT = 9;
constexpr ULONG R1_STATE_MASK = 0xF;
constexpr ULONG R1_STATE_TRAN = 4;
constexpr ULONG SLOW_CLOCK_MHZ = 20;
// Pause between two status polls of a busy card: the poll is bounded by the
// card-ready timer and does not keep the bus busy without a break.
constexpr ULONG READY_POLL_GAP_US = 100;

struct rw_request {
    mmc_command cmd;
    mmc_data data;
    mmc_command stop;
    bool has_stop;
};

// continuous leaves a multi-block command without a stop so that a later request can continue it.
// One block uses CMD17 or CMD24 only if the setting allows; otherwise it is a multi-block transfer
// of length one.
void build_request(sd_host* sd, const scsi_io* io, bool continuous, rw_request* r)
{
    RtlZeroMemory(r, sizeof(*r));
    const bool single = io->block_count == 1 && sd->ext.uSdExtSingleRdWrCmd;
    r->cmd.opcode = io->write ? (single ? 24 : 25) : (single ? 17 : 18);
    r->cmd.flags = MMC_RSP_R1;
    // Byte-addressed cards take an offset: sector 100 becomes 51200. The product fits 32 bits for
    // sectors below 8388608, which is 4 GB.
    r->cmd.arg = (sd->scard.state & MMC_STATE_BLOCKADDR) ? io->lba : io->lba * SECTOR;
    r->data.blksz = SECTOR;
    r->data.blocks = io->block_count;
    r->data.flags = io->write ? MMC_DATA_WRITE : MMC_DATA_READ;
    r->data.kind = io->use_dma;
    // The meaning of buffer depends on kind: an MDL for DMA, a system address for programmed I/O.
    r->data.buffer = io->use_dma ? static_cast<PVOID>(io->mdl) : io->system_address;
    r->data.total = io->total_bytes;
    r->has_stop = !continuous && !single;
    if (r->has_stop) {
        r->stop.opcode = 12;
        r->stop.flags = MMC_RSP_R1B;
    }
}

bool slow_clock(const fdo_pdx* pdx) { return pdx->ClockMhzShadow <= SLOW_CLOCK_MHZ; }

// Setting a timer that is already queued restarts it, so each successful request grants the open
// transfer another second.
void arm_stop_timer(sd_host* sd)
{
    LARGE_INTEGER due;
    due.QuadPart = -CONTINUOUS_IDLE;
    KeSetTimer(&sd->stop_timer, due, &sd->stop_dpc);
}

void clear_continuous(sd_host* sd)
{
    sd->cont_opcode = 0;
    sd->cont_lba = 0;
}

void trace_failure(sd_host* sd, PCSTR who, const scsi_io* io, ULONG arg)
{
    ERR_RECORD(sd->pdx);
    TRACE("%s <===, sd->clock: (%u), is_write: %x, lba: %x, cmd.arg: %x, lba_len: %x\n", who,
          static_cast<unsigned>(sd->clock), io->write, io->lba, arg, io->block_count);
}

// Continues the open transfer if the request fits, otherwise stops it and sends a new command. On
// success it records where the next request must start.
ULONG read_write_plus(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    scsi_io* io = pdx->scsi_io;
    // The idle timer must not expire while this request is using the transfer.
    KeCancelTimer(&sd->stop_timer);
    // Such a request moves no data; it only closes an open transfer. If the stop fails it is sent
    // once more, but the request still reports failure.
    if (io->vendor_flag) {
        if (!sd->cont_opcode)
            return 0;
        TRACE("last read/write, cmd: %02x, lba: 0x%x\n", sd->cont_opcode, sd->cont_lba);
        clear_continuous(sd);
        const ULONG err = sd_stop(sd);
        if (err) {
            ERR_RECORD(pdx);
            TRACE("sd_stop: %x\n", err);
            sd_stop(sd);
            return 1;
        }
        return 0;
    }
    rw_request r;
    build_request(sd, io, true, &r);
    bool continue_open = false;
    if (sd->cont_opcode) {
        // Both direction and position must match. A CMD18 of 8 sectors at 100 leaves cont_lba at
        // 108, so a read at 108 continues, while a read at 109 or a write stops the transfer
        // first.
        if (sd->cont_opcode == r.cmd.opcode && sd->cont_lba == io->lba) {
            continue_open = true;
        } else {
            clear_continuous(sd);
            const ULONG err = sd_stop(sd);
            if (err) {
                ERR_RECORD(pdx);
                TRACE("sd_stop: %x\n", err);
                return 1;
            }
        }
    }
    ULONG err = 0;
    // A continued transfer needs no ready check and no command; it goes straight to the data
    // phase.
    if (!continue_open) {
        err = sd_check_card_is_ready(sd);
        if (err) {
            ERR_RECORD(pdx);
            TRACE("sd_check_card_is_ready: %x\n", err);
        } else {
            if (slow_clock(pdx))
                delay_us(sd->ext.uSdExtBfSendCmdDelayUs);
            sd_clk_select_write_bit(sd, io->write);
            chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
            err = sd_wait_for_cmd(sd, &r.cmd);
            if (err) {
                ERR_RECORD(pdx);
                TRACE("cmd.error: %x\n", err);
            }
        }
    }
    if (!err) {
        sd->long_transfer = io->block_count > sd->ext.uSdExtLongXferSector;
        sd_start_cmd_timer(sd);
        err = sd_wait_for_data(sd, &r.data);
        sd->long_transfer = 0;
        if (err) {
            ERR_RECORD(pdx);
            TRACE("data.error: %x\n", err);
        }
    }
    if (err) {
        ERR_RECORD(pdx);
        TRACE("cmd.resp[0]: %x\n", r.cmd.resp[0]);
        trace_failure(sd, "sd_scsi_read_write_plus", io, r.cmd.arg);
        // After an error no request may continue this transfer, so the next one sends its own
        // command.
        clear_continuous(sd);
        return 1;
    }
    // CMD17 and CMD24 end by themselves after one block and leave nothing to continue.
    if (r.cmd.opcode == 17 || r.cmd.opcode == 24) {
        clear_continuous(sd);
        chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
    } else {
        sd->cont_opcode = r.cmd.opcode;
        sd->cont_lba = io->lba + io->block_count;
    }
    io->bytes_done = io->block_count * SECTOR;
    io->total_bytes = 0;
    arm_stop_timer(sd);
    return 0;
}

// One command, its data and the stop command, then the card's programming.
ULONG read_write_single(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    scsi_io* io = pdx->scsi_io;
    if (io->vendor_flag)
        return 0; // nothing is ever left open this way
    rw_request r;
    build_request(sd, io, false, &r);
    sd_clk_select_write_bit(sd, io->write);
    ULONG err = sd_check_card_is_ready(sd);
    if (err) {
        ERR_RECORD(pdx);
        TRACE("sd_check_card_is_ready: %x\n", err);
        return err;
    }
    if (slow_clock(pdx))
        delay_us(sd->ext.uSdExtBfSendCmdDelayUs);
    mmc_request srq = {};
    srq.cmd = &r.cmd;
    srq.data = &r.data;
    // A null stop is passed for CMD17 and CMD24, which need none.
    srq.stop = r.has_stop ? &r.stop : nullptr;
    sd->long_transfer = io->block_count > sd->ext.uSdExtLongXferSector;
    sd_do_request(sd, &srq);
    sd->long_transfer = 0;
    // The command error is tested first, because the data result has no meaning if the command
    // failed.
    if (r.cmd.error) {
        ERR_RECORD(pdx);
        TRACE("cmd.error: %x\n", r.cmd.error);
        return r.cmd.error;
    }
    if (r.data.error) {
        ERR_RECORD(pdx);
        TRACE("data.error: %x\n", r.data.error);
        // The engine sends no stop command after a failed data phase.
        if (io->block_count > 1)
            sd_stop(sd);
        return r.data.error;
    }
    // The card programs written data after the transfer ends. Waiting here means success is
    // reported only once it is back in the transfer state.
    if (io->write) {
        chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
        err = sd_check_card_is_ready(sd);
        if (err) {
            ERR_RECORD(pdx);
            TRACE("sd_check_card_is_ready: %x\n", err);
            return err;
        }
    }
    io->bytes_done = io->block_count * SECTOR;
    io->total_bytes = 0;
    return 0;
}

} // namespace

// Polls the card status until it is ready or six seconds have passed. Returns 0 when ready, 1 on
// timeout, or the error of the status command.
ULONG sd_check_card_is_ready(sd_host* sd)
{
    // Cleared before the timer starts; a flag left from an earlier timeout would end the poll at
    // once.
    sd->card_rdy_timeout = 0;
    LARGE_INTEGER due;
    due.QuadPart = -CARD_READY_LIMIT;
    KeSetTimer(&sd->card_rdy_timer, due, &sd->timeout_dpc);
    ULONG result;
    for (;;) {
        if (sd->card_rdy_timeout) {
            TRACE("sd->card_rdy_timeout: %x\n", sd->card_rdy_timeout);
            result = 1;
            break;
        }
        ULONG status = 0;
        const ULONG err = sd_send_status(sd, &status);
        if (err) {
            ERR_RECORD(sd->pdx);
            TRACE("sd_send_status: %x\n", err);
            result = err;
            break;
        }
        // Both conditions are needed, as a card can have buffer space while in another state. A
        // status of 0x900 passes: bit 8 is set and 0x900 >> 9 is 4.
        if ((status & R1_READY_FOR_DATA) && ((status >> R1_STATE_SHIFT) & R1_STATE_MASK) == R1_STATE_TRAN) {
            result = 0;
            break;
        }
        delay_us(READY_POLL_GAP_US);
    }
    // Every exit from the loop comes through here, so the timer does not stay armed after the
    // poll.
    KeCancelTimer(&sd->card_rdy_timer);
    return result;
}

void sd_close_continuous(sd_host* sd)
{
    KeCancelTimer(&sd->stop_timer);
    if (!sd->cont_opcode)
        return;
    TRACE("last read/write,   cmd: %02x, lba: %x\n", sd->cont_opcode, sd->cont_lba);
    // Cleared before the stop, so the transfer no longer counts as open even if the stop fails.
    clear_continuous(sd);
    const ULONG err = sd_stop(sd);
    if (err) {
        ERR_RECORD(sd->pdx);
        TRACE("sd_stop: %x\n", err);
        sd_stop(sd);
    }
}

ULONG sd_scsi_read_write(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    if (pdx->CardSelectShadow != pq::CARD_SELECT_SD)
        sd_card_active_ctrl(sd, 1);
    const bool plus = sd->ext.uSdExtTuneUpSpeed != 0;
    const ULONG err = plus ? read_write_plus(pdx) : read_write_single(pdx);
    if (!err)
        return 0;
    // A non-zero result ends the request here, with neither a snapshot nor a clock reduction.
    if (card_err_check_device_status(pdx))
        return 1;
    if (!plus) {
        trace_failure(sd, "sd_scsi_read_write", pdx->scsi_io, 0);
        sd_take_snapshot(sd);
    }
    // Recovery prepares the card for later requests; this one still returns 1 and is not repeated
    // here.
    if (sd->ext.uSdExtIoErrReduceClk) {
        TRACE("sd->uSdExtIoErrReduceClk == 1\n");
        sd_reduce_clock_reinit(sd);
    }
    return 1;
}

// Picks the next lower clock after an I/O error and initialises the card again. The choice travels
// in sd_err_init_clk and uhs_off, which sd_init_card reads.
void sd_reduce_clock_reinit(sd_host* sd)
{
    if (sd->clock > HS_CLOCK_LIMIT_KHZ) {
        const ULONG i = sd_clock_step(g_uhs_clk_array, UHS_CLK_COUNT, sd->clock);
        TRACE("sdxc uhs clock, i: %x, g_uhs_clk_array[i]: (%u), sd->clock: (%u)\n", i,
              static_cast<unsigned>(i < UHS_CLK_COUNT ? g_uhs_clk_array[i] : 0), static_cast<unsigned>(sd->clock));
        TRACE("sd->clock: (%u), i: %x\n", static_cast<unsigned>(sd->clock), i);
        if (i + 1 >= UHS_CLK_COUNT) {
            // No slower UHS step is left, so the card restarts with the configured clocks but
            // without UHS-I.
            sd->sd_err_init_clk = 0;
            sd->uhs_off = 1;
        } else {
            sd->sd_err_init_clk = g_uhs_clk_array[i + 1];
            sd->uhs_off = 0;
        }
    } else {
        const ULONG i = sd_clock_step(g_sd_clk_array, SD_CLK_COUNT, sd->clock);
        TRACE("sdhc clock, i: %x, g_sd_clk_array[i]: (%u), sd->clock: (%u)\n", i,
              static_cast<unsigned>(i < SD_CLK_COUNT ? g_sd_clk_array[i] : 0), static_cast<unsigned>(sd->clock));
        TRACE("sd->clock: (%u), i: %x\n", static_cast<unsigned>(sd->clock), i);
        // The last two table entries are not reduced further; the card is reported as failed
        // without another initialisation.
        if (i + 2 >= SD_CLK_COUNT) {
            sd_card_is_error(sd);
            return;
        }
        sd->sd_err_init_clk = g_sd_clk_array[i + 1];
        sd->uhs_off = 1;
    }
    if (sd_init_card(sd))
        sd_card_is_error(sd);
}
