// UHS-I: the switch to 1.8 V signalling after ACMD41 and the choice of a
// sampling phase among the chip's 16 by tuning.
#include "../chip/card_slot.h"
#include "../frame/pdx.h"
#include "sd_card.h"
#include "sd_regs.h"
#include "../frame/trace.h"

namespace {

constexpr ULONG PHASES = 16;
constexpr ULONG TUNING_BLOCK = 64;
constexpr UCHAR NONE = 0xFF;
// The SD standard keeps the clock stopped at least 5 ms while the host moves
// to 1.8 V; a card seeing a shorter stop keeps its lines low.
constexpr ULONG SWITCH_CLOCK_STOP_MS = 5;
constexpr ULONG SWITCH_SETTLE_MS = 10;

// The tuning block of the 4-bit bus.
constexpr UCHAR sdxc_tuning_pattern[TUNING_BLOCK] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};

// Reads back the levels of the masked card lines. The voltage switch relies on two extremes: zero
// means all of them are low, and SD_LINES_MASK means all of them are high.
USHORT bus_lines(sd_host* sd) { return chip_read16(sd->ioaddr, pq::REG_SD_LINES) & pq::SD_LINES_MASK; }

// Tests the phase now set by reading the 64-byte tuning block with CMD19 and comparing it with the
// known pattern. A transfer without an error is not enough: one differing byte returns 1 and fails
// the phase.
ULONG sd30_tuning_cmd(sd_host* sd)
{
    TRACE("sd30_tuning_cmd ===>\n");
    UCHAR buf[TUNING_BLOCK] = {};
    mmc_command cmd = {};
    cmd.opcode = 19;
    cmd.flags = MMC_RSP_R1;
    const ULONG err = sd_block_pio(sd, &cmd, buf, TUNING_BLOCK, MMC_DATA_READ);
    // A failed command ends in sd_stop before the next phase is tried. An error in the data alone
    // skips it and is still returned through err.
    if (cmd.error)
        sd_stop(sd);
    if (err)
        return err;
    for (ULONG i = 0; i < TUNING_BLOCK; ++i) {
        if (buf[i] != sdxc_tuning_pattern[i]) {
            ERR_RECORD(sd->pdx);
            TRACE("i: %x, sdxc_tuning_pattern[i]: %x, buf[i]: %x\n", i, sdxc_tuning_pattern[i], buf[i]);
            return 1;
        }
    }
    TRACE("sd30_tuning_cmd success !!!\n");
    return 0;
}

// The fallback probe: ACMD13 reads the 64-byte SD status, and the bytes are then dropped. Only the
// transfer result counts, so this is a weaker test than the pattern comparison in sd30_tuning_cmd.
ULONG sd_app_send_status(sd_host* sd)
{
    TRACE("sd_app_send_status ===>\n");
    const ULONG err = sd_app_cmd(sd, &sd->scard);
    if (err) {
        ERR_RECORD(sd->pdx);
        TRACE("sd_app_cmd: %x\n", err);
        return err;
    }
    UCHAR buf[TUNING_BLOCK] = {};
    mmc_command cmd = {};
    cmd.opcode = 13;
    cmd.arg = sd->scard.rca << 16;
    cmd.flags = MMC_RSP_R1;
    return sd_block_pio(sd, &cmd, buf, TUNING_BLOCK, MMC_DATA_READ);
}

// Closes the open window at `hi`; it becomes the chosen one when longer.
void close_window(UCHAR* lo, UCHAR hi, UCHAR* fit_lo, UCHAR* fit_hi)
{
    // The comparison is strict, so of two equally long windows the lower one stays. The NONE test
    // comes first because fit_lo and fit_hi hold no window until one has been closed.
    if (*fit_lo == NONE || hi - *lo > *fit_hi - *fit_lo) {
        *fit_lo = *lo;
        *fit_hi = hi;
    }
    *lo = NONE;
}

} // namespace

