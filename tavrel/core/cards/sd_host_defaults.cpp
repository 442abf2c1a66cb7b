// Host-side defaults of the SD operation table that the reset and the preparations share:
// prepare-reset, the initial clock and timing, pad drive, block counters, data-idle wait.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr USHORT REG_CLK_DIV = 0xFC03;
constexpr USHORT REG_SEQ_PREREAD = 0xFD70; // bit 0: the sequential pre-read

} // namespace

// The shared form leaves both optional steps off: no trace of the init-mode registers and no
// clearing of the sequential pre-read bit.
int sd_comm_prepare_reset(cr* cr, card* card) { return sd_prepare_reset_as(cr, card, sd_reset_form{29, 0x80, false, false}); }

// The card's record is cleared before any hardware step, because sd_comm_set_init_para returns
// early while sd_type is a UHS-II one and would leave timing and clock as they were. On a failure
// the record stays cleared.
int sd_prepare_reset_as(cr* cr, card* card, const sd_reset_form& form)
{
    sd_card* sd = sd_block(card);
    // With asic_code 0 the clock is 2, whatever the form asks for.
    sd->sd_clock = cr->asic_code != 0 ? form.asic_clock : 2;
    sd->sd_type = 0;
    sd->rca = 0;
    sd->seq_state = SD_SEQ_NONE;
    sd->ready_for_data = 0;
    sd->sd_lock_status = 0;
    sd->sd_lock_status2 = 0;
    sd->capacity = 0;
    card->capacity = 0;
    sd->sd40_dev_id = 0;
    sd->tmode = 0;
    // This failure code goes back unchanged, and none of the register writes below has happened
    // yet.
    const int para = sd_set_init_para(cr, card);
    if (para != 0) {
        CR_FAIL(cr);
        return para;
    }
    sd_wr_reg(cr, SD_REG_CFG1, 0xFF, form.cfg1);
    if (form.trace_init_mode) {
        UCHAR v = 0;
        cr_rd_reg(cr, REG_CLK_DIV, &v);
        TAV_TRACE(TAV_DBG_SD, "Init mode CLK_DIV:%#x\n", v);
        cr_rd_reg(cr, SD_REG_CFG1, &v);
        TAV_TRACE(TAV_DBG_SD, "Init mode SD_CFG1:%#x\n", v);
    }
    sd_wr_reg(cr, 0xFDA7, 0xFF, 0x00);
    sd_wr_reg(cr, 0xFDA8, 0xFF, 0x00);
    sd_wr_reg(cr, SD_REG_ENGINE_CTL, 0x44, 0x44);
    sd_wr_reg(cr, SD_REG_CFG3, 0x10, 0x00);
    sd_wr_reg(cr, 0xFDB8, 0x07, 0x00);
    if (form.clear_seq_preread)
        sd_wr_reg(cr, REG_SEQ_PREREAD, 0x01, 0x00);
    if (cr_select_card(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// UHS-II types return success with nothing touched. For the others sd_clock is read only after
// sd_choose_proper_clock has run, so the switch uses the value chosen there.
int sd_comm_set_init_para(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    if (sd_is_uhs2(sd->sd_type)) {
        TAV_TRACE(TAV_DBG_SD, "Exit %s\n", __func__);
        return 0;
    }
    if (sd_set_sample_push_timing(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_choose_proper_clock(cr, card);
    if (cr_switch_clock(cr, card, int(sd->sd_clock)) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// A nonzero flag takes the 1.8 V option values, zero the 3.3 V ones. finish_round passes 1 once
// the card has switched its signalling.
int sd_comm_select_drive(cr* cr, int flag_1v8)
{
    const option& o = cr->option;
    sd_wr_reg(cr, 0xFD5A, 0xFF, flag_1v8 ? o.sd30_clk_drive_sel_1v8 : o.sd30_clk_drive_sel_3v3);
    sd_wr_reg(cr, 0xFD5E, 0xFF, flag_1v8 ? o.sd30_cmd_drive_sel_1v8 : o.sd30_cmd_drive_sel_3v3);
    sd_wr_reg(cr, 0xFD5F, 0xFF, flag_1v8 ? o.sd30_dat_drive_sel_1v8 : o.sd30_dat_drive_sel_3v3);
    return 0;
}

// Only the low 16 bits fit the register pair: 512 (0x200) is written as high 0x02 and low 0x00,
// while 65536 would be written as 0.
int sd_comm_set_blk_count(cr* cr, ULONG count)
{
    TAV_TRACE(TAV_DBG_SD, "REG_SD_BLOCK_CNT_L = 0x%x\n", count & 0xFF);
    TAV_TRACE(TAV_DBG_SD, "REG_SD_BLOCK_CNT_H = 0x%x\n", (count >> 8) & 0xFF);
    sd_wr_reg(cr, SD_REG_BLOCK_CNT_H, 0xFF, UCHAR(count >> 8));
    sd_wr_reg(cr, SD_REG_BLOCK_CNT_L, 0xFF, UCHAR(count));
    return 0;
}

// Same 16-bit split as the block count: 8 bytes give low 0x08 and high 0x00, 512 bytes give low
// 0x00 and high 0x02.
int sd_comm_set_byte_count_per_blk(cr* cr, ULONG count)
{
    TAV_TRACE(TAV_DBG_SD, "REG_SD_BYTE_CNT_L = 0x%x\n", count & 0xFF);
    TAV_TRACE(TAV_DBG_SD, "REG_SD_BYTE_CNT_H = 0x%x\n", (count >> 8) & 0xFF);
    sd_wr_reg(cr, SD_REG_BYTE_CNT_L, 0xFF, UCHAR(count));
    sd_wr_reg(cr, SD_REG_BYTE_CNT_H, 0xFF, UCHAR(count >> 8));
    return 0;
}

// Idle is bit 7 of the state register. It is polled up to 100 times with 100 us between reads, so
// a stuck engine costs about 10 ms before the 4 is returned.
int sd_comm_wait_data_idle(cr* cr)
{
    UCHAR state = 0;
    for (int i = 0; i < 100; i++) {
        sd_rd_reg(cr, SD_REG_DATA_STATE, &state);
        if (state & 0x80) {
            TAV_TRACE(TAV_DBG_SD, "SD_DATA_STATE: 0x%02x\n", state);
            return 0;
        }
        tav_stall_us(100);
    }
    TAV_TRACE(TAV_DBG_SD, "SD_DATA_STATE: 0x%02x\n", state);
    return 4;
}
