// SD/SDHC/SDXC and MMC initialisation from power-on to the transfer state:
// the identification sequence, the access mode, bus width, clock and timing,
// and the retry policy that lowers the clock or gives up UHS-I between
// attempts.
#include "../chip/card_slot.h"
#include "../frame/general.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "sd_card.h"
#include "sd_clocks.h"
#include "sd_regs.h"
#include "../frame/trace.h"

namespace {


constexpr ULONG OCR_ARG_V1 = 0x00FC0000; // 3.0-3.6 V
// This is the V1 voltage window 0x00FC0000 with bits 30, 28 and 24 added.
constexpr ULONG OCR_ARG_V2 = 0x51FC0000; // + host capacity, SDXC power control, 1.8 V request
// In a response the same bit 30 reports the card's capacity class, which is how identify() and
// setup_sd() use it.
constexpr ULONG OCR_HCS = 1u << 30;
constexpr ULONG OCR_S18A = 1u << 24;
constexpr ULONG MMC_SECTOR_MODE = 0x40000000;
// The comparison is strict: a card at exactly 50000 KHz runs without tuning, one at 100000 is
// tuned.
constexpr ULONG TUNING_FROM_KHZ = 50000;
constexpr ULONG SDR12_MAX_KHZ = 25000;
constexpr ULONG LEGACY_TIMING_ABOVE_KHZ = 130000;
constexpr ULONG DDR50_CLOCK_KHZ = 100000;
constexpr ULONG MMC_HS_TIMING_ABOVE_KHZ = 26000;
constexpr ULONG UHS_RETRY_LIMIT = 10;
constexpr ULONG SD_RETRY_LIMIT = 4;
constexpr ULONG SD_RETRY_LIMIT_STUCK = 3;
constexpr ULONG SCR_BUS_WIDTH_4 = 0x04;
constexpr ULONG ACMD6_WIDTH_4 = 2;
constexpr ULONG EXT_CSD_HS_TIMING = 185;

// Access modes of switch group 1 and their support bits in status byte 13.
enum : UCHAR { MODE_SDR12 = 0, MODE_SDR25 = 1, MODE_SDR50 = 2, MODE_SDR104 = 3, MODE_DDR50 = 4 };
// Each mask is 1 shifted by the matching MODE_ value, so SDR104, mode 3, is bit 3 or 0x08.
constexpr UCHAR SW_SDR25 = 1u << 1, SW_SDR50 = 1u << 2, SW_SDR104 = 1u << 3, SW_DDR50 = 1u << 4;

// Runs once per sd_init_card call, before the attempt loop. Clocks that retry_policy lowers
// therefore hold for the later attempts of that call, and the next call reloads the settings.
void load_working_clocks(sd_host* sd)
{
    const sd_settings& e = sd->ext;
    sd->sdr25_clk = e.uSdExtSdr25Clock;
    sd->sdr50_clk = e.uSdExtSdr50Clock;
    sd->sdr104_clk = e.uSdExtSdr100Clock;
    sd->mmc26_clk = e.uSdExtMmcType26Clock;
    sd->mmc52_clk = e.uSdExtMmcType52Clock;
    // A non-zero value replaces all five clocks, so whichever mode the card reaches runs at the
    // reduced clock. Zero means no override.
    if (sd->sd_err_init_clk) {
        TRACE("sd->sd_err_init_clk: (%u)\n", static_cast<unsigned>(sd->sd_err_init_clk));
        sd->sdr25_clk = sd->sdr50_clk = sd->sdr104_clk = sd->mmc26_clk = sd->mmc52_clk = sd->sd_err_init_clk;
    }
}

UCHAR init_clock_delay(sd_host* sd)
{
    const fdo_pdx* pdx = sd->pdx;
    if (pdx->dev_is_pq50_shuttle)
        return static_cast<UCHAR>(sd->ext.uSdExtInitClkDelaySdPq50St);
    if (pdx->dev_is_pq50_mp)
        return static_cast<UCHAR>(sd->ext.uSdExtInitClkDelaySdPq50Mp);
    return static_cast<UCHAR>(sd->ext.uSdExtInitClkDelay);
}

// Returns a non-zero code even for an err of 0, so a caller can return the result directly and
// still be seen as failed.
ULONG fail_step(sd_host* sd, PCSTR what, ULONG err)
{
    ERR_RECORD(sd->pdx);
    TRACE("%s: %x, XXXXXXXXXXXXXXXX\n", what, err);
    return err ? err : SD_ERR_INVALID;
}

// Power-on to the identified, selected card. 0 or the failing step's error.
ULONG identify(sd_host* sd, ULONG* ocr_out)
{
    fdo_pdx* pdx = sd->pdx;
    mmc_card& card = sd->scard;
    sd_card_active_ctrl(sd, 1);
    // An earlier attempt may have left 1.8 V signalling selected, while a freshly powered card
    // starts at 3.3 V.
    chip_write8(sd->ioaddr, pq::REG_SD_SIGNAL_18V, 0);
    chip_write8(sd->ioaddr, pq::REG_SD_CLK_DELAY, init_clock_delay(sd));
    // Everything learned in an earlier attempt goes, including support_18v, sw_support and
    // over_current. The over-current test below thus sees only a value set after this point, and
    // host has to be filled in again.
    RtlZeroMemory(&card, sizeof(card));
    card.host = sd;
    card.state = MMC_STATE_PRESENT;
    // Identification runs on one data line at the lowest clock, so the host is put in that state
    // before the card gets power. retry_policy later compares sd->clock with CARD_MIN_CLOCK.
    sd_set_bus_mode(sd, pq::SD_BUS_1_BIT_MODE);
    sd_set_timing_mode(sd, 0);
    sd_set_clock(sd, CARD_MIN_CLOCK);
    sd_power_on(sd);
    chip_write8(sd->ioaddr, pq::REG_HW_TIMEOUT, static_cast<UCHAR>(sd->ext.uSdExtHwTimeOutCnt));

    const UCHAR wp = chip_read8(sd->ioaddr, pq::REG_SD_WRITE_PROTECT);
    TRACE("SD_CARD_WRITE_PROTECT: %x \n", wp);
    // The first pq50 step reads its switch inverted.
    const bool wp_set = (wp & pq::SD_WRITE_PROTECT_SWITCH) != 0;
    // With the switch bit at 0 the shuttle step marks the card read-only; the other chips do so
    // with the bit at 1.
    if (pdx->dev_is_pq50_shuttle ? !wp_set : wp_set) {
        TRACE("SDHCI_WRITE_PROTECT, ..........................\n");
        card.state |= MMC_STATE_READONLY;
    }
    if (card.over_current || pdx->media_card.err_word) {
        ERR_RECORD(pdx);
        TRACE("Over Current\n");
        // Any non-zero value makes sd_init_card leave its loop, so no further attempt powers the
        // slot.
        card.over_current = 3;
        return SD_ERR_INVALID;
    }

    sd->card_type = 0;
    ULONG err = sd_go_idle(sd);
    if (err)
        return fail_step(sd, "sd_go_idle", err);
    // Provisional: the card counts as SD until the operating-condition command fails below.
    card.type = MMC_TYPE_SD;
    sd->card_type = CARD_TYPE_SD;
    // A failure here does not end the attempt. Cards older than SD 2.0 do not answer this command,
    // and they must not be offered high capacity or 1.8 V.
    if (sd_send_if_cond(sd)) {
        TRACE("SD 1.0, 1.x or MMC card\n");
        sd->ocr_arg = OCR_ARG_V1;
    } else {
        TRACE("SD 2.0 card\n");
        sd->ocr_arg = OCR_ARG_V2;
    }
    ULONG ocr = 0;
    err = sd_send_app_op_cond(sd, sd->ocr_arg, &ocr);
    // Every failure of the SD operating-condition command, not just a timeout, leads to the MMC
    // attempt.
    if (err) {
        TRACE("MMC_TYPE_MMC\n");
        if (sd->ext.uSdExtDisableMmc) {
            ERR_RECORD(pdx);
            TRACE("sd->uSdExtDisableMmc == 1\n");
            return SD_ERR_INVALID;
        }
        if (pdx->dev_is_pq50)
            chip_write8(sd->ioaddr, pq::REG_SD_CLK_DELAY, static_cast<UCHAR>(sd->ext.uSdExtInitClkDelayMmcPq50));
        sd->card_type = CARD_TYPE_MMC;
        // The host assigns an MMC its relative address, whereas an SD card publishes its own. It
        // has to be set before the addressing and select steps below.
        card.rca = 1;
        card.type = MMC_TYPE_MMC;
        // After a failed interface-condition command the argument is 0x00FC0000 | 0x40000000 =
        // 0x40FC0000. An MMC that answers with bit 30 then passes the same capacity test as an SD
        // card.
        err = sd_send_op_cond(sd, sd->ocr_arg | MMC_SECTOR_MODE, &ocr);
        if (err)
            return fail_step(sd, "sd_send_op_cond", err);
    }
    TRACE("ocr_resp: %x\n", ocr);
    *ocr_out = ocr;
    if (ocr & OCR_HCS) {
        TRACE("SD card --- High Capacity mode\n");
        // build_request reads this flag to send the sector number itself instead of a byte offset.
        card.state |= MMC_STATE_BLOCKADDR;
        TRACE("check SDXC function .....\n");
        // UHS-I is tried only while uhs_off is 0; both 1 and 2 keep the card at 3.3 V signalling.
        if (card.type == MMC_TYPE_SD && !sd->ext.uSdExtNoUhsMode && !sd->uhs_off) {
            if (ocr & OCR_S18A) {
                TRACE("Set card->support_18v = TRUE ....................\n");
                chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE0, static_cast<UCHAR>(sd->ext.uSdExtPadDrive0Sdr100));
                chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE1, static_cast<UCHAR>(sd->ext.uSdExtPadDrive1Sdr100));
                chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE2, static_cast<UCHAR>(sd->ext.uSdExtPadDrive2Sdr100));
                card.support_18v = 1;
                err = sd30_switch_signal_voltage(sd);
                if (err) {
                    ERR_RECORD(pdx);
                    TRACE("sd30_switch_signal_voltage: %x\n", err);
                    // The value 2 tells retry_policy that the voltage switch itself failed. It
                    // becomes 1 there, and the next attempt starts from power-off without UHS-I.
                    sd->uhs_off = 2;
                    return err;
                }
            } else {
                TRACE("Set card->support_18v = FALSE ....................\n");
            }
        }
    } else {
        TRACE("Normal Capacity mode\n");
    }

    // The card's state machine fixes this order: the CID comes before the address, and the CSD can
    // be read only in stand-by, before selection moves the card to the transfer state.
    if ((err = sd_all_send_cid(sd)) != 0)
        return fail_step(sd, "sd_all_send_cid", err);
    if ((err = sd_set_relative_addr(sd)) != 0)
        return fail_step(sd, "sd_set_relative_addr", err);
    if ((err = sd_send_csd(sd)) != 0)
        return fail_step(sd, "sd_send_csd", err);
    if ((err = sd_decode_csd(sd)) != 0)
        return fail_step(sd, "sd_decode_csd", err);
    if ((err = sd_select_card(sd)) != 0)
        return fail_step(sd, "sd_select_card", err);
    // The status bits are not examined; the step only confirms that the card answers once
    // selected.
    ULONG status = 0;
    if ((err = sd_send_status(sd, &status)) != 0)
        return fail_step(sd, "sd_send_status", err);
    return 0;
}

