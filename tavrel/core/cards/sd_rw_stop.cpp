// Ending an open multi-block transfer: the stop before a request that does not continue
// it, and the class cleanup that ends it before power changes, removal or other commands.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_stop_rules.h"

// Closes an open transfer by one of two routes, which sd_comm_cleanup_work chooses from seq_state.
// The PRE_READ and PRE_WRITE states go to sd_stop_seq_rw, where a chip's own slot takes precedence
// over the common stop with its optional CMD13s. The LEGACY state has its own cleanup, which waits
// for the card after the stop. Both common routes return seq_state to SD_SEQ_NONE when they run
// through, so a repeated cleanup finds nothing to do.
int sd_stop_seq_rw(card* card)
{
    cr* cr = sd_cr(card);
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->stop_sequential != nullptr)
        return cr->sd_ops_prot->stop_sequential(card, cr);
    return sd_comm_stop_sequential(card);
}

int sd_comm_stop_sequential(card* card)
{
    sd_card* sd = sd_block(card);
    // The stream is stopped only when the open state and the last direction agree.
    if ((sd->seq_state == SD_SEQ_PRE_READ && sd->last_dir == SD_DIR_READ) ||
        (sd->seq_state == SD_SEQ_PRE_WRITE && sd->last_dir == SD_DIR_WRITE))
        sd40_stop_stream(sd_cr(card), card);
    if (sd_stop_status_before(sd))
        sd_cmd13(card);
    const int stopped = sd_end_open_transfer(card);
    if (stopped != 0)
        return stopped;
    if (sd_stop_status_after(sd))
        sd_cmd13(card);
    return 0;
}

int sd_end_open_transfer(card* card)
{
    sd_card* sd = sd_block(card);
    const int stopped = sd_stop_transmission(card);
    // A failed stop leaves seq_state as it was, so the transfer still counts as open, and rw_retry
    // is set.
    if (stopped != 0) {
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_RSP | SD_ERR_STOP;
        return stopped;
    }
    tav_stall_us(50);
    sd->seq_state = SD_SEQ_NONE;
    const int flushed = sd_wr_reg_field(sd_cr(card), REG_RBCTL, 0x80, 0x80);
    if (flushed != 0)
        sd->sd_err_flag |= SD_ERR_CLOCK;
    return flushed;
}

void sd_stop_seq_rw_cleanup(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (sd->seq_state != SD_SEQ_LEGACY)
        return;
    if (sd_switch_clock(cr, card) != 0)
        return;
    // Unlike sd_end_open_transfer, a failure here is only flagged and the state is cleared anyway;
    // only a failed clock switch leaves it LEGACY.
    if (sd_stop_transmission(card) != 0)
        sd->sd_err_flag |= SD_ERR_RSP;
    if (sd_wait_state_data_ready(cr, card, 8, 1, 1000) != 0)
        sd->sd_err_flag |= SD_ERR_RSP;
    sd->seq_state = SD_SEQ_NONE;
    sd_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
}

int sd_comm_cleanup_work(cr* cr, card* card)
{
    const ULONG seq = sd_block(card)->seq_state;
    if (seq == SD_SEQ_LEGACY) {
        TAV_TRACE(TAV_DBG_SD, "SD: stop transmission SEQ_RW\n");
        sd_stop_seq_rw_cleanup(cr, card);
    } else if (seq == SD_SEQ_PRE_READ || seq == SD_SEQ_PRE_WRITE) {
        if (seq == SD_SEQ_PRE_READ)
            TAV_TRACE(TAV_DBG_SD, "SD: stop transmission PRE_READ\n");
        else
            TAV_TRACE(TAV_DBG_SD, "SD: stop transmission PRE_WRITE\n");
        sd_stop_seq_rw(card);
    }
    return 0;
}
