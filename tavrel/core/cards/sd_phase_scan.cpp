// Probing every sampling phase three times, and moving the chip's transmit or receive
// phase.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

constexpr USHORT REG_DCMPS_TX = 0xFC2C;
constexpr USHORT REG_CLK_MGR_RESET = 0xFC23;

// Reads 0xFDA8 only when bit 1 of 0xFDA6 is clear; it changes no register.
void trace_polarity(cr* cr)
{
    UCHAR fda6 = 0, fda8 = 0;
    sd_rd_reg(cr, 0xFDA6, &fda6);
    if (fda6 & 0x02) {
        TAV_TRACE(TAV_DBG_SD, "KC32 SDCLK Polarity Swap(0xFDA6): 0x%x\n", fda6);
    } else {
        sd_rd_reg(cr, 0xFDA8, &fda8);
        TAV_TRACE(TAV_DBG_SD, "SDCLK Polarity Swap(0xFDA8): 0x%x\n", fda8);
    }
}

} // namespace

// Runs the probe over all phases in three passes and keeps a phase only if it passed each time, so
// one chance success does not widen the window. The map has 32 bits, which limits the number of
// phases. When the card disappears, 1 is returned and *map is left unwritten.
int do_tuning(cr* cr, card* card, sd_tuning_probe probe, ULONG* map, int receive)
{
    sd_card* sd = sd_block(card);
    const int n = SD_TUNING_PHASE_MAX + 1;
    const ULONG t = sd->sd_type;
    // In these transmit modes the probe gets even steps, 2 * j, and the clock polarity is swapped
    // for the upper half. The map is still indexed by j: phase 5 is probed as 10 and recorded in
    // bit 5.
    const bool swap = !receive && (sd_in_mode(t, SD_TYPE_DDR50) || mmc_in_mode(t, SD_TYPE_MMC_DDR52) ||
                                   (sd_chip_is(cr, ids::KC32_DEVICE_ID) && sd_in_mode(t, SD_TYPE_DDR200)));
    ULONG result = 0xFFFFFFFF;
    for (int pass = 0; pass < 3; pass++) {
        ULONG pass_map = 0;
        for (int j = 0; j < n; j++) {
            if (!sd_card_present(cr)) {
                sd->sd_err_flag |= SD_ERR_NO_CARD;
                sd_wr_reg(cr, SD_REG_CFG3, 0x01, 0x00);
                // The presence test runs before the swap, so at j == n / 2 the polarity is still
                // the starting one and only a later j needs it swapped back.
                if (swap && j > n / 2)
                    cr_swap_sdclk_polarity(cr); // leave the chip with its starting polarity
                CR_FAIL(cr);
                return 1;
            }
            if (swap && j == n / 2) {
                cr_swap_sdclk_polarity(cr);
                trace_polarity(cr);
            }
            if (probe(cr, card, UCHAR(swap ? 2 * j : j)) == 0)
                pass_map |= 1u << j;
        }
        if (swap) {
            // The second swap undoes the one in mid-pass, so the next pass, or the caller, starts
            // from the original polarity.
            cr_swap_sdclk_polarity(cr);
            trace_polarity(cr);
        }
        TAV_TRACE(TAV_DBG_SD, "raw_phase_map[%d] = 0x%08x\n", pass, pass_map);
        result &= pass_map;
    }
    *map = result;
    return 0;
}

// A non-zero direction moves the receive phase, zero the transmit phase. A production chip takes
// the phase in bits 4:0, then bit 6 is driven low and high again, all while bit 0 of
// SD_REG_CLK_CTL is set.
int sd_comm_change_phase(cr* cr, card* card, UCHAR phase, int direction)
{
    TAV_TRACE(TAV_DBG_SD, "sd_change_phase (sample_point = %d, tune_dir = %d)\n", phase, direction);
    const USHORT reg = direction ? SD_REG_VPCLK1_CTL : SD_REG_VPCLK0_CTL;
    if (cr->asic_code == 0)
        return sd_fpga_change_phase(cr, card, phase, direction, 50);
    sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x01);
    sd_wr_reg(cr, reg, 0x1F, phase);
    sd_wr_reg(cr, reg, 0x40, 0x00);
    sd_wr_reg(cr, reg, 0x40, 0x40);
    sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x00);
    sd_wr_reg(cr, SD_REG_CFG1, 0x10, 0x00);
    return 0;
}