// The SD side after identification: SCR, width, switch functions, clock,
// timing and tuning.
ULONG setup_sd(sd_host* sd, ULONG ocr)
{
    mmc_card& card = sd->scard;
    TRACE("sd card init ===>\n");
    ULONG err = sd_app_send_scr(sd);
    if (err)
        return fail_step(sd, "sd_app_send_scr", err);
    // The card changes width first, by a command that uses only the command line, and the host
    // follows. A card without the 4-bit flag stays on the one line set in identify().
    if (card.scr_bus_widths & SCR_BUS_WIDTH_4) {
        if ((err = sd_app_set_bus_width(sd, ACMD6_WIDTH_4)) != 0)
            return fail_step(sd, "sd_app_set_bus_width", err);
        sd_set_bus_mode(sd, pq::SD_BUS_4_BIT_MODE);
    }
    // The result is dropped, so a refused driver strength does not end the initialisation, unlike
    // a failed current-limit switch.
    if (card.support_18v)
        sd_switch_driver_strength(sd);
    if ((ocr & OCR_HCS) && (err = sd_switch_current_limit(sd)) != 0)
        return fail_step(sd, "sd_switch_current_limit", err);
    // The card must be in its new access mode before the clock is raised. A return of 0 does not
    // mean high speed was reached; MMC_STATE_HIGHSPEED tells that.
    if ((err = sd_switch_hs(sd)) != 0)
        return fail_step(sd, "sd_switch_hs", err);

    ULONG clock;
    if (card.state & MMC_STATE_HIGHSPEED) {
        clock = card.sd_hs_max_dtr;
        TRACE("higt spped, max_dtr: (%u) KHz\n", static_cast<unsigned>(clock));
    } else {
        clock = card.csd.max_dtr;
        TRACE("max_dtr: (%u) KHz\n", static_cast<unsigned>(clock));
    }
    if (clock == DDR50_CLOCK_KHZ && sd->ext.uSdExtEnableDdr50)
        TRACE("sd->uSdExt50MHzDdr == 1\n");
    // The timing chosen here replaces any that sd_switch_hs set. For example 25000 KHz gives mode
    // 0, 50000 and 100000 give mode 2, and above 130000 the setting decides.
    if (clock > LEGACY_TIMING_ABOVE_KHZ)
        sd_set_timing_mode(sd, sd->ext.uSdExt200TimingMode ? 2 : 0);
    else if (clock > SDR12_MAX_KHZ)
        sd_set_timing_mode(sd, 2);
    else
        sd_set_timing_mode(sd, 0);
    sd_set_clock(sd, clock);
    if (clock > TUNING_FROM_KHZ) {
        // Tuning runs with its own timeout. The flag and the register are both put back before err
        // is tested, so a failed tuning does not leave the tuning timeout in force.
        sd->tuning_timeout_select = 1;
        chip_write8(sd->ioaddr, pq::REG_HW_TIMEOUT, pq::HW_TIMEOUT_TUNING);
        err = sd30_tuning_sequence(sd);
        sd->tuning_timeout_select = 0;
        chip_write8(sd->ioaddr, pq::REG_HW_TIMEOUT, static_cast<UCHAR>(sd->ext.uSdExtHwTimeOutCnt));
        if (err)
            return fail_step(sd, "sd30_tuning_sequence", err);
    }
    // Byte-addressed cards can use other block lengths, and the read/write code counts in 512-byte
    // sectors, so the length must be set for them.
    if (card.state & MMC_STATE_BLOCKADDR) {
        TRACE("Block-addressed cards ignore MMC_SET_BLOCKLEN .....\n");
    } else if (sd_set_blksize(sd)) {
        return fail_step(sd, "sd_set_blksize", SD_ERR_INVALID);
    }
    return 0;
}

