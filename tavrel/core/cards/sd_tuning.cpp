// Sampling-phase tuning of the UHS-I SD modes and the fast MMC modes: the probes, the TX
// and RX tuning, the SDR and DDR sequences, and the tuning step of the identification with
// its test read of sector 0.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_phase.h"
#include "sd_protocol.h"

namespace {

// Ends a failed probe: data lines idle, engine error cleared, tuning mode off.
int probe_failed(cr* cr)
{
    sd_wait_data_idle(cr);
    sd_clear_error(cr);
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
    CR_FAIL(cr);
    return 1;
}

int sd_sdr_tuning_rx_cmd(cr* cr, card* card, UCHAR phase)
{
    if (sd_change_phase(cr, card, phase, SD_PHASE_RX) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x01);
    const ULONG t = sd_block(card)->sd_type;
    int result;
    if (sd_is_mmc(t)) {
        const bool wide = mmc_in_mode(t, SD_TYPE_MMC_8BIT);
        result = sd_read_data(card, 21, 0, 0, wide ? 128 : 64, wide ? 2 : 1, SD_MODE_TUNING, nullptr, 500);
    } else {
        result = sd_read_data(card, 19, 0, 0, 64, 1, SD_MODE_TUNING, nullptr, 100);
    }
    if (result != 0)
        return probe_failed(cr);
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
    return 0;
}

int sd_ddr_tuning_rx_cmd(cr* cr, card* card, UCHAR phase)
{
    if (sd_change_phase(cr, card, phase, SD_PHASE_RX) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x01);
    int result;
    if (sd_in_mode(sd_block(card)->sd_type, SD_TYPE_DDR200)) {
        TAV_TRACE(TAV_DBG_SD, "sd ddr200 tuning rx\n");
        result = sd_read_data(card, 19, 0, 0, 64, 1, SD_MODE_TUNING, nullptr, 100);
    } else {
        TAV_TRACE(TAV_DBG_SD, "sd ddr tuning rx\n");
        result = sd_read_data(card, 13, 0, SD_CMD_APP, 64, 1, SD_MODE_READ, nullptr, 100);
    }
    if (result != 0)
        return probe_failed(cr);
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
    return 0;
}

// A TX phase fails only when the card did not answer CMD13 at all.
int sd_sdr_ddr_tuning_tx_cmd(cr* cr, card* card, UCHAR phase)
{
    sd_card* sd = sd_block(card);
    if (sd_change_phase(cr, card, phase, SD_PHASE_TX) != 0)
        return 1;
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x01);
    int result = 0;
    if (sd_cmd13(card) != 0 && (sd->sd_err_flag & SD_ERR_NO_RSP)) {
        sd->sd_err_flag &= UCHAR(~SD_ERR_NO_RSP);
        CR_FAIL(cr);
        result = 1;
    }
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
    return result;
}

int tuning_failed(cr* cr)
{
    CR_FAIL(cr);
    return 1;
}

// Sets the stored phase of a direction.
int set_stored_phase(cr* cr, card* card, int direction)
{
    const sd_card* sd = sd_block(card);
    return sd_change_phase(cr, card, direction ? sd->rx_phase : sd->tx_phase, direction);
}

// TX then RX. A card marked for the stored TX phase (or an option fixing it) keeps the
// stored phase; a failed TX sweep marks the card; a failure after the stored TX phase
// clears the mark so that the next round sweeps again.
int tune_tx_then_rx(cr* cr, card* card, bool tx_fixed, bool rx_fixed)
{
    const bool stored_tx = tx_fixed || (card->fallback_flags & SD_FB_TX_STORED);
    if (stored_tx) {
        if (set_stored_phase(cr, card, SD_PHASE_TX) != 0) {
            card->fallback_flags &= ~SD_FB_TX_STORED;
            return tuning_failed(cr);
        }
    } else if (sd_tuning_tx(cr, card) != 0) {
        card->fallback_flags |= SD_FB_TX_STORED;
        return tuning_failed(cr);
    }
    const int rx = rx_fixed ? set_stored_phase(cr, card, SD_PHASE_RX) : sd_tuning_rx(cr, card);
    if (rx != 0) {
        if (stored_tx)
            card->fallback_flags &= ~SD_FB_TX_STORED;
        return tuning_failed(cr);
    }
    return 0;
}

} // namespace

int sd_get_final_phase(card* card, ULONG map, int direction)
{
    cr* cr = sd_cr(card);
    const sd_card* sd = sd_block(card);
    sd_phase_rules rules = {};
    rules.sd_type = sd->sd_type;
    rules.count = SD_TUNING_PHASE_MAX + 1;
    rules.stored = direction ? sd->rx_phase : sd->tx_phase;
    rules.min_count = cr->option.sdr104_phase_min_cnt;
    rules.rx_ddr200_split = sd_chip_is(cr, ids::KC53_DEVICE_ID) && cr->ic_version >= 3;
    rules.ddr200_rx_sft = cr->option.ddr200_rx_sft;
    rules.ddr200_tx_sft = cr->option.ddr200_tx_sft;
    return sd_choose_final_phase(map, direction, rules);
}

