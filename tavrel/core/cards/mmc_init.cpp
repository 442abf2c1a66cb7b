// MMC and eMMC identification: CMD1 until power-up, CID, RCA, CSD, selection and block
// length; for an MMC 4.x card EXT_CSD and the best of HS200 (1.8 V, tuned), DDR52 (tuned
// and verified by a read) and high speed. A speed step that does not hold power-cycles the
// card and identifies it again one step lower.
#include "core/cm.h"
#include "core/cr.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_phase.h"
#include "sd_protocol.h"

namespace {

// Brings an MMC card from power-up to a working bus mode in one loop: a pass identifies the card,
// picks a mode from its sd_type bits and tries it. When a speed step fails, the loop notes what to
// leave out (hs200_failed, ddr_allowed) and starts again, so the next pass settles for less. Type
// bits, RCA, CSD, phases and bus width sit in the card's sd_card block, which the helpers and the
// tuning functions share. Tuning comes after the mode switch and sd_set_init_para, because a phase
// is only meaningful for the mode and clock it was found with.
constexpr ULONG CAP_MMC_HS200 = 0x2000000;
// Answered polls are 20 ms apart, so 255 of them allow about 5.1 s for power-up.
constexpr int CMD1_POLLS = 255;
constexpr int BUSY_FAILURES = 20;
constexpr int OTHER_FAILURES = 100;

int mmc_failed(cr* cr)
{
    CR_FAIL(cr);
    return 1;
}

// Takes back a 1.8 V attempt before a restart: flag and HS200 bit first, then the power cycle,
// then the bank voltage. With sdCtrl 0x200 the bank voltage is left as it is. The caller must also
// set hs200_failed, because the next pass reads the card's modes afresh and would otherwise choose
// HS200 again.
int mmc_restore_3v3(cr* cr, card* card)
{
    card->fallback_flags &= ~SD_FB_MMC_1V8;
    sd_block(card)->sd_type &= ~SD_TYPE_MMC_HS200;
    sd_init_power(cr);
    if (!(cr->option.sdCtrl & 0x200))
        sd_change_bank_voltage(cr, 0);
    return 0;
}

// Counters of one identification; they are not reset between restarts.
struct mmc_counters {
    // polls counts answered CMD1s; the other two count failed ones by cause. Because they run on
    // across restarts, the limits bound the whole identification and not a single pass.
    int polls, busy_failures, other_failures;
};

// CMD0, then CMD1 until OCR bit 31; 0 with the OCR's first byte, else 1.
int mmc_power_up(cr* cr, card* card, mmc_counters& n, UCHAR* ocr)
{
    sd_card* sd = sd_block(card);
    for (;;) {
        if (sd_go_idle(card) != 0)
            return mmc_failed(cr);
        for (;;) {
            if (!sd_card_present(cr)) {
                sd->sd_err_flag |= SD_ERR_NO_CARD;
                return mmc_failed(cr);
            }
            sd_command request = {};
            request.cmd_idx = 1;
            request.arg = 0x403C0000;
            request.rsp_type = SD_RSP_R3;
            request.retries = SD_RETRIES;
            request.timeout_ms = SD_CMD_TIMEOUT_MS;
            if (sd_send_cmd(cr, card, &request) != 0) {
                // A DAT0 or time-out failure has the tighter limit: the 20th ends the
                // identification, while other errors may occur 99 times.
                if (sd->sd_err_flag & (SD_ERR_DAT0 | SD_ERR_TIMEOUT)) {
                    if (++n.busy_failures >= BUSY_FAILURES)
                        return mmc_failed(cr);
                } else if (++n.other_failures >= OTHER_FAILURES) {
                    return mmc_failed(cr);
                }
                // The flags are cleared so that the next failure is classified by its own cause
                // and not by bits left from this one.
                sd->sd_err_flag = 0;
                break; // back to CMD0
            }
            tav_delay_ms(20);
            n.polls++;
            // Bit 31 of the OCR is bit 7 of its first byte. It is tested before the poll limit, so
            // a card that becomes ready on the 255th poll is still accepted.
            if (request.rsp[1] & 0x80) {
                *ocr = request.rsp[1];
                return 0;
            }
            if (n.polls >= CMD1_POLLS)
                return mmc_failed(cr);
        }
    }
}

// Runs the fixed order CID, address, CSD, select, block length; the CSD has to be read before the
// card is selected. The version is the four-bit field in bits 5 to 2 of the first CSD byte: 0x90
// >> 2 is 0x24, and the low four bits give 4.
int mmc_identify(cr* cr, card* card, int* version)
{
    sd_card* sd = sd_block(card);
    if (sd_all_send_cid(card, sd->raw_cid) != 0)
        return mmc_failed(cr);
    TAV_TRACE(TAV_DBG_SD, "CID Response:\n");
    // An MMC card is given its address by the host, unlike an SD card, which proposes its own. The
    // address occupies the upper 16 bits of the argument, so this is RCA 0x0010.
    sd->rca = 0x00100000;
    if (sd_send_relative_addr(card, sd->rca, nullptr) != 0 || sd_check_csd(cr, card, 1) != 0)
        return mmc_failed(cr);
    *version = (sd->raw_csd[0] >> 2) & 0x0F;
    TAV_TRACE(TAV_DBG_SD, "MMC spec version :%d\n", *version);
    if (sd_select_card(cr, card, 1) != 0 || sd_set_blocklen(card, 512, nullptr) != 0)
        return mmc_failed(cr);
    return 0;
}

// The fastest mode is tested first because more than one type bit may be set. With none of the
// three set, the phases stay as they were.
void mmc_set_phases(cr* cr, sd_card* sd)
{
    const option& o = cr->option;
    if (sd->sd_type & SD_TYPE_MMC_HS200) {
        sd->tx_phase = o.mmc_sdr200_tx_phase;
        sd->rx_phase = o.sd_sdr104_default_rx_phase;
    } else if (sd->sd_type & SD_TYPE_MMC_DDR52) {
        sd->tx_phase = o.mmcDdrTxPhase;
        sd->rx_phase = o.sd_ddr50_default_rx_phase;
    } else if (sd->sd_type & SD_TYPE_MMC_HS52) {
        sd->tx_phase = o.sd_sdr50_default_tx_phase;
        sd->rx_phase = o.sd_sdr50_default_rx_phase;
    }
}

} // namespace