// The MMC counterpart of setup_sd: the extended CSD decides between high speed and the CSD clock,
// and there is no tuning step.
ULONG setup_mmc(sd_host* sd)
{
    mmc_card& card = sd->scard;
    TRACE("mmc card init ===>\n");
    ULONG err = sd_send_ext_csd(sd);
    if (err)
        return fail_step(sd, "sd_send_ext_csd", err);
    if (card.ext_csd_hs_max_dtr) {
        TRACE("switch to high speed ===>\n");
        // The card is switched to high-speed timing before the host raises the clock; the other
        // order would drive it beyond its current mode.
        if ((err = sd_switch(sd, EXT_CSD_HS_TIMING, 1)) != 0)
            return fail_step(sd, "sd_switch", err);
        TRACE("card->state: %x\n", card.state);
        card.state |= MMC_STATE_HIGHSPEED;
        TRACE("card->state: %x\n", card.state);
        // A card with a limit of 26000 KHz keeps timing mode 0 from identify(); one with 52000
        // gets mode 1.
        if (card.ext_csd_hs_max_dtr > MMC_HS_TIMING_ABOVE_KHZ)
            sd_set_timing_mode(sd, 1);
    }
    if (card.state & MMC_STATE_HIGHSPEED) {
        TRACE("card->ext_csd.hs_max_dtr: %x\n", card.ext_csd_hs_max_dtr);
        sd_set_clock(sd, card.ext_csd_hs_max_dtr);
    } else {
        TRACE("card->csd.max_dtr: %x\n", card.csd.max_dtr);
        sd_set_clock(sd, card.csd.max_dtr);
    }
    // Wider buses came with version 4 of the MMC specification, so older cards stay on one data
    // line. The check runs at the final clock.
    if (card.csd.mmca_vsn >= 4 && (err = sd_mmc_check_bus(sd)) != 0)
        return fail_step(sd, "sd_mmc_check_bus", err);
    return 0;
}

