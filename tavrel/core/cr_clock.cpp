// Card clock: the normal path picks a divider and a source from a table of ten clocks;
// the spread-spectrum path programs the synthesiser's N, divider and depth in one batch.
#include "cr_clock.h"

#include "cards/ms.h"
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "tr_pcie.h"

namespace {

constexpr USHORT REG_CLK_CHANGE = 0xFC02; // bit 0: clock change in progress
constexpr USHORT REG_CLK_DIV = 0xFC03;
constexpr USHORT REG_CLK_SOURCE = 0xFC04;
constexpr USHORT REG_SSC_N = 0xFC0F;
constexpr USHORT REG_SSC_RESET = 0xFC11; // bit 7
constexpr USHORT REG_SSC_DEPTH = 0xFC12;
constexpr USHORT REG_CLK_OUT_A = 0xFC2A; // bit 6: clock output enable
constexpr USHORT REG_CLK_OUT_B = 0xFC2B;
constexpr ULONG SSC_BATCH_TIMEOUT_MS = 2000;

// Speed-mode bits of the SD block's type word (bit 0 set: an MMC card, whose bits 9 and
// 13 are its 52 MHz and DDR52 modes).
constexpr ULONG TYPE_MMC = 0x0001;
constexpr ULONG TYPE_HS = 0x0100;
constexpr ULONG TYPE_SDR50 = 0x0200;
constexpr ULONG TYPE_DDR50 = 0x0400;
constexpr ULONG TYPE_SDR104 = 0x0800;
constexpr ULONG TYPE_DDR200 = 0x1000;
constexpr ULONG TYPE_MMC_DDR52 = 0x2000;

struct normal_clock {
    PCSTR text;
    UCHAR divider;
    UCHAR source;
};
// Index 1..10.
const normal_clock normal_clocks[] = {
    {"20MHz", 0x37, 0},  {"30MHz", 0x37, 2},  {"40MHz", 0x27, 0},  {"50MHz", 0x26, 1},  {"60MHz", 0x26, 2},
    {"80MHz", 0x15, 0},  {"100MHz", 0x15, 1}, {"120MHz", 0x15, 2}, {"150MHz", 0x14, 3}, {"200MHz", 0x14, 4},
};
constexpr int NORMAL_CLOCK_COUNT = sizeof(normal_clocks) / sizeof(normal_clocks[0]);

UCHAR lowered(UCHAR depth) { return depth > 1 ? UCHAR(depth - 1) : depth; }

// A mode of an SD card (bit 0 clear) or of an MMC card (bit 0 set).
bool sd_mode(ULONG type, ULONG bits) { return (type & TYPE_MMC) == 0 && (type & bits) != 0; }
bool mmc_mode(ULONG type, ULONG bits) { return (type & TYPE_MMC) != 0 && (type & bits) != 0; }

// Where several SD speed bits are set, the first of SDR104, SDR50, DDR50, high speed
// wins (DDR200 cards run on the low-speed depth, as no depth is tied to their bit).
UCHAR sd_depth(const option& o, ULONG type)
{
    if (sd_mode(type, TYPE_SDR104))
        return o.ssc_depth_sd_sdr104;
    if (sd_mode(type, TYPE_SDR50))
        return o.ssc_depth_sd_sdr50;
    if (sd_mode(type, TYPE_DDR50))
        return lowered(o.ssc_depth_sd_ddr50);
    if (sd_mode(type, TYPE_HS))
        return lowered(o.ssc_depth_sd_hs);
    if (mmc_mode(type, TYPE_SDR50 | TYPE_MMC_DDR52))
        return lowered(o.ssc_depth_mmc_52m);
    return lowered(o.ssc_depth_low_speed);
}

UCHAR ms_depth(const option& o, USHORT type)
{
    if ((type & 0xFF) != 1)
        return lowered((type & 0x100) ? o.ssc_depth_ms_4bit : o.ssc_depth_low_speed);
    return lowered((type & 0x600) == 0x600 ? o.ssc_depth_ms_hg : o.ssc_depth_ms_4bit);
}

UCHAR ssc_depth(cr* cr, card* c, int div)
{
    const option& o = cr->option;
    if (o.sscEnable == 0)
        return 0;
    UCHAR depth;
    switch (c->class_id) {
    case CARD_CLASS_SD:
        depth = sd_depth(o, static_cast<sd_card*>(c->extra)->sd_type);
        break;
    case CARD_CLASS_MS:
        depth = ms_depth(o, static_cast<ms_card*>(c->extra)->ms_type);
        break;
    default:
        depth = lowered(o.ssc_depth_low_speed);
        break;
    }
    if (depth != 0)
        depth = depth > div ? UCHAR(depth - (div - 1)) : 1;
    return depth;
}

// UHS-I and MMC DDR modes need the clock output pulsed once more after the change.
bool needs_double_pulse(card* c)
{
    if (c->class_id != CARD_CLASS_SD)
        return false;
    const ULONG type = static_cast<sd_card*>(c->extra)->sd_type;
    return sd_mode(type, TYPE_SDR50 | TYPE_DDR50 | TYPE_SDR104 | TYPE_DDR200) ||
           mmc_mode(type, TYPE_MMC_DDR52);
}

} // namespace