int sd_tuning_rx(cr* cr, card* card)
{
    const ULONG t = sd_block(card)->sd_type;
    sd_tuning_probe probe;
    if (!sd_is_mmc(t))
        probe = sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200) ? sd_ddr_tuning_rx_cmd
                                                                                : sd_sdr_tuning_rx_cmd;
    else if (mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        probe = mmc_ddr_tuning_rx_cmd;
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS200))
        probe = sd_sdr_tuning_rx_cmd;
    else
        return tuning_failed(cr);
    ULONG map = 0;
    if (do_tuning(cr, card, probe, &map, 1) != 0)
        return 1;
    TAV_TRACE(TAV_DBG_SD, "RX phase_map = 0x%08x\n", map);
    if (map == 0 && !(card->fallback_flags & SD_FB_TX_STORED)) {
        card->fallback_flags |= SD_FB_TX_STORED;
        return tuning_failed(cr);
    }
    const int phase = sd_get_final_phase(card, map, SD_PHASE_RX);
    if (phase < 0)
        return tuning_failed(cr);
    return sd_change_phase(cr, card, UCHAR(phase), SD_PHASE_RX) == 0 ? 0 : 1;
}

int sd_tuning_tx(cr* cr, card* card)
{
    const ULONG t = sd_block(card)->sd_type;
    const int n = SD_TUNING_PHASE_MAX + 1;
    if (sd_is_mmc(t) && !mmc_in_mode(t, SD_TYPE_MMC_DDR52) && !mmc_in_mode(t, SD_TYPE_MMC_HS200))
        return tuning_failed(cr);
    ULONG map = 0;
    if (do_tuning(cr, card, sd_sdr_ddr_tuning_tx_cmd, &map, 0) != 0)
        return 1;
    TAV_TRACE(TAV_DBG_SD, "TX(FST) phase_map = 0x%08x\n", map);
    if (map == 0) {
        card->fallback_flags |= SD_FB_TX_STORED;
        return tuning_failed(cr);
    }
    int phase;
    if (map == 0xFFFFFFFF && !sd_in_mode(t, SD_TYPE_DDR200)) {
        // Every phase passed: a second sweep with the stricter output timing finds the edge.
        const bool sdr104 = sd_in_mode(t, SD_TYPE_SDR104) || mmc_in_mode(t, SD_TYPE_MMC_HS200);
        sd_wr_reg(cr, 0xFDBC, 0xFF, sdr104 ? 0xCC : 0xEE);
        ULONG second = 0;
        const int swept = do_tuning(cr, card, sd_sdr_ddr_tuning_tx_cmd, &second, 0);
        TAV_TRACE(TAV_DBG_SD, "TX(SEC) phase_map = 0x%08x\n", second);
        sd_wr_reg(cr, 0xFDBC, 0xFF, 0x00);
        if (swept != 0)
            return 1;
        phase = sd_get_final_phase(card, second, SD_PHASE_TX);
        if (phase < 0)
            return tuning_failed(cr);
        phase = (phase + (sdr104 ? 2 : 3)) % n;
    } else {
        phase = sd_get_final_phase(card, map, SD_PHASE_TX);
        if (phase < 0)
            return tuning_failed(cr);
    }
    return sd_change_phase(cr, card, UCHAR(phase), SD_PHASE_TX) == 0 ? 0 : 1;
}

int sd_sdr_tuning(cr* cr, card* card)
{
    return tune_tx_then_rx(cr, card, cr->option.sdr_tx_tuning_en == 0, (cr->option.sdCtrl & 0x800) != 0);
}

int sd_ddr_tuning(cr* cr, card* card)
{
    if (sd_change_phase(cr, card, 0, SD_PHASE_RX) != 0)
        return tuning_failed(cr);
    return tune_tx_then_rx(cr, card, (cr->option.sdCtrl & 0x10) != 0, (cr->option.sdCtrl & 0x400) != 0);
}

int sd_read_lba0(cr* cr, card* card)
{
    const UCHAR width = sd_data_width_code(sd_block(card)->sd_type);
    if (sd_read_data(card, 17, 0, 0, 512, width, SD_MODE_READ, nullptr, 100) != 0) {
        sd_clear_error(cr);
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

// The tuning step of an identification round: clock and timing of the mode, the tuning,
// and a test read of sector 0. A failure takes the pads back to 3.3 V and marks the card
// so that the next round runs without UHS-I.
int sd_do_tuning_action(card* card)
{
    cr* cr = sd_cr(card);
    const ULONG t = sd_block(card)->sd_type;
    if (sd_set_init_para(cr, card) != 0) {
        CR_FAIL(cr);
        return SD_ROAD_GIVE_UP;
    }
    const bool ddr = sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200);
    if ((ddr ? sd_ddr_tuning(cr, card) : sd_sdr_tuning(cr, card)) != 0) {
        sd_change_bank_voltage(cr, 0);
        card->fallback_flags |= SD_FB_NO_UHS1;
        return tuning_failed(cr);
    }
    sd_cmd13(card);
    // DDR50: the test read needs the transfer state. A card that never reaches it fails the
    // step like a failed read rather than passing untested.
    const bool ready = !sd_in_mode(t, SD_TYPE_DDR50) || sd_wait_state_data_ready(cr, card, 8, 1, 1000) == 0;
    if (ready && sd_read_lba0(cr, card) == 0)
        return 0;
    sd_change_bank_voltage(cr, 0);
    card->fallback_flags = (card->fallback_flags & ~SD_FB_TX_STORED) | SD_FB_NO_UHS1;
    return tuning_failed(cr);
}
