// UHS-II PHY calibration of the kc41 family: the amplifier offset calibration with its
// check and one repeat, the OOBS detector calibration, and the PHY 0x9D bit that makes
// the calibration results readable.
#include <ids/kc_chips.h>

#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd40.h"
#include "sd_protocol.h"

namespace {

constexpr UCHAR PHY_AUTO_K = 0x80, PHY_OFFSET_CTL = 0x85, PHY_OOBS_CTL = 0x86, PHY_OOBS_RESULT = 0x87, PHY_8D = 0x8D,
                PHY_90 = 0x90, PHY_RESULT_READ = 0x9D, PHY_9E = 0x9E, PHY_OOBS_SAMPLE = 0xA3;
constexpr USHORT OFFSET_START = 0x0004;
constexpr USHORT OOBS_TIMEOUT = 0x8000;
constexpr int OOBS_SAMPLES = 8;

bool is(cr* cr, USHORT id) { return sd_chip_is(cr, id); }
// kc41a, kc42 and kc42a share the later PHY.
bool later_phy(cr* cr) { return is(cr, ids::KC41A_DEVICE_ID) || is(cr, ids::KC42_DEVICE_ID) || is(cr, ids::KC42A_DEVICE_ID); }
bool a_variant(cr* cr) { return is(cr, ids::KC41A_DEVICE_ID) || is(cr, ids::KC42A_DEVICE_ID); }

USHORT rd(cr* cr, UCHAR reg)
{
    // Starts at zero, so a read that stores nothing yields 0.
    USHORT v = 0;
    cr_rd_phy16(cr, reg, &v);
    return v;
}

// The update keeps the bits in the mask and then ORs in the value, so a full mask only sets bits
// and a zero value only clears them.
void set_bits(cr* cr, UCHAR reg, USHORT bits) { cr_update_phy16(cr, reg, 0xFFFF, bits); }
void keep_bits(cr* cr, UCHAR reg, USHORT mask) { cr_update_phy16(cr, reg, mask, 0); }

// One OOBS sample (bits 12:8 of PHY 0xA3); an early a-variant IC does not flag time-outs.
USHORT oobs_sample(cr* cr, int num)
{
    const USHORT v = rd(cr, PHY_OOBS_SAMPLE);
    // A sample that timed out is traced as such but still returned and averaged.
    const bool timed_out = (v & OOBS_TIMEOUT) && !(a_variant(cr) && cr->ic_version == 0);
    const USHORT sample = (v >> 8) & 0x1F;
    if (num < 0 && timed_out)
        TAV_TRACE(TAV_DBG_SD, "sd40 oobs time out\n");
    else if (num < 0)
        TAV_TRACE(TAV_DBG_SD, "sd40 oobs result:%#x\n", sample);
    else if (timed_out)
        TAV_TRACE(TAV_DBG_SD, "Num %x:sd40 oobs time out\n", num);
    else
        TAV_TRACE(TAV_DBG_SD, "Num %x:sd40 oobs result:%x\n", num, sample);
    return sample;
}

} // namespace

// The bit sits at position 8 on the later PHY and at 9 on the others. Set it before reading a
// calibration result and clear it afterwards.
void set_phy_9d_bit(cr* cr) { set_bits(cr, PHY_RESULT_READ, later_phy(cr) ? 0x0100 : 0x0200); }

void clear_phy_9d_bit(cr* cr) { keep_bits(cr, PHY_RESULT_READ, later_phy(cr) ? 0xFEFF : 0xFDFF); }