// again has raised the retry counter, while again_uncounted leaves it as it was.
enum class retry_step { again, again_uncounted, give_up };

// Lowers the clock or gives up UHS-I after a failed attempt.
retry_step retry_policy(sd_host* sd, ULONG* retries)
{
    // This free retry cannot repeat without end: with uhs_off at 1, identify() skips the voltage
    // switch that would set it to 2.
    if (sd->uhs_off == 2) {
        sd->uhs_off = 1;
        return retry_step::again_uncounted;
    }
    // The clock is still the identification clock, so the attempt ended before setup raised it.
    // There is no step to lower, and UHS-I is given up instead.
    if (sd->clock == CARD_MIN_CLOCK) {
        TRACE("sd->clock == CARD_MIN_CLOCK, .....\n");
        sd->uhs_off = 1;
    }
    TRACE("sd->clock: (%u)\n", static_cast<unsigned>(sd->clock));
    ULONG limit;
    if (sd->clock > HS_CLOCK_LIMIT_KHZ) {
        limit = UHS_RETRY_LIMIT;
        const ULONG i = sd_clock_step(g_uhs_clk_array, UHS_CLK_COUNT, sd->clock);
        TRACE("sdxc uhs clock, i: %x\n", i);
        // The last table entry, or an index past it, has no slower UHS step to follow, so the next
        // attempt goes without UHS-I.
        if (i + 1 >= UHS_CLK_COUNT) {
            sd->uhs_off = 1;
        } else if (sd->scard.sw_support & SW_SDR104) {
            sd->sdr104_clk = g_uhs_clk_array[i + 1];
        } else {
            sd->sdr50_clk = g_uhs_clk_array[i + 1];
        }
    } else {
        limit = SD_RETRY_LIMIT;
        const ULONG i = sd_clock_step(g_sd_clk_array, SD_CLK_COUNT, sd->clock);
        TRACE("sdhc clock, i: %x, g_sd_clk_array[i]: (%u), sd->clock: (%u)\n", i,
              static_cast<unsigned>(i < SD_CLK_COUNT ? g_sd_clk_array[i] : 0), static_cast<unsigned>(sd->clock));
        TRACE("sd->clock: (%u), i: %x\n", static_cast<unsigned>(sd->clock), i);
        // With N entries, indexes N-2 and N-1 both stop here, so the last entry is not chosen as a
        // reduced clock. The current clock gets at most three counted retries.
        if (i + 2 >= SD_CLK_COUNT) {
            TRACE("Don't reduce clock and do retry for current clock\n");
            limit = SD_RETRY_LIMIT_STUCK;
        } else {
            // This value outlives the call: a later sd_init_card starts from it through
            // load_working_clocks until the card-init work item clears it. The UHS clocks can
            // stay, since uhs_off bars their modes.
            sd->sd_err_init_clk = g_sd_clk_array[i + 1];
            sd->sdr25_clk = sd->mmc26_clk = sd->mmc52_clk = sd->sd_err_init_clk;
            sd->uhs_off = 1;
        }
    }
    // The counter is shared while the limit follows the current clock. Five retries at UHS clocks
    // followed by a failure in the lower range gives 5 < 4, which ends the attempts at once.
    if (*retries < limit) {
        ++*retries;
        return retry_step::again;
    }
    return retry_step::give_up;
}

} // namespace