// FPGA board: the phase detector moves the phase and reports where it ended.
int sd_fpga_change_phase(cr* cr, card* card, UCHAR phase, int direction, ULONG settle_us)
{
    const ULONG t = sd_block(card)->sd_type;
    const USHORT reg = direction ? SD_REG_VPCLK1_CTL : SD_REG_VPCLK0_CTL;
    // Receive in DDR50 or DDR200 holds bit 7 of the phase register during the change; the other
    // cases hold bit 0 of SD_REG_CLK_CTL.
    const bool ddr = direction && (sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200));
    const USHORT dcmps = USHORT(REG_DCMPS_TX + (direction ? 1 : 0));
    UCHAR vp = 0, dc = 0;
    sd_rd_reg(cr, reg, &vp);
    sd_rd_reg(cr, dcmps, &dc);
    TAV_TRACE(TAV_DBG_SD, "SD_VP_CTL: 0x%x\n", vp);
    TAV_TRACE(TAV_DBG_SD, "SD_DCMPS_CTL: 0x%x\n", dc);
    if (ddr)
        sd_wr_reg(cr, reg, 0x80, 0x80);
    else
        sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x01);
    tav_stall_us(50);
    // The full mask rewrites the whole register, so bit 7 must be included again for DDR: phase 5
    // is written as 0xC5, otherwise as 0x45.
    sd_wr_reg(cr, reg, 0xFF, UCHAR(phase | (ddr ? 0xC0 : 0x40)));
    tav_stall_us(100);
    tr_pcie_init_cmd(cr->tr);
    // The batch sets bit 7 of the detector register, then checks for bit 6 to be set.
    tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, dcmps, 0x80, 0x80);
    tr_pcie_add_cmd(cr->tr, HOST_CMD_CHECK, dcmps, 0x40, 0x40);
    const int sent = tr_pcie_send_cmd(cr->tr, TR_CARD_SD, 100);
    sd_rd_reg(cr, dcmps, &dc);
    // Success needs the batch to complete, bit 5 clear and bits 4:0 equal to the requested phase,
    // so a phase above 31 can never succeed.
    if (sent != 0 || (dc & 0x20) || (dc & 0x1F) != phase) {
        CR_FAIL(cr);
        sd_rd_reg(cr, reg, &vp);
        TAV_TRACE(TAV_DBG_SD, "SD_VP_CTL: 0x%x\n", vp);
        TAV_TRACE(TAV_DBG_SD, "SD_DCMPS_CTL: 0x%x\n", dc);
        sd_wr_reg(cr, dcmps, 0x80, 0x00);
        sd_wr_reg(cr, reg, 0x80, 0x00);
        tav_delay_ms(10);
        // Bit 3 is set and then cleared, while bit 1 stays set for receive or bit 0 for transmit.
        sd_wr_reg(cr, REG_CLK_MGR_RESET, 0xFF, direction ? 0x0A : 0x09);
        sd_wr_reg(cr, REG_CLK_MGR_RESET, 0xFF, direction ? 0x02 : 0x01);
        return 1;
    }
    sd_wr_reg(cr, dcmps, 0x80, 0x00);
    if (ddr)
        sd_wr_reg(cr, reg, 0x80, 0x00);
    else
        sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x00);
    tav_stall_us(settle_us);
    sd_wr_reg(cr, SD_REG_CFG1, 0x10, 0x00);
    return 0;
}
