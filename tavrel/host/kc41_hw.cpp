// kc41 family hardware set-up, the last step of every initialisation (PHY words, clocks,
// OCP, LED, pad drive, interrupts, wake, device ASPM), the PHY initialisation per chip,
// the electrical-idle deglitch patches and kc41a's PHY address remap.
#include "core/cards/sd.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "core/tr_pcie.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"
#include "kc41_chip.h"

namespace {

// Stops at the first PHY write that fails; the delay gives register 0x19 a millisecond to take
// effect before 0x0A is written, so the order matters.
int kc41_init_phy(cr* cr)
{
    const cr_phy_values& p = cr->phy;
    if (!chip_phy_ok(cr, 0x19, p.r19))
        return CR_FAIL_STEP;
    tav_delay_ms(1);
    if (!chip_phy_ok(cr, 0x0A, 0x05C0))
        return CR_FAIL_STEP;
    return chip_optimize_phy(cr, p.r1e);
}

int kc41a_init_phy(cr* cr)
{
    const cr_phy_values& p = cr->phy;
    // With phy_optimize set, a failed write of 0x00 ends the step before 0x03 is tried.
    if (cr->option.phy_optimize && (!chip_phy_ok(cr, 0x00, p.r00) || !chip_phy_ok(cr, 0x03, p.r03)))
        return CR_FAIL_STEP;
    // IC version 0 needs register 0x03 whether or not phy_optimize is set, and four more words
    // that later versions go without.
    if (cr->ic_version == 0) {
        if (!chip_phy_ok(cr, 0x03, p.r03))
            return CR_FAIL_STEP;
        cr_wr_phy16(cr, 0x02, p.r02);
        cr_wr_phy16(cr, 0x1A, p.r1a);
        cr_wr_phy16(cr, 0x1D, p.r1d);
        cr_wr_phy16(cr, 0x1E, p.r1e);
    }
    cr_wr_phy16(cr, 0x08, p.r08);
    return 0;
}

// Serves kc42 and kc42a; the write results are not checked, so it returns 0 in every case.
int kc42_init_phy(cr* cr)
{
    const cr_phy_values& p = cr->phy;
    cr_wr_phy16(cr, 0x1D, p.r1d);
    cr_wr_phy16(cr, 0x03, p.r03);
    if (kc41_is(cr, kc41_chip::kc42a) && cr->ic_version == 0)
        cr_wr_phy16(cr, 0x19, p.r19);
    return 0;
}

// Sets the wake bit and its companion register to match whether wake is armed. The last branch of
// each choice takes kc41a, kc42a and kc51, whose companion is the efuse power register: mask 0x30
// confines the write to bits 4-5 and leaves the efuse bits 0-3 alone.
void wake_setup(cr* cr)
{
    const kc41_chip c = kc41_which(cr);
    const USHORT w = kc41_reg_wake(cr);
    if (chip_wake_armed(cr)) {
        cr_wr_reg(cr, w, 0x01, 0x01);
        // Without auxiliary power only the wake bit is set and the companion register keeps its
        // value.
        if (cr->option.aux_pwr_exist) {
            if (c == kc41_chip::kc42)
                cr_wr_reg(cr, 0xFF76, 0x30, 0x30);
            else if (c == kc41_chip::kc41)
                cr_wr_reg(cr, 0xFE56, 0xFF, 0x33);
            else
                cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x30, 0x30);
        }
    } else if (c == kc41_chip::kc42) {
        cr_wr_reg(cr, 0xFF76, 0x30, 0x20);
        cr_wr_reg(cr, w, 0x01, 0x00);
    } else if (c == kc41_chip::kc41) {
        cr_wr_reg(cr, 0xFE56, 0xFF, 0x30);
        cr_wr_reg(cr, w, 0x01, 0x00);
    } else {
        cr_wr_reg(cr, w, 0x01, 0x00);
        cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x30, 0x20);
    }
    // Done on both paths, so a power-down mark left from before does not outlast the set-up.
    cr_wr_reg(cr, w, 0x10, 0x00);
}

} // namespace

int kc41_hw_finish(cr* cr)
{
    const option& o = cr->option;
    chip_enable_interrupts(cr);
    cr_wr_reg(cr, REG_RBCTL, 0x20, 0x00);
    cr_check_card_in_init(cr);
    cr_wr_reg(cr, 0xFC14, 0x01, 0x00);
    wake_setup(cr);
    chip_clkreq_setup(cr);
    // The one step here whose failure is reported; OBFF and 0xFE78 are then left unwritten.
    if (chip_device_aspm_start(cr) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, 0xFE4C, 0x03, o.obff_en ? 0x03 : 0x00);
    if (cr->asic_code) {
        // Two writes on purpose: bit 0 goes low before it goes high. A register holding 0x03
        // passes through 0x00 to 0x01, and a single write would lose that low state.
        cr_wr_reg(cr, 0xFE78, 0x03, 0x00);
        cr_wr_reg(cr, 0xFE78, 0x03, 0x01);
    } else {
        cr_wr_reg(cr, 0xFE78, 0x01, 0x00);
    }
    return 0;
}

int kc41_init_phy_by_device(cr* cr)
{
    switch (kc41_which(cr)) {
    case kc41_chip::kc41:
        return kc41_init_phy(cr);
    case kc41_chip::kc41a:
        return kc41a_init_phy(cr);
    case kc41_chip::kc42:
    case kc41_chip::kc42a:
        return kc42_init_phy(cr);
    default:
        return -1;
    }
}