// Asks the card in check mode first, which changes nothing, and switches group 3 only if the
// wanted strength is offered. A strength of 0 keeps the card's default, and an unsupported one
// returns 0.
ULONG sd_switch_driver_strength(sd_host* sd)
{
    const ULONG strength = sd->ext.uSdExtDriverStrength;
    if (strength == 0) {
        TRACE("sd->uSdExtDriverStrength == 0, ...\n");
        return 0;
    }
    UCHAR status[64] = {};
    ULONG err = sd_sd_switch(sd, 0, 3, 15, status);
    if (err)
        return err;
    TRACE("Card support driver strength: %x, sd->uSdExtDriverStrength: %x\n", status[9], strength);
    // The support bits fill one byte, hence the bound of 8. Strength 2, for instance, needs bit 2,
    // 0x04.
    if (strength < 8 && (status[9] & (1u << strength))) {
        err = sd_sd_switch(sd, 1, 3, strength, status);
        if (err)
            TRACE("sd_sd_switch, err: %x\n", err);
        return err;
    }
    TRACE("status[9]: %x, <===\n", status[9]);
    return 0;
}

ULONG sd_switch_current_limit(sd_host* sd)
{
    UCHAR status[64] = {};
    ULONG err = sd_sd_switch(sd, 0, 4, 15, status);
    if (err)
        return err;
    // Bit 0 stands for the default 200 mA, which needs no switch, so it is masked out.
    const UCHAR limits = status[7] & 0x0E; // 400, 600 and 800 mA
    if (limits == 0) {
        TRACE("bCurrentLimit == 0, .................................\n");
        return 0;
    }
    // The highest offered limit wins: 0x0F leaves 0x0E and selects 3, 0x07 leaves 0x06 and selects
    // 2, 0x03 leaves 0x02 and selects 1.
    const UCHAR limit = (limits & 0x08) ? 3 : (limits & 0x04) ? 2 : 1;
    TRACE("bCurrentLimit: %x \n", limit);
    return sd_sd_switch(sd, 1, 4, limit, status);
}