int cr_switch_normal_clock(cr* cr, card*, int index)
{
    if (index == cr->cur_clock)
        return 0;
    if (index < 1 || index > NORMAL_CLOCK_COUNT) {
        TAV_TRACE(TAV_DBG_ERROR, "Try to switch to an illegal clock (%d)\n", index);
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    const normal_clock& nc = normal_clocks[index - 1];
    TAV_TRACE(TAV_DBG_CHIP, "Switch clock to %s\n", nc.text);
    cr_wr_reg(cr, REG_CLK_CHANGE, 0x01, 0x01);
    cr_wr_reg(cr, REG_CLK_OUT_A, 0x40, 0);
    cr_wr_reg(cr, REG_CLK_OUT_B, 0x40, 0);
    cr_wr_reg(cr, REG_CLK_DIV, 0xFF, nc.divider);
    cr_wr_reg(cr, REG_CLK_SOURCE, 0xFF, nc.source);
    tav_stall_us(200);
    cr_wr_reg(cr, REG_CLK_OUT_A, 0x40, 0x40);
    cr_wr_reg(cr, REG_CLK_OUT_B, 0x40, 0x40);
    tav_stall_us(200);
    cr_wr_reg(cr, REG_CLK_CHANGE, 0x01, 0x00);
    cr->cur_clock = index;
    return 0;
}

int cr_switch_ssc_clock(cr* cr, card* c, int mhz)
{
    if (mhz == cr->cur_clock)
        return 0;
    ssc_param p = {mhz, mhz - 2, 0x50, 0xD0};
    if (cr->ops != nullptr && cr->ops->calc_ssc_param != nullptr)
        cr->ops->calc_ssc_param(cr, c, &p);
    const bool double_pulse = needs_double_pulse(c);
    TAV_TRACE(TAV_DBG_CHIP, "Switch SSC clock to %dMHz (cur_clk = %d)\n", mhz, cr->cur_clock);
    if (mhz < 3 || p.n_max < p.n) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    int n = p.n;
    int div = 1;
    while (n < p.n_min && div < 4) {
        n = 2 * n + 2;
        div++;
    }
    const int mcu = 125 / mhz;
    TAV_TRACE(TAV_DBG_CHIP, "N = %d, div = %d\n", n, div);
    const UCHAR depth = ssc_depth(cr, c, div);
    TAV_TRACE(TAV_DBG_CHIP, "ssc_depth = %d\n", depth);

    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CLK_CHANGE, 0x01, 0x01);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CLK_DIV, 0xFF, UCHAR(div << 4 | (mcu + 3 < 15 ? mcu + 3 : 15)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SSC_RESET, 0x80, 0);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SSC_DEPTH, 0x07, depth);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SSC_N, 0xFF, UCHAR(n));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SSC_RESET, 0x80, 0x80);
    if (double_pulse) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CLK_OUT_A, 0x40, 0);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CLK_OUT_A, 0x40, 0x40);
    }
    if (tr_pcie_send_cmd(tr, TR_CARD_CORE, SSC_BATCH_TIMEOUT_MS) < 0) {
        CR_FAIL(cr);
        return CR_NO_BUFFER;
    }
    tav_stall_us(130);
    cr_wr_reg(cr, REG_CLK_CHANGE, 0x01, 0x00);
    cr->cur_clock = mhz;
    return 0;
}

void cr_forget_clock(cr* cr) { cr->cur_clock = 0; }

int cr_switch_clock(cr* cr, card* c, int clock)
{
    if (cr->ops != nullptr && cr->ops->switch_clock != nullptr)
        return cr->ops->switch_clock(cr, c, clock);
    return cr->asic_code != 0 ? cr_switch_ssc_clock(cr, c, clock) : cr_switch_normal_clock(cr, c, clock);
}

void cr_switch_to_sdio(cr* cr)
{
    if (cr->ops != nullptr && cr->ops->switch_to_sdio != nullptr)
        cr->ops->switch_to_sdio(cr);
    else
        TAV_TRACE(TAV_DBG_ERROR, "switch_to_sdio was not implement!\n");
}