// Returns 0 with the card ready, or 1. Restarts cannot go on forever: moving to 1.8 V, giving up
// HS200 and giving up DDR52 each leave a mark that outlives the pass and rules out the same
// restart again.
int sd_comm_reset_mmc(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    const ULONG capability = sd_capability(cr);
    bool ddr_allowed = true, hs200_failed = false;
    int version = 0;
    mmc_counters counters = {};

    card->fallback_flags &= ~(SD_FB_UHS2_ROAD | SD_FB_MMC_1V8);
    if (cr->option.sdCtrl & 0x200) {
        card->fallback_flags |= SD_FB_MMC_1V8;
        TAV_TRACE(TAV_DBG_SD, "Set DV3318 1.8V\n");
    }
    if ((cr->option.sdCtrl & 0x80) && sd_init_power(cr) != 0)
        return mmc_failed(cr);

    // A re-initialisation skips identification on its first pass. version then stays 0, so the
    // EXT_CSD and mode selection block is skipped too and the existing sd_type bits decide what is
    // tuned. A later restart goes through the full identification.
    enum { RESTART_A, SETUP } step = (sd->sd_lock_status & SD_LOCK_REINIT) ? SETUP : RESTART_A;
    for (;;) {
        if (step == RESTART_A) {
            const int prepared = cr->sd_ops_prot != nullptr && cr->sd_ops_prot->prepare_reset != nullptr
                                     ? cr->sd_ops_prot->prepare_reset(cr, card)
                                     : sd_comm_prepare_reset(cr, card);
            if (prepared != 0)
                return mmc_failed(cr);
            // A plain assignment, not an OR: mode bits of the previous pass must not survive into
            // this one.
            sd->sd_type = SD_TYPE_MMC;
        }
        if (step != SETUP) {
            UCHAR ocr = 0;
            // The helpers have already recorded their failure, so the plain return of 1 here and
            // after mmc_identify avoids a second record.
            if (mmc_power_up(cr, card, counters, &ocr) != 0)
                return 1;
            card->fallback_flags |= SD_FB_NO_SD;
            // These are OCR bits 30 and 29, the access mode, where binary 10 means sector
            // addressing. A first byte of 0xC0 gives 0x40 and sets the sector bit; 0x80 gives 0
            // and clears it.
            if ((ocr & 0x60) == 0x40)
                sd->sd_type |= SD_TYPE_MMC_SECTOR;
            else
                sd->sd_type &= ~SD_TYPE_MMC_SECTOR;
            if (mmc_identify(cr, card, &version) != 0)
                return 1;
        }
        if (sd_update_lock_status(cr, card) != 0 || sd_set_cfg1_mode(cr, 0) != 0)
            return mmc_failed(cr);
        // Zero stands for no bus chosen yet; the HS200 step below tunes only if this has become
        // non-zero.
        sd->bus_width = 0;
        // A reset-only request leaves before any speed selection but still runs the closing steps
        // after the loop.
        if (sd->mmc_reset_only)
            break;

        // EXT_CSD exists from specification version 4 on, so older cards keep their basic mode.
        if (version == 4) {
            mmc_check_ext_csd(card);
            mmc_set_phases(cr, sd);
            // The two downgrades are chained. After a failed HS200 and a failed DDR52, a card
            // offering HS200 is first turned into DDR52 here and then into HS52 by the next test,
            // all in one pass.
            if ((sd->sd_type & SD_TYPE_MMC_HS200) && (!(capability & CAP_MMC_HS200) || hs200_failed))
                sd->sd_type = (sd->sd_type & ~SD_TYPE_MMC_HS200) | SD_TYPE_MMC_DDR52;
            if (!ddr_allowed && (sd->sd_type & SD_TYPE_MMC_DDR52))
                sd->sd_type = (sd->sd_type & ~SD_TYPE_MMC_DDR52) | SD_TYPE_MMC_HS52;
            const bool hs200 = (sd->sd_type & SD_TYPE_MMC_HS200) != 0;
            if (hs200) {
                if (cr->option.sdCtrl & 0x200) {
                    card->fallback_flags |= SD_FB_MMC_1V8;
                    TAV_TRACE(TAV_DBG_SD, "no need change power\n");
                }
                // HS200 needs 1.8 V signalling. If the flag is not yet set, it is set now and the
                // card is power-cycled and identified again; the next pass finds the flag and goes
                // on to mmc_select_sdr200.
                if (!(card->fallback_flags & SD_FB_MMC_1V8)) {
                    TAV_TRACE(TAV_DBG_SD, "%s GO MMC4.5\n", cr->chip_name);
                    card->fallback_flags |= SD_FB_MMC_1V8;
                    if (sd_init_power(cr) != 0)
                        return mmc_failed(cr);
                    tav_delay_ms(50);
                    step = RESTART_A;
                    continue;
                }
            }
            if (!(card->fallback_flags & SD_FB_MMC_1V8)) {
                TAV_TRACE(TAV_DBG_SD, "%s GO MMC4.4\n", cr->chip_name);
                if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->mmc_switch_timing_bus != nullptr)
                    cr->sd_ops_prot->mmc_switch_timing_bus(cr, card, ddr_allowed);
                else
                    sd_comm_mmc_switch_timing_bus(cr, card, ddr_allowed);
            } else if (mmc_select_sdr200(card) != 0) {
                hs200_failed = true;
                mmc_restore_3v3(cr, card);
                step = RESTART_A;
                continue;
            }
        }
        // The CSD cannot express the size of a sector-addressed card, which by the standard comes
        // from EXT_CSD. A capacity of 0 here means that no usable size was found.
        if ((sd->sd_type & SD_TYPE_MMC_SECTOR) && sd->capacity == 0)
            return mmc_failed(cr);
        if ((sd->sd_type & SD_TYPE_MMC_HS200) && (card->fallback_flags & SD_FB_MMC_1V8)) {
            // Set before tuning, so that a restart from this step can no longer choose HS200.
            hs200_failed = true;
            if (sd_set_init_para(cr, card) != 0)
                return mmc_failed(cr);
            // The host still runs the HS200 clock and bus: the card's identification after
            // the power cycle starts from the reset's own host set-up, not from CMD0 alone.
            if (sd->bus_width != 0 && mmc_sdr_tuning(cr, card) != 0) {
                mmc_restore_3v3(cr, card);
                step = RESTART_A;
                continue;
            }
            break;
        }
        if (ddr_allowed && (sd->sd_type & SD_TYPE_MMC_DDR52)) {
            if (sd_set_init_para(cr, card) != 0)
                return mmc_failed(cr);
            // Tuning alone is not taken as proof: block 0 is read as well once the card reports
            // ready. A retry follows from failed tuning or from a failed read.
            bool retry = mmc_ddr_tuning(cr, card) != 0;
            if (!retry && sd_wait_state_data_ready(cr, card, 8, 1, 1000) == 0 && sd_read_lba0(cr, card) != 0)
                retry = true;
            if (retry) {
                if (sd_init_power(cr) != 0)
                    return mmc_failed(cr);
                // On the next pass this turns DDR52 into HS52 and also tells the bus switch not to
                // use DDR.
                ddr_allowed = false;
                step = RESTART_A;
                continue;
            }
        }
        break;
    }
    if (sd->sd_lock_status & SD_LOCK_REINIT) {
        if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_blk_count != nullptr)
            cr->sd_ops_prot->set_blk_count(cr, 512);
        else
            sd_comm_set_blk_count(cr, 512);
    }
    if (sd_check_wp_switch(cr))
        card_set_flag(card, CARD_WP);
    TAV_TRACE(TAV_DBG_SD, "-->\n");
    if (sd->cache_support)
        mmc_enable_cache(card);
    // An eMMC card's queue is polled by the same CMD13 of the chip as an SD card's.
    sd_set_task_status_rca(cr, sd);
    return 0;
}

