// The SD class read/write: ready the card, switch to its clock, end an open transfer the
// request does not continue, prepare the command and the chip's DMA, move the data, and
// hand any failure to the recovery.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_regs.h"
#include "core/scsi.h"
#include "core/scsi_layer.h"
#include "core/tr_pcie.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_stop_rules.h"

namespace {

void sd_print_srb_info(const srb* srb, ULONGLONG lba, ULONG count)
{
    if (srb->data_dir == DATA_FROM_DEVICE)
        TAV_TRACE(TAV_DBG_SD, "sd_rw: Read %d %s from 0x%I64x\n", count, count < 2 ? "sector" : "sectors", lba);
    else
        TAV_TRACE(TAV_DBG_SD, "sd_rw: Write %d %s to 0x%I64x\n", count, count < 2 ? "sector" : "sectors", lba);
}

int rw_failed(cr* cr, card* card)
{
    sd_process_rw_fail(card);
    const ULONG t = sd_block(card)->sd_type;
    if (!sd_is_uhs2(t) && !sd_in_mode(t, SD_TYPE_DDR200))
        cr->adma3_allowed = 0;
    cr->adma3_active = cr->adma3_allowed;
    CR_FAIL(cr);
    return 1;
}

} // namespace

int sd_check_seq(card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    if (scsi_get_lba_and_len(srb, &lba, &count) != 0 || !sd_continues(sd, ULONG(srb->data_dir), lba)) {
        sd->seq_num = 0;
        return 0;
    }
    if (!sd_is_uhs2(sd->sd_type) || !sd_cr(card)->option.sd40_special_seq_en)
        return 1;
    // UHS-II special sequencing: runs of even counts (writes also whole N_FCU units)
    // count towards opening a stream; an odd count ends the run unless a transfer is open.
    TAV_TRACE(TAV_DBG_SD, "sector_cnt=%#x \n", count);
    if (count & 1) {
        sd->seq_num = 0;
        return sd->seq_state != SD_SEQ_NONE ? 1 : 0;
    }
    if (srb->data_dir == DATA_FROM_DEVICE)
        sd->seq_num++;
    else if (sd->n_fcu != 0 && count % sd->n_fcu == 0)
        sd->seq_num++;
    else
        sd->seq_num = 0;
    TAV_TRACE(TAV_DBG_SD, "sd_card->seq_num=%#x \n", sd->seq_num);
    return 1;
}

int sd_switch_clock(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (sd_is_uhs2(sd->sd_type)) {
        TAV_TRACE(TAV_DBG_SD, "Exit from %s\n", __func__);
        return 0;
    }
    if (cr_select_card(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    bool retune = false;
    if (sd_is_tuned_mode(sd->sd_type) && sd->retune_pending && ULONG(cr->cur_clock) != sd->sd_clock) {
        sd->retune_pending = 0;
        retune = true;
    }
    if (cr_switch_clock(cr, card, int(sd->sd_clock)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    if (!retune)
        return 0;
    const ULONG t = sd->sd_type;
    int tuned;
    if (mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        tuned = mmc_ddr_tuning(cr, card);
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS200))
        tuned = mmc_sdr_tuning(cr, card);
    else if (sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200))
        tuned = sd_ddr_tuning(cr, card);
    else
        tuned = sd_sdr_tuning(cr, card);
    if (tuned != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int sd_comm_rw(cr* cr, card* card, srb* srb)
{
    sd_card* sd = sd_block(card);
    ULONGLONG lba = 0;
    ULONG count = 0;
    const int decoded = scsi_get_lba_and_len(srb, &lba, &count);
    if (decoded != 0)
        return decoded;
    sd_print_srb_info(srb, lba, count);
    if (sd_check_card_ready(card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    // A request past the card's end never reaches the card (a byte-addressed card would
    // wrap its 32-bit address into other sectors), and the buffer must hold exactly the
    // sectors the card will move.
    if (count == 0 || lba >= card->capacity || count > card->capacity - lba ||
        ULONGLONG(srb->request_bufflen) != ULONGLONG(count) * 512) {
        TAV_TRACE(TAV_DBG_ERROR, "sd_rw: sectors 0x%I64x+%u beyond the card\n", lba, count);
        CR_FAIL(cr);
        return 1;
    }
    sd->sd_err_flag = 0;
    if (sd_switch_clock(cr, card) != 0) {
        sd->sd_err_flag |= SD_ERR_CLOCK;
        return rw_failed(cr, card);
    }
    if (sd->seq_state == SD_SEQ_LEGACY && !sd_check_seq(card, srb)) {
        // Under ADMA3 the chip's preparation puts the CMD12 at the head of its next chain.
        if (cr->adma3_active) {
            TAV_TRACE(TAV_DBG_SD, "ADMA3 need PRE CMD12!\n");
            cr->adma3_rw_flags |= 1;
        } else if (sd_stop_seq_rw(card) != 0) {
            return rw_failed(cr, card);
        }
        sd->seq_state = SD_SEQ_NONE;
    }
    const bool uhs2 = sd_is_uhs2(sd->sd_type);
    if ((uhs2 ? sd_prepare_uhsii_rw(card, srb) : sd_prepare_legacy_rw(card, srb)) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Prepare for r/w fail\n");
        return rw_failed(cr, card);
    }
    const int moved = tr_pcie_transfer_data(cr->tr, TR_CARD_SD, srb->request_buffer, srb->request_bufflen, 0,
                                            srb->data_dir, uhs2 ? cr->option.sd40_timeout : cr->option.sdTransferTimeout);
    // kc51 sets bit 3 of its DMA configuration for a read (the read's batch or chain); it
    // is cleared once the read is over, whatever became of it.
    if (sd_chip_is(cr, ids::KC51_DEVICE_ID) && srb->data_dir == DATA_FROM_DEVICE)
        cr_wr_reg(cr, REG_DMA_CFG, KC51_DMA_CFG_READ, 0x00);
    if (moved < 0) {
        sd_process_transfer_error(card, moved);
        return rw_failed(cr, card);
    }
    sd->last_sec_cnt = count;
    sd->last_lba = lba;
    sd->last_dir = ULONG(srb->data_dir);
    if (uhs2 && sd->seq_state == SD_SEQ_NONE)
        sd_wr_reg_field(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, 0);
    return 0;
}
