// Reading and judging what the card reports: the response after each legacy command, the
// DAT0 level, the CSD, the SD status (write protection, allocation unit, erase, CPRM), the
// clock of the current mode, and the ping-pong copy after a legacy read.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"
#include "sd_registers.h"

int sd_read_sd_status(cr* cr, card* card, UCHAR* status)
{
    TAV_TRACE(TAV_DBG_SD, "ACMD13:\n");
    if (sd_read_data(card, 13, 0, SD_CMD_APP, 64, 1, SD_MODE_READ, status, SD_CMD_TIMEOUT_MS) != 0) {
        sd_clear_error(cr);
        sd_cmd13(card);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int sd_check_legacy_responce(cr* cr, card* card, sd_command* request)
{
    UCHAR stat1 = 0;
    sd_rd_reg(cr, SD_REG_STAT1, &stat1);
    const int result =
        sd_judge_response(sd_block(card), request->cmd_idx, request->arg, request->rsp_type, request->rsp, stat1);
    if (result != 0)
        CR_FAIL(cr);
    return result;
}

int sd_check_data0_status(cr* cr, card* card)
{
    UCHAR bus = 0;
    sd_rd_reg(cr, SD_REG_BUS_STAT, &bus);
    if (bus & 0x02)
        return 0;
    sd_block(card)->sd_err_flag |= SD_ERR_DAT0;
    CR_FAIL(cr);
    return 1;
}

int sd_check_csd(cr* cr, card* card, int check_wp)
{
    sd_card* sd = sd_block(card);
    sd_command request = {};
    int sent = 1;
    for (int attempt = 0; attempt < 6 && sent != 0; attempt++) {
        if (!sd_card_present(cr)) {
            sd->sd_err_flag |= SD_ERR_NO_CARD;
            CR_FAIL(cr);
            return 1;
        }
        request = sd_command{};
        request.cmd_idx = 9;
        request.arg = sd->rca;
        request.rsp_type = SD_RSP_R2;
        request.rsp_len = 16;
        request.retries = SD_RETRIES;
        request.timeout_ms = SD_CMD_TIMEOUT_MS;
        sent = sd_send_cmd(cr, card, &request);
    }
    if (sent != 0) {
        CR_FAIL(cr);
        return 1;
    }
    RtlCopyMemory(sd->raw_csd, request.rsp + 1, 15);
    const int crc_result = sd_get_csd_crc(cr, &sd->raw_csd[15]);
    if (crc_result != 0) {
        CR_FAIL(cr);
        return crc_result;
    }
    TAV_TRACE(TAV_DBG_SD, "CSD Response:\n");
    TAV_TRACE(TAV_DBG_SD, "csd_ver = %d\n", sd->raw_csd[0] >> 6);

    if (!sd_is_uhs2(sd->sd_type) && sd_csd_clock(sd->raw_csd[3], cr->asic_code != 0, &sd->sd_clock) == 1) {
        CR_FAIL(cr);
        return 1;
    }
    ULONGLONG capacity = 0;
    if (sd_csd_capacity(sd, &capacity) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd->capacity = capacity;
    if (check_wp) {
        if (sd_csd_write_protected(sd->raw_csd))
            card_set_flag(card, CARD_WP);
        TAV_TRACE(TAV_DBG_SD, "CSD WP Status: 0x%x\n", sd->raw_csd[14]);
    }
    card->capacity = capacity;
    TAV_TRACE(TAV_DBG_SD, "SD capacity: %I64d\n", capacity);
    return 0;
}

int sd_check_wp_state(cr* cr, card* card)
{
    UCHAR status[64] = {};
    if (sd_read_sd_status(cr, card, status) != 0)
        return 1;
    if (sd_parse_sd_status(sd_block(card), status) != 0 || sd_check_wp_switch(cr))
        card_set_flag(card, CARD_WP);
    return 0;
}

int sd_check_cprm_state(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    UCHAR status[64] = {};
    if (sd_read_sd_status(cr, card, status) != 0)
        return 1;
    const ULONG protected_area = ULONG(status[4]) << 24 | ULONG(status[5]) << 16 | ULONG(status[6]) << 8 | status[7];
    const ULONG security = (sd->raw_scr[1] >> 4) & 0x07;
    TAV_TRACE(TAV_DBG_SD, "protected_area_size = %#x\n", protected_area);
    TAV_TRACE(TAV_DBG_SD, "cprm_security_sp = %#x\n", security);
    sd->sd_cprm_sp = protected_area != 0 && security != 0;
    TAV_TRACE(TAV_DBG_SD, "sd_cprm_sp = %#x\n", sd->sd_cprm_sp);
    return 0;
}

void sd_choose_proper_clock(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const option& o = cr->option;
    const bool asic = cr->asic_code != 0;
    const ULONG t = sd->sd_type;
    if (sd_is_uhs2(t))
        TAV_TRACE(TAV_DBG_SD, "Exit:%s\n", __func__);
    if (sd_in_mode(t, SD_TYPE_SDR104))
        sd->sd_clock = asic ? o.asic_sd_sdr104_clk : o.fpgaSdr104;
    else if (sd_in_mode(t, SD_TYPE_DDR200))
        sd->sd_clock = asic ? o.asic_sd_ddr200_clk : o.fpgaDdr50;
    else if (sd_in_mode(t, SD_TYPE_DDR50))
        sd->sd_clock = asic ? o.asic_sd_ddr50_clk : o.fpgaDdr50;
    else if (sd_in_mode(t, SD_TYPE_SDR50))
        sd->sd_clock = asic ? o.asic_sd_sdr50_clk : o.fpgaSdr50;
    else if (sd_in_mode(t, SD_TYPE_HS))
        sd->sd_clock = asic ? o.asic_sd_hs_clk : o.fpgaSdHs;
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS200))
        sd->sd_clock = asic ? o.asic_mmc_hs200_clk : o.fpga_clk_more[0]; // HS200 ends at 200 MHz, below SDR104
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS52) || mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        sd->sd_clock = asic ? o.asic_mmc_52m_clk : o.fpgaMmc52M;
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS26))
        sd->sd_clock = asic ? 48 : 4;
}

int sd_cmd_support(card* card, ULONG command) { return sd_scr_cmd_support(sd_block(card)->raw_scr, command); }

// The card's own erase time-out for erase_start..erase_end when its SD status gives one, but
// never less than the chip's default. A default of 0 (the chips that leave the time-out to
// the card) must not become a time-out of 0 ms for a card that gives none (an SDSC card, or
// one without erase fields): a CMD38 would fail the moment it starts and the recovery would
// power-cycle the card in the middle of its erase. Such an erase gets the common default.
ULONG get_erase_timeot_value(card* card)
{
    const ULONG timeout = sd_erase_timeout_ms(sd_block(card), sd_cr(card)->option.erase_timeout_default);
    if (timeout != 0)
        return timeout;
    TAV_TRACE(TAV_DBG_SD, "no erase time-out from the card or the chip, %u ms\n", OPTION_ERASE_TIMEOUT_MS);
    return OPTION_ERASE_TIMEOUT_MS;
}

int get_ppbuf_4_legacy_dcmd(card* card, sd_command* request)
{
    if (request->data_dir != 1 || request->buf_len == 0)
        return 0;
    cr* cr = sd_cr(card);
    if (cr_read_ppbuf(cr, request->buf, request->buf_len) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}