// HS200: the fixed transmit phase or a TX sweep, then the RX sweep.
int mmc_sdr_tuning(cr* cr, card* card)
{
    sd_card* sd = sd_block(card);
    int tx;
    if (cr->option.sdr_tx_tuning_en == 0)
        tx = sd_change_phase(cr, card, mmc_in_mode(sd->sd_type, SD_TYPE_MMC_HS200) ? cr->option.mmc_sdr200_tx_phase : 0,
                             SD_PHASE_TX);
    else
        tx = sd_tuning_tx(cr, card);
    if (tx != 0 || sd_tuning_rx(cr, card) != 0)
        return mmc_failed(cr);
    return 0;
}

// DDR52: the fixed transmit phase (sdCtrl 0x20) or a TX sweep, then the RX sweep.
int mmc_ddr_tuning(cr* cr, card* card)
{
    const int tx = (cr->option.sdCtrl & 0x20) ? sd_change_phase(cr, card, cr->option.mmcDdrTxPhase, SD_PHASE_TX)
                                              : sd_tuning_tx(cr, card);
    if (tx != 0 || sd_tuning_rx(cr, card) != 0)
        return mmc_failed(cr);
    return 0;
}

// Probes one receive phase by reading the 512-byte EXT_CSD with CMD8 and reports only whether the
// read succeeded.
int mmc_ddr_tuning_rx_cmd(cr* cr, card* card, UCHAR phase)
{
    if (sd_change_phase(cr, card, phase, SD_PHASE_RX) != 0)
        return mmc_failed(cr);
    TAV_TRACE(TAV_DBG_SD, "mmc ddr tuning rx\n");
    // This bit is set just for the probe and must be cleared on both ways out.
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x01);
    const UCHAR width = sd_data_width_code(sd_block(card)->sd_type);
    if (sd_read_data(card, 8, 0, 0, 512, width, SD_MODE_READ, nullptr, 100) == 0) {
        sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
        return 0;
    }
    // After a failed read the data lines must be idle and the error cleared, or the leftovers
    // would spoil the next command.
    sd_wait_data_idle(cr);
    sd_clear_error(cr);
    sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
    return mmc_failed(cr);
}