// Chooses the access mode and its clock, then has the card confirm the mode. Cards that cannot
// switch return 0 without the high-speed flag, so setup_sd falls back to the CSD clock.
ULONG sd_switch_hs(sd_host* sd)
{
    mmc_card& card = sd->scard;
    if (card.scr_sda_vsn == 0) {
        ERR_RECORD(sd->pdx);
        TRACE("card->scr.sda_vsn < SCR_SPEC_VER_1\n");
        return 0;
    }
    if (!sd_card_has_switch_class(sd)) {
        ERR_RECORD(sd->pdx);
        TRACE("card lacks mandatory switch function, performance might suffer\n");
        return 0;
    }
    UCHAR status[64] = {};
    ULONG err = sd_sd_switch(sd, 0, 1, 15, status);
    if (err)
        return err;
    // Kept in the card because retry_policy uses it to decide which UHS clock to lower.
    card.sw_support = status[13];
    UCHAR mode = MODE_SDR12;
    // Later tests overwrite earlier ones, so the fastest permitted mode remains. Support bits 0x0F
    // end in SDR104 with 1.8 V signalling and the 200 MHz mode allowed, but in SDR25 without 1.8
    // V.
    if (card.sw_support & SW_SDR25) {
        TRACE("SDR25_ACCESS_MODE, support ....\n");
        mode = MODE_SDR25;
        card.sd_hs_max_dtr = sd->sdr25_clk;
    }
    if (card.support_18v) {
        if (card.sw_support & SW_SDR50) {
            TRACE("SDR50_ACCESS_MODE, support ....\n");
            mode = MODE_SDR50;
            card.sd_hs_max_dtr = sd->sdr50_clk;
        }
        if (sd->ext.uSdExt200MHzOff) {
            if (sd->ext.uSdExtEnableDdr50 && (card.sw_support & SW_DDR50)) {
                TRACE("DDR50_ACCESS_MODE, support ....\n");
                mode = MODE_DDR50;
                card.sd_hs_max_dtr = sd->sdr50_clk;
            }
        } else if (card.sw_support & SW_SDR104) {
            TRACE("SDR104_ACCESS_MODE, support ....\n");
            mode = MODE_SDR104;
            card.sd_hs_max_dtr = sd->sdr104_clk;
        }
    }
    err = sd_sd_switch(sd, 1, 1, mode, status);
    if (err) {
        TRACE("sd_sd_switch: %x\n", err);
        return err;
    }
    TRACE("status[16]: %x\n", status[16]);
    // The low four bits report the function now selected in group 1. If they differ, the card did
    // not take the mode and must not get its clock.
    if ((status[16] & 0x0F) != mode) {
        ERR_RECORD(sd->pdx);
        TRACE("status[16]: %x, bAccessMode: %x\n", status[16], mode);
        return 0;
    }
    if (mode == MODE_SDR12)
        return 0;
    const sd_settings& e = sd->ext;
    if ((mode == MODE_SDR25 && e.uSdExt50SetHighSpeed) ||
        ((mode == MODE_SDR50 || mode == MODE_DDR50) && e.uSdExt100SetHighSpeed) ||
        (mode == MODE_SDR104 && e.uSdExt200SetHighSpeed))
        sd_set_timing_mode(sd, 2);
    // sd_hs_max_dtr may already hold a clock for a refused mode, so setup_sd goes by this flag and
    // not by that value.
    card.state |= MMC_STATE_HIGHSPEED;
    return 0;
}