// Returns the middle of the longest run of passing phases, or NONE when none passed; `passed` must
// hold 16 entries. With phases 3 to 7 and 10 to 12 passing, the first run wins and the result is
// (3 + 7) / 2 = 5.
UCHAR sd30_choose_phase(const UCHAR* passed)
{
    UCHAR lo = NONE, fit_lo = NONE, fit_hi = NONE;
    // Windows run from phase 0 to 15 without wrapping from 15 to 0.
    for (UCHAR i = 0; i < PHASES; ++i) {
        if (passed[i]) {
            if (lo == NONE)
                lo = i;
        } else if (lo != NONE) {
            TRACE("0: bCurrentLo: %x, bCurrentHi: %x\n", lo, i - 1);
            // Phase i failed, so the window ended one earlier. An open window means i is at least
            // 1, which keeps i - 1 from wrapping.
            close_window(&lo, static_cast<UCHAR>(i - 1), &fit_lo, &fit_hi);
            TRACE("1: bFitLo: %x, bFitHi: %x\n", fit_lo, fit_hi);
        }
    }
    // A run that reaches phase 15 meets no failing phase to close it in the loop. Phases 11 to 15,
    // for instance, are closed here and give 13.
    if (lo != NONE) {
        TRACE("2: bCurrentLo: %x, bCurrentHi: %x\n", lo, PHASES - 1);
        close_window(&lo, PHASES - 1, &fit_lo, &fit_hi);
        TRACE("3: bFitLo: %x, bFitHi: %x\n", fit_lo, fit_hi);
    }
    if (fit_lo == NONE)
        return NONE;
    const UCHAR phase = static_cast<UCHAR>((fit_lo + fit_hi) / 2);
    TRACE("4: bFitLo: %x, bFitHi: %x, ---> bTuningValue: %x\n", fit_lo, fit_hi, phase);
    return phase;
}

ULONG sd30_switch_signal_voltage(sd_host* sd)
{
    TRACE("sd30_switch_signal_voltage ===>\n");
    USHORT bus = bus_lines(sd);
    TRACE("bus state: %x, mask: %x, (bus & mask): %x\n", bus, pq::SD_LINES_MASK, bus);
    mmc_command cmd = {};
    cmd.opcode = 11;
    cmd.flags = MMC_RSP_R1;
    const ULONG err = sd_wait_for_cmd(sd, &cmd);
    if (err) {
        ERR_RECORD(sd->pdx);
        TRACE("sd_wait_for_cmd: %x\n", err);
        return err;
    }
    TRACE("sd30_switch_signal_voltage command is OK ......\n");
    bus = bus_lines(sd);
    TRACE("bus state: %x, mask: %x, (bus & mask): %x, (after switch signal voltage command)\n", bus,
          pq::SD_LINES_MASK, bus);
    // A card that accepts CMD11 pulls its lines low. A line still high means the switch has not
    // begun, so the host stays at its present voltage.
    if (bus) {
        ERR_RECORD(sd->pdx);
        TRACE("Cmd & Dat Line Signal: %08x\n", bus);
        return 1;
    }
    // The order matters: the transfer control is cleared before the signal level changes and is
    // set again only after the clock-stop time has passed.
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, 0);
    delay_ms(1);
    chip_write8(sd->ioaddr, pq::REG_SD_SIGNAL_18V, 1);
    delay_ms(SWITCH_CLOCK_STOP_MS);
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, pq::SD_DATA_WRITE);
    sd_set_clock(sd, CARD_MIN_CLOCK);
    delay_ms(SWITCH_SETTLE_MS);
    bus = bus_lines(sd);
    TRACE("bus state: %x, mask: %x, (bus & mask): %x, (after set hardware 1.8v)\n", bus, pq::SD_LINES_MASK, bus);
    // The card releases its lines to high once it runs at 1.8 V, so only the full mask counts as
    // success.
    if (bus == pq::SD_LINES_MASK)
        return 0;
    ERR_RECORD(sd->pdx);
    TRACE("bus != mask, %x, %x\n", bus, pq::SD_LINES_MASK);
    return 1;
}

ULONG sd30_tuning_sequence(sd_host* sd)
{
    TRACE("sd30_tuning_sequence ===>\n");
    sd->scard.tuning_active = 1;
    UCHAR passed[PHASES] = {};
    bool any = false;
    // The second pass runs only if no phase passed the first, so results of the two tests never
    // mix in `passed`.
    for (ULONG pass = 0; pass < 2 && !any; ++pass) {
        for (UCHAR i = 0; i < PHASES; ++i) {
            TRACE("sd30_tuning_sequence, i: %x\n", i);
            sd_clk_phase_ctrl(sd, i);
            const ULONG err = pass == 0 ? sd30_tuning_cmd(sd) : sd_app_send_status(sd);
            if (err) {
                TRACE(pass == 0 ? "i: %x, sd30_tuning_cmd: %x\n" : "i: %x, sd_app_send_status: %x\n", i, err);
                continue;
            }
            passed[i] = 1;
            any = true;
        }
    }
    sd->scard.tuning_active = 0;
    if (!any) {
        ERR_RECORD(sd->pdx);
        TRACE("bExistVal == 0\n");
        return 1;
    }
    // At least one phase passed, so sd30_choose_phase cannot return NONE here. The call also
    // replaces phase 15, which the loop left set.
    sd_clk_phase_ctrl(sd, sd30_choose_phase(passed));
    return 0;
}
