// Error processing of the legacy bus: the register dump, the handling of a failed command
// and of a failed data transfer, and the read/write recovery that climbs one rung per
// attempt of the core's read/write loop.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_ladder.h"
#include "sd40.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr ULONG DDR200_RETUNE_CLOCK = 320;

} // namespace

// An ADMA3 chain that failed: its end (or 1250 polls 200 us apart), then both engines
// stopped.
void sd_adma3_wait_and_stop(cr* cr)
{
    cr_wait_sd_transfer_end(cr);
    cr_host_write(cr, HOST_CMD_CTRL, cr_host_read(cr, HOST_CMD_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
    cr_host_write(cr, HOST_DATA_CTRL, cr_host_read(cr, HOST_DATA_CTRL) | HOST_ENGINE_STOP);
    KeMemoryBarrier();
}

namespace {

// Re-tune at a lower clock: the request is kept when the clock did not change.
int retune_step(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    sd->retune_pending = 1;
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->auto_tune_clock != nullptr)
        return cr->sd_ops_prot->auto_tune_clock(cr, card);
    if (cr->asic_code == 0) {
        if (sd->sd_clock >= 5 && sd->sd_clock <= 10)
            sd->sd_clock--;
    } else if (sd->sd_clock > 30) {
        sd->sd_clock -= 20;
    }
    if (sd_switch_clock(cr, card) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// Identify the card again. The reset power-cycles the card, so an eMMC cache that holds
// acknowledged writes is flushed first. When the flush fails the card is not reset, which
// would lose what the cache holds: the request ends failed, so the caller learns of it,
// and the card stays in use for the next one.
int reset_step(cr* cr, card* card)
{
    if (sd_flush_before_power_cycle(cr, card) != 0) {
        card->rw_retry = 0;
        return 0;
    }
    return sd_reset_card(cr, card);
}

int sd_process_rw_fail_legacy(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const ULONG attempt = ULONG(card->rw_attempt);
    switch (sd_legacy_rung(sd->sd_type, sd->sd_err_flag, attempt, sd->sd_clock, sd_chip_is(cr, ids::KC32_DEVICE_ID))) {
    case sd_rung::none:
        return 0;
    case sd_rung::retune:
    case sd_rung::ddr200_retune:
        retune_step(cr, card);
        return 0;
    case sd_rung::hs_retune:
        sd_wr_reg(cr, 0xFDA7, 0x08, 0x00);
        retune_step(cr, card);
        return 0;
    case sd_rung::mmc_reidentify:
        sd->mmc_reset_only = 1;
        sd_reset_mmc_only(cr, card);
        sd->mmc_reset_only = 0;
        return 0;
    case sd_rung::no_uhs1_reset:
        card->fallback_flags |= SD_FB_NO_UHS1;
        return reset_step(cr, card);
    case sd_rung::retune_reset:
        retune_step(cr, card);
        return reset_step(cr, card);
    case sd_rung::ddr200_exit:
        sd_wr_reg(cr, 0xFF6F, 0x70, 0x40);
        sd_wr_reg(cr, 0xFF6E, 0x0E, 0x08);
        sd_wr_reg(cr, 0xFDA6, 0xFF, 0x00);
        sd_wr_reg(cr, 0xFDBC, 0xFF, 0x00);
        card->fallback_flags |= SD_FB_NO_FUNC6;
        return reset_step(cr, card);
    case sd_rung::reset:
    default:
        return reset_step(cr, card);
    }
}

} // namespace

sd_rung sd_legacy_rung(ULONG t, UCHAR err, ULONG i, ULONG clock, bool kc32)
{
    if ((t & (SD_TYPE_DDR200 | SD_TYPE_MMC)) == SD_TYPE_DDR200) {
        const ULONG limit = kc32 ? 4 : 2;
        const ULONG n = clock > DDR200_RETUNE_CLOCK ? i : limit;
        TAV_TRACE(TAV_DBG_SD, "DDR200 R/W fail pro, retry cnt:%d < %d\n", n, limit);
        return n < limit ? sd_rung::ddr200_retune : sd_rung::ddr200_exit;
    }
    const bool uhs1 = sd_in_mode(t, SD_TYPE_SDR50) || sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_SDR104);
    if (!(err & SD_ERR_CRC))
        return uhs1 ? sd_rung::no_uhs1_reset : sd_rung::reset;
    if (mmc_in_mode(t, SD_TYPE_MMC_4BIT) || mmc_in_mode(t, SD_TYPE_MMC_8BIT))
        return sd_rung::mmc_reidentify;
    if (uhs1) {
        static constexpr sd_rung rungs[] = {sd_rung::retune, sd_rung::reset, sd_rung::no_uhs1_reset};
        return i < 3 ? rungs[i] : sd_rung::none;
    }
    if (sd_in_mode(t, SD_TYPE_HS)) {
        static constexpr sd_rung rungs[] = {sd_rung::hs_retune, sd_rung::reset, sd_rung::retune_reset};
        return i < 3 ? rungs[i] : sd_rung::none;
    }
    return sd_rung::reset;
}

void sd_print_register(cr* cr)
{
    static constexpr struct {
        USHORT addr;
        PCSTR name;
    } regs[] = {{0xFDA3, "SD_STAT1"},       {0xFDA4, "SD_STAT2"},       {0xFDA5, "SD_BUS_STAT"},
                {0xFDA9, "SD_CMD0"},        {0xFDAA, "SD_CMD1"},        {0xFDAB, "SD_CMD2"},
                {0xFDAC, "SD_CMD3"},        {0xFDAD, "SD_CMD4"},        {0xFDAE, "SD_CMD5"},
                {0xFDB3, "SD_TRANSFER"},    {0xFDB1, "SD_BLOCK_CNT_L"}, {0xFDB2, "SD_BLOCK_CNT_H"},
                {0xFC0F, "SSC_DIV_N_0"},    {0xFC2A, "SD_VPCLK0_CTL"},  {0xFC2B, "SD_VPCLK1_CTL"},
                {0xFC03, "REG_CLK_DIV"}};
    for (const auto& r : regs) {
        UCHAR value = 0;
        sd_rd_reg(cr, r.addr, &value);
        TAV_TRACE(TAV_DBG_SD, "%s: 0x%02x\n", r.name, value);
    }
}

int sd_process_cmd_error_4_legacy(cr* cr, card* card, sd_command* request)
{
    sd_card* sd = sd_block(card);
    const int result = request->trans_result;
    UCHAR stat1 = 0, stat2 = 0, bus = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    TAV_TRACE(TAV_DBG_SD, "SD_STAT1: 0x%x\n", stat1);
    sd_rd_reg(cr, SD_REG_STAT2, &stat2);
    TAV_TRACE(TAV_DBG_SD, "SD_STAT2: 0x%x\n", stat2);
    if (stat2 & 0x01) {
        sd_clear_error(cr);
        sd->sd_err_flag |= SD_ERR_NO_RSP;
        return result;
    }
    sd_rd_reg(cr, SD_REG_BUS_STAT, &bus);
    TAV_TRACE(TAV_DBG_SD, "SD_BUS_STAT: 0x%x\n", bus);
    if (result == TR_TIMEOUT) {
        if (request->rsp_type & 0x08)
            sd_check_data0_status(cr, card);
        else
            sd->sd_err_flag |= SD_ERR_TIMEOUT;
    }
    sd_clear_error(cr);
    return result;
}

void sd_process_transfer_error(card* card, int code)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (cr->adma3_active) {
        sd_adma3_wait_and_stop(cr);
        cr->adma3_active = 0;
    }
    if (sd_is_uhs2(sd->sd_type)) {
        // With recovery switched off (sd40_ctl bit 18) the request is not retried either.
        if (sd40_process_transfer_error(cr, card) == 0)
            card->rw_retry = 1;
    } else {
        sd_process_transfer_error_legacy(cr, card, code);
    }
    if (!sd_card_present(cr)) {
        card->rw_retry = 0;
        TAV_TRACE(TAV_DBG_SD, "No card exist, exit sd_rw\n");
    }
}

void sd_process_transfer_error_legacy(cr* cr, card* card, int code)
{
    sd_card* sd = sd_block(card);
    sd_print_register(cr);
    UCHAR stat1 = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    sd_clear_error(cr);
    TAV_TRACE(TAV_DBG_SD, "Process transfer error CMD12!\n");
    if (sd_stop_transmission(card) != 0) {
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_RSP;
    } else if (stat1 & 0xE0) {
        card->rw_retry = 1;
        TAV_TRACE(TAV_DBG_SD, "SD CRC error, tune clock!\n");
        sd->sd_err_flag |= SD_ERR_CRC;
    } else if (code == TR_TIMEOUT) {
        card->rw_retry = 1;
        sd->sd_err_flag |= SD_ERR_TIMEOUT;
    }
}

void sd_process_rw_fail(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    cr->adma3_active = 0;
    const bool uhs2 = sd_is_uhs2(sd->sd_type);
    if (uhs2 && sd->seq_state == SD_SEQ_NONE)
        sd_wr_reg(cr, SD40_BUSY_CTL, SD40_BUSY_MASK, 0);
    sd->seq_state = SD_SEQ_NONE;
    if (!sd_card_present(cr) || (cr->removed & (1 << CARD_CLASS_SD))) {
        card->rw_retry = 0;
        TAV_TRACE(TAV_DBG_SD, "No card exist, exit sd_rw\n");
        return;
    }
    if (cr->option.sdCtrl & 0x100) {
        card->rw_retry = 0;
        return;
    }
    if (!card->rw_retry)
        return;
    cr_patch_dma(cr);
    if ((uhs2 ? sd_process_rw_fail_uhsii(card) : sd_process_rw_fail_legacy(cr, card)) != 0) {
        card->capacity = 0;
        card_clear_flag(card, CARD_READY);
        card_set_flag(card, CARD_OVER_CURRENT);
    }
    sd->sd_err_flag = 0;
}

// After a failed queued transfer (the queue already left): the card made usable again by a
// re-tune or a reset, or given up. The reset that follows a failure without a CRC error
// (or a third CRC failure) identifies the card without its performance functions, so the
// queue stays off until the card is added again. 0 usable, 1 not.
int sd_process_cq_rw_fail(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    if (cr->adma3_active)
        sd_adma3_wait_and_stop(cr);
    if (!sd_card_present(cr) || (cr->removed & (1 << CARD_CLASS_SD))) {
        TAV_TRACE(TAV_DBG_SD, "No card exist, exit cq_rw\n");
        CR_FAIL(cr);
        return 1;
    }
    if (cr->option.sdCtrl & 0x100) {
        card_set_flag(card, FAIL_RW);
        CR_FAIL(cr);
        return 1;
    }
    const ULONG attempt = ULONG(card->rw_attempt);
    // A queue the card could not be made to leave (its tasks would block every plain
    // command) goes with the reset below, whatever the error.
    const bool queue_stuck = sd->cq_support && sd->cq_mode != ULONG(-1);
    int result;
    if ((sd->sd_err_flag & SD_ERR_CRC) && attempt == 0 && !queue_stuck) {
        result = retune_step(cr, card);
    } else if ((sd->sd_err_flag & SD_ERR_CRC) && attempt == 1 && !queue_stuck) {
        result = reset_step(cr, card);
    } else {
        if (sd->sd_err_flag & SD_ERR_CRC)
            TAV_TRACE(TAV_DBG_SD, "CRC error retry too many times, Disable CMDQ\n");
        else
            TAV_TRACE(TAV_DBG_SD, "Disable CMDQ, then reset card.\n");
        const UCHAR rand = cr->option.cq_rand_enable, seq = cr->option.cq_seq_enable;
        cr->option.cq_rand_enable = cr->option.cq_seq_enable = 0;
        result = reset_step(cr, card);
        cr->option.cq_rand_enable = rand;
        cr->option.cq_seq_enable = seq;
    }
    if (result == 0) {
        sd->sd_err_flag = 0;
        return 0;
    }
    card->capacity = 0;
    card_clear_flag(card, CARD_READY);
    card_set_flag(card, CARD_OVER_CURRENT);
    CR_FAIL(cr);
    return 1;
}
