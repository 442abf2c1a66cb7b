// kc32 and kc53 card clock: the spread-spectrum clock generator, its divider, MCU count
// and depth computed from the requested frequency and the card's mode, and the TX/RX
// sampling phases.
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

// Programs the card clock from a frequency in MHz and sets the TX and RX phases. On the production
// chip, a clock request and the card's mode become a divider, MCU count, N value and spread depth,
// sent as one command batch; with asic_code 0 both kinds of request go to core routines instead.
// cr->cur_clock keeps the last frequency this path set and lets a repeated request return early.
// The clock is held while values change, except for DDR receive phases on kc32.
constexpr ULONG SSC_BATCH_TIMEOUT_MS = 2000;
constexpr int SSC_BATCH_FAILED = 10;

// The depth option of the card's mode; the lower modes give one step less.
UCHAR mode_depth(const option& o, const card* card)
{
    // The class test comes first because extra is read as an sd_card only for the SD class; no
    // card counts as low speed.
    if (card == nullptr || card->class_id != CARD_CLASS_SD)
        return o.ssc_depth_low_speed > 1 ? UCHAR(o.ssc_depth_low_speed - 1) : o.ssc_depth_low_speed;
    const ULONG t = static_cast<const sd_card*>(card->extra)->sd_type;
    if (sd_in_mode(t, SD_TYPE_SDR104))
        return o.ssc_depth_sd_sdr104;
    if (sd_in_mode(t, SD_TYPE_SDR50))
        return o.ssc_depth_sd_sdr50;
    // Unlike SDR104 and SDR50, these modes lose a step, DDR200 included: an option of 4 gives 3.
    // Values of 1 and 0 pass unchanged.
    UCHAR d = o.ssc_depth_low_speed;
    if (sd_in_mode(t, SD_TYPE_DDR200))
        d = o.ssc_depth_sd_ddr200;
    else if (sd_in_mode(t, SD_TYPE_DDR50))
        d = o.ssc_depth_sd_ddr50;
    else if (sd_in_mode(t, SD_TYPE_HS))
        d = o.ssc_depth_sd_hs;
    else if (mmc_in_mode(t, SD_TYPE_MMC_HS52) || mmc_in_mode(t, SD_TYPE_MMC_DDR52))
        d = o.ssc_depth_mmc_52m;
    return d > 1 ? UCHAR(d - 1) : d;
}

bool wants_phase_reset(const card* card)
{
    if (card == nullptr || card->class_id != CARD_CLASS_SD)
        return false;
    const ULONG t = static_cast<const sd_card*>(card->extra)->sd_type;
    return sd_is_uhs1(t) || mmc_in_mode(t, SD_TYPE_MMC_DDR52);
}

} // namespace

int kc32_switch_clock(cr* cr, card* card, int clock)
{
    return cr->asic_code ? kc32_switch_ssc_clock(cr, card, clock) : cr_switch_normal_clock(cr, card, clock);
}

int kc32_switch_ssc_clock(cr* cr, card* card, int clk)
{
    // A repeat skips everything below, so a new card mode at the same frequency does not reprogram
    // the depth or pulse the phases.
    if (clk == cr->cur_clock)
        return 0;
    const bool phase_reset = wants_phase_reset(card);
    TAV_TRACE(TAV_DBG_CHIP, "Switch SSC clock to %dMHz (cur_clk = %d)\n", clk, cr->cur_clock);
    // Accepts 5 to 400 MHz; at 400, N ends as 198 and still fits its 8-bit register.
    if (clk <= 4 || clk - 4 > 396)
        return KC31_FAIL(cr);
    int mcu = 125 / clk + 3;
    if (mcu > 15)
        mcu = 15;
    int n = clk - 4, div = 1;
    // Each pass doubles n + 4, the requested frequency, and raises the divider to match. For 29
    // MHz, n goes 25, 54, 112 with div 3, and the halving below leaves N = 56.
    while (n < 76 && div < 4) {
        n = 2 * n + 4;
        div++;
    }
    n /= 2;
    TAV_TRACE(TAV_DBG_CHIP, "N = %d, div = %d\n", n, div);
    int depth = 0;
    if (cr->option.sscEnable) {
        depth = mode_depth(cr->option, card);
        if (depth != 0) {
            // Each divider step takes one off the depth, but a non-zero depth stays at least 1: 4
            // with div 3 gives 2. Zero stays zero.
            depth -= div - 1;
            if (depth < 1)
                depth = 1;
        }
    }
    TAV_TRACE(TAV_DBG_CHIP, "ssc_depth = %d\n", depth);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_CLK_CTL, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_CLK_DIV, 0xFF, UCHAR(div << 4 | mcu));
    // Bit 7 stays low while depth and N change, and is raised only once both are written.
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_SSC_CTL1, 0x80, 0x00);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_SSC_CTL2, 0x07, UCHAR(depth));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_SSC_DIV_N, 0xFF, UCHAR(n));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_SSC_CTL1, 0x80, 0x80);
    if (phase_reset) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_VPCLK0, 0x40, 0x00);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_VPCLK1, 0x40, 0x00);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_VPCLK0, 0x40, 0x40);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_VPCLK1, 0x40, 0x40);
    }
    // cur_clock keeps its old value here, so asking again for the new frequency is not skipped as
    // a repeat.
    if (tr_pcie_send_cmd(tr, TR_CARD_CORE, SSC_BATCH_TIMEOUT_MS) < 0) {
        CR_FAIL(cr);
        return SSC_BATCH_FAILED;
    }
    tav_stall_us(200);
    cr_wr_reg(cr, KC32_REG_CLK_CTL, 0x01, 0x00);
    cr->cur_clock = clk;
    return 0;
}

// The production chip's phase change; the DDR receive path of kc32 holds VPCLK bit 7
// instead of the clock.
int kc32_sd_change_phase(cr* cr, card* card, UCHAR p, int direction)
{
    TAV_TRACE(TAV_DBG_SD, "sd_change_phase (sample_point = %d, tune_dir = %d)\n", p, direction);
    if (cr->asic_code == 0)
        return sd_fpga_change_phase(cr, card, p, direction == 1 ? 1 : 0, 100);
    const USHORT vp = direction == 1 ? KC32_REG_VPCLK1 : KC32_REG_VPCLK0;
    const ULONG t = sd_block(card)->sd_type;
    const bool ddr_rx = direction == 1 && (sd_in_mode(t, SD_TYPE_DDR50) || sd_in_mode(t, SD_TYPE_DDR200));
    // Only kc32 receiving in DDR50 or DDR200 uses the VPCLK1 hold; kc53 holds the clock in those
    // modes too. The same flag must pick the release below, or the wrong bit stays set.
    const bool hold_vp = ddr_rx && !kc32_is_kc53(cr);
    if (hold_vp)
        cr_wr_reg(cr, vp, 0x80, 0x80);
    else
        cr_wr_reg(cr, KC32_REG_CLK_CTL, 0x01, 0x01);
    cr_wr_reg(cr, vp, 0x1F, p);
    cr_wr_reg(cr, vp, 0x40, 0x00);
    cr_wr_reg(cr, vp, 0x40, 0x40);
    if (hold_vp)
        cr_wr_reg(cr, vp, 0x80, 0x00);
    else
        cr_wr_reg(cr, KC32_REG_CLK_CTL, 0x01, 0x00);
    tav_stall_us(100);
    cr_wr_reg(cr, KC32_REG_SD_CFG1, 0x10, 0x00);
    return 0;
}