int kc41_init_hw(cr* cr)
{
    option& o = cr->option;
    const kc41_chip c = kc41_which(cr);
    // The chip gets the command buffer's physical address first, and the barrier keeps this write
    // ahead of the accesses that follow.
    cr_host_write(cr, HOST_CMD_ADDR, tr_pcie(cr->tr)->cmd_buf_pa);
    KeMemoryBarrier();
    if (cr->asic_code)
        kc41_init_phy_by_device(cr);
    cr_wr_reg(cr, 0xFE60, 0x03, 0x00);
    cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0x00);
    if (c == kc41_chip::kc42a && o.phy19_1f_patch_en)
        cr_wr_reg(cr, 0xFF79, 0xF0, 0xF0);
    cr_init_ocp(cr);
    if (cr->asic_code && (c == kc41_chip::kc41a || (c == kc41_chip::kc41 && cr->ic_version != 0)))
        cr_update_phy16(cr, 0x11, 0xFFFF, 0x0001);
    if (o.dev_flags & DEV_FLAG_CLEAR_0xFE8D_BIT0_EN)
        cr_wr_reg(cr, 0xFE8D, 0x01, 0x00);
    chip_start_led(cr);
    cr_wr_reg(cr, 0xFE8F, 0xFF, 0x00);
    if (chip_pad_drive(cr) != 0)
        return CR_FAIL_STEP;
    if (cr->asic_code) {
        cr_wr_reg(cr, 0xFC11, 0xFF, 0x50);
        cr_wr_reg(cr, 0xFC12, 0xFF, 0x12);
    }
    cr_wr_reg(cr, 0xFE5B, 0x16, 0x10);
    if (c != kc41_chip::kc41)
        cr_wr_reg(cr, 0xFE58, 0x01, 0x01);
    // Offset 0x11 in the PCI Express capability is the high byte of Link Control; a capability at
    // 0x80 gives 0x91.
    if (chip_dma_setup(cr, USHORT(cr->dev_pcie_cap + 0x11)) != 0)
        return CR_FAIL_STEP;
    if (c != kc41_chip::kc41)
        cr_wr_reg(cr, 0xFE97, 0x10, 0x10);
    // Interrupts are enabled in here, so clocks, over-current protection, pads and DMA must be set
    // up before this call.
    if (kc41_hw_finish(cr) != 0)
        return CR_FAIL_STEP;
    if (c == kc41_chip::kc42) {
        cr_wr_reg(cr, 0xFE7C, 0x1C, 0x0C);
        cr_wr_reg(cr, 0xFF79, 0x07, 0x03);
    }
    chip_extra_action_for_aspm(cr);
    // The PHY mask names the bits to keep, the reverse of cr_wr_reg's: this clears bit 3 alone.
    if (cr->asic_code && c != kc41_chip::kc41)
        cr_update_phy16(cr, 0x8B, USHORT(~0x0008), 0);
    // Reached only when no checked step failed; an early return skips it.
    cr_clear_first_load(cr);
    return 0;
}

int kc41_config_eidle_deglitch(cr* cr)
{
    if (!(cr->option.dev_flags & DEV_FLAG_CONFIG_EIDLE_DEGLITCH_EN))
        return 0;
    // Bits 4-7 take the low four bits of eidle_num and bit 3 is set. With eidle_num 5 the fixed
    // base gives 0xFF58, while a register read as 0x1234 becomes 0x125C.
    USHORT base = 0xFF08;
    if (!(kc41_is(cr, kc41_chip::kc41) && cr->ic_version == 0)) {
        USHORT v = 0;
        cr_rd_phy16(cr, 0x9F, &v);
        base = USHORT(v & 0xFF0F);
    }
    cr_wr_phy16(cr, 0x9F, USHORT(base | ((cr->eidle_num & 0x0F) << 4) | 0x08));
    return 0;
}

int kc42_config_eidle_deglitch(cr* cr)
{
    if (!(cr->option.dev_flags & DEV_FLAG_CONFIG_EIDLE_DEGLITCH_EN))
        return 0;
    USHORT v = 0;
    cr_rd_phy16(cr, 0x9F, &v);
    // Here the field is two bits wide, at bits 8-9, and larger numbers are cut: eidle_num 5 counts
    // as 1, turning 0x1234 into 0x1134.
    cr_wr_phy16(cr, 0x9F, USHORT((v & 0xFCFF) | ((cr->eidle_num & 3) << 8)));
    return 0;
}

UCHAR kc41a_phy_address(const cr* cr, UCHAR reg)
{
    // For example 0x8B becomes 0x4B. Bit 6 is forced on, so 0x85 and 0xC5 both land on 0x45.
    if (cr->asic_code && (reg & 0x80))
        return UCHAR((reg & 0x3F) | 0x40);
    return reg;
}

// Reads and writes must share one address mapping, or a read-modify-write would change a different
// register from the one it read.
int kc41a_rd_phy16(cr* cr, UCHAR reg, USHORT* value) { return cr_common_rd_phy16(cr, kc41a_phy_address(cr, reg), value); }

int kc41a_wr_phy16(cr* cr, UCHAR reg, USHORT value) { return cr_common_wr_phy16(cr, kc41a_phy_address(cr, reg), value); }