// Repeats full power cycles until one succeeds or a stop condition or the retry policy ends them.
// Returns 0 or 1 only; the step's own error code is not passed on.
ULONG sd_init_card(sd_host* sd)
{
    load_working_clocks(sd);
    ULONG retries = 0;
    for (;;) {
        TRACE("sd_init_card ===>\n");
        // The power cycle ends any open transfer, so the next request must not try to continue
        // one.
        sd->cont_opcode = 0;
        sd->cont_lba = 0;
        ULONG err = 0;
        // Test mode puts the configured value straight into the clock register and skips
        // identification, so the attempt counts as failed.
        if (sd->ext.uSdExtTestClk) {
            sd_card_active_ctrl(sd, 1);
            sd_set_bus_mode(sd, pq::SD_BUS_1_BIT_MODE);
            sd_set_timing_mode(sd, 0);
            chip_write16(sd->ioaddr, pq::REG_CARD_CLK_SELECT, static_cast<USHORT>(sd->ext.uSdExtTestClk));
            sd_power_on(sd);
            err = SD_ERR_INVALID;
        } else {
            sd_power_off(sd);
            if (!sd->card_inserted) {
                TRACE("No card is inserted ....................\n");
                sd_update_media_card(sd);
                sd_take_snapshot(sd);
                sd->led_state = LED_CARD_IO;
                TRACE("init card fail\n");
                return 1;
            }
            ULONG ocr = 0;
            err = identify(sd, &ocr);
            if (!err)
                err = sd->scard.type == MMC_TYPE_MMC ? setup_mmc(sd) : setup_sd(sd, ocr);
        }
        if (!err) {
            sd_update_media_card(sd);
            sd->led_state = LED_CARD_IO;
            return 0;
        }
        TRACE("init card fail, err_retry: %x\n", retries);
        sd_power_off(sd);
        if (!sd->card_inserted) {
            TRACE("sd->card_inserted == 0, ................\n");
            break;
        }
        if (sd->scard.over_current) {
            TRACE("over_current == 1\n");
            break;
        }
        // Without this setting there is a single attempt, and even a failed voltage switch is not
        // repeated without UHS-I.
        if (!sd->ext.uSdExtInitErrReduceClk) {
            TRACE("uSdExtInitErrReduceClk == 0\n");
            break;
        }
        if (retry_policy(sd, &retries) == retry_step::give_up)
            break;
    }
    sd_take_snapshot(sd);
    sd->led_state = LED_CARD_IO;
    TRACE("init card fail\n");
    return 1;
}

void sdhci_tasklet_card_init_wi(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    TRACE("sdhci_tasklet_card_init_wi ===>\n");
    // The remove lock keeps the device from being removed during initialisation. Once it is
    // acquired, the function runs through to the release at its end.
    if (!NT_SUCCESS(acquire_removelock(&pdx->RemoveLock))) {
        ERR_RECORD(pdx);
        TRACE("acquire_removelock, XXXXXXXXXXXXXXXX\n");
        return;
    }
    // A fresh start forgets earlier reductions. sd_reduce_clock_reinit sets these two fields
    // itself and calls sd_init_card directly, so its values survive.
    sd->sd_err_init_clk = 0;
    sd->uhs_off = 0;
    sd->sd_is_in_init_card = 1;
    const ULONG err = sd_init_card(sd);
    sd->sd_is_in_init_card = 0;
    if (err) {
        ERR_RECORD(pdx);
        TRACE("sd_init_card: %x, XXXXXXXXXXXXXXXX\n", err);
    } else if (pdx->ext.uExtRtMode) {
        create_child(pdx, pdx->ext.uExtSdLun);
        // Makes the PnP manager query the bus relations again, which is how the new child gets
        // noticed.
        IoInvalidateDeviceRelations(pdx->PciPdo, BusRelations);
    }
    release_removelock(&pdx->RemoveLock);
    TRACE("sdhci_tasklet_card_init_wi <===\n");
}