void sd40_do_auto_K_apm_offset(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "auto-K amp offset\n");
    // The first kc41 revision takes fixed values. 0x244B and 0x244F differ only in bit 2, the same
    // start edge the general path makes.
    if (is(cr, ids::KC41_DEVICE_ID) && cr->ic_version == 0) {
        cr_wr_phy16(cr, PHY_9E, 0x0085);
        cr_wr_phy16(cr, PHY_OFFSET_CTL, 0x244B);
        cr_wr_phy16(cr, PHY_OFFSET_CTL, 0x244F);
        cr_wr_phy16(cr, PHY_9E, 0x0080);
        return;
    }
    const bool later = later_phy(cr);
    if (later) {
        set_bits(cr, PHY_90, 0x0020);
        // Bit 0 of this register is held clear while the calibration is started and is set again
        // at the end.
        keep_bits(cr, PHY_OOBS_RESULT, 0xFFFE);
        set_bits(cr, PHY_9E, 0x4000);
    }
    set_bits(cr, PHY_9E, later ? 0x0205 : 0x0005);
    const USHORT ctl = rd(cr, PHY_OFFSET_CTL);
    // Both writes use the one value read, so only the start bit changes and the PHY sees it go
    // from low to high.
    cr_wr_phy16(cr, PHY_OFFSET_CTL, USHORT(ctl & ~OFFSET_START));
    cr_wr_phy16(cr, PHY_OFFSET_CTL, USHORT(ctl | OFFSET_START));
    // Clears exactly the bits set above: 0xFDFA is the complement of 0x0205 and 0xFFFA that of
    // 0x0005.
    keep_bits(cr, PHY_9E, later ? 0xFDFA : 0xFFFA);
    if (later)
        set_bits(cr, PHY_OOBS_RESULT, 0x0001);
}

void sd40_check_auto_K(cr* cr)
{
    sd40_do_auto_K_apm_offset(cr);
    set_phy_9d_bit(cr);
    const USHORT result = rd(cr, PHY_AUTO_K);
    clear_phy_9d_bit(cr);
    const USHORT a = (result >> 4) & 0x0F;
    const USHORT b = a_variant(cr) ? (result >> 10) & 0x0F : (result >> 9) & 0x0F;
    // A field at 0 or 0x0F has hit the end of its range and counts as a failed calibration. The
    // repeat runs once, with bits 15:14 of the OOBS control set, and its result is not checked.
    if (a != 0 && a != 0x0F && b != 0 && b != 0x0F)
        return;
    set_bits(cr, PHY_OOBS_CTL, 0xC000);
    sd40_do_auto_K_apm_offset(cr);
}

void sd40_oobs_auto_K(cr* cr)
{
    set_phy_9d_bit(cr);
    cr_update_phy16(cr, PHY_OOBS_RESULT, 0x7FFF, 0);
    cr_update_phy16(cr, PHY_8D, 0xF1FF, 0x0C00);
    cr_update_phy16(cr, PHY_OOBS_CTL, 0xFCFF, 0x0082);
    cr_update_phy16(cr, PHY_9E, 0xFFFF, 0x4000);
    tav_stall_us(100);
    ULONG sum = oobs_sample(cr, -1);
    // Bit 1 is taken low and high again for every further sample. With the first one this makes
    // eight.
    for (int num = 0; num < OOBS_SAMPLES - 1; num++) {
        const USHORT ctl = rd(cr, PHY_OOBS_CTL);
        cr_wr_phy16(cr, PHY_OOBS_CTL, USHORT(ctl & ~0x0002));
        cr_wr_phy16(cr, PHY_OOBS_CTL, USHORT(ctl | 0x0002));
        tav_stall_us(100);
        sum += oobs_sample(cr, num);
    }
    // Adding 4 rounds to nearest: a sum of 100 gives 104 >> 3 = 13.
    const ULONG average = (sum + 4) >> 3;
    TAV_TRACE(TAV_DBG_SD, "sd40 oobs final result:%#x\n", average);
    cr_update_phy16(cr, PHY_OOBS_CTL, 0xFF7D, 0);
    // Bit 5 of the value lands in bit 15, which was cleared at the start. An average of 13 gives
    // 0x2D << 10 = 0xB400, and the low ten bits are kept.
    cr_update_phy16(cr, PHY_OOBS_RESULT, 0x03FF, USHORT(((average & 0x3F) | 0x20) << 10));
    clear_phy_9d_bit(cr);
    TAV_TRACE(TAV_DBG_SD, "sd40 oobs auto_K:%#x\n", rd(cr, PHY_OOBS_RESULT));
}
