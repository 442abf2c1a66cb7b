// kc41 family power-down: what the chip keeps and arms before S1, S3 (also hibernation and
// shutdown) or runtime D3 through the power-down sequence the kc chips share, the register
// patch that lets the chip lose main power (D3cold), and the start of a delink.
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "chip_power_down.h"
#include "kc31_chip.h"
#include "kc41_chip.h"

namespace {

constexpr USHORT KC41_REG_D3COLD_EN = 0xFF45;      // kc41 IC version 0: bit 7
constexpr USHORT KC41_REG_HOST_MISC_COPY = 0xFF40; // kc41 later versions: 0xFE1D, 0xFE1C kept here
constexpr USHORT KC41_REG_AUX_PWR_SEL = 0xFE56;    // kc41
constexpr USHORT KC42_REG_AUX_PWR_SEL = 0xFF76;    // kc42 bits 5:4
constexpr USHORT KC41_REG_KC41_WAKE = 0xFF46;      // kc41's wake register, also cleared by kc42a's delink
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;

// Without any wake the aux power selection drops to the chip's no-wake value.
void aux_off(cr* cr)
{
    switch (kc41_which(cr)) {
    case kc41_chip::kc42:
        cr_wr_reg(cr, KC42_REG_AUX_PWR_SEL, 0x30, 0x20);
        break;
    case kc41_chip::kc41:
        cr_wr_reg(cr, KC41_REG_AUX_PWR_SEL, 0xFF, 0x30);
        break;
    default:
        cr_wr_reg(cr, KC41_REG_EFUSE_PWR, 0x30, 0x20);
        break;
    }
}

// kc42 keeps its slot powered through S1 and hands the bus to its SDIO function.
bool kc42_s1(cr* cr, int pm_stat) { return pm_stat == CR_PM_STAT_S1 && kc41_is(cr, kc41_chip::kc42); }

void kc42_switch_to_sdio(cr* cr, int pm_stat, bool)
{
    if (!kc42_s1(cr, pm_stat))
        return;
    TAV_TRACE(TAV_DBG_POWER, "switch to SDIO BUS\n");
    cr_wr_reg(cr, 0xFE4A, 0x40, 0x00);
    cr_wr_reg(cr, 0xFF7F, 0x60, 0x60);
    cr_wr_reg(cr, 0xFC02, 0xFF, 0x00);
    cr_wr_reg(cr, 0xFC03, 0x7F, 0x10);
    cr_wr_reg(cr, 0xFC0F, 0xFF, 0xC4);
    cr_wr_reg(cr, KC41_REG_OCP_CTL, 0xFF, 0x88);
}

void power_off(cr* cr, int pm_stat)
{
    if (kc42_s1(cr, pm_stat))
        cr_comm_force_power_on(cr, 0x01);
    else
        cr_comm_force_power_down(cr, 0x03);
}

} // namespace

void kc41_patch_power_down_reg(cr* cr)
{
    const USHORT wake = kc41_reg_wake(cr);
    if (!kc41_is(cr, kc41_chip::kc41)) {
        cr_wr_reg(cr, wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else if (cr->ic_version == 0) {
        cr_wr_reg(cr, KC41_REG_D3COLD_EN, 0x80, 0x80);
        cr_wr_reg(cr, wake, WAKE_PWR_DOWN_MARK, 0x00);
    } else {
        UCHAR v = 0;
        cr_rd_reg(cr, 0xFE1D, &v);
        cr_wr_reg(cr, KC41_REG_HOST_MISC_COPY, 0xFF, v);
        cr_rd_reg(cr, 0xFE1C, &v);
        cr_wr_reg(cr, KC41_REG_HOST_MISC_COPY + 1, 0xFF, v);
        cr_wr_reg(cr, wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    }
}

// The family leaves the forced power slots to the core's default (0xFC00 bits 0-1).
void kc41_before_power_down(cr* cr, int pm_stat)
{
    TAV_TRACE(TAV_DBG_POWER, "%s: pm_stat = %d\n", __func__, pm_stat);
    const kc41_chip c = kc41_which(cr);
    const chip_power_down d = {kc41_reg_power_saving(cr),
                               kc41_reg_wake(cr),
                               kc41_reg_rtd3_marker(cr),
                               c == kc41_chip::kc41 || c == kc41_chip::kc42,
                               false,
                               false,
                               cr_comm_force_power_on,
                               kc41_patch_power_down_reg,
                               aux_off,
                               kc42_switch_to_sdio,
                               power_off,
                               cr_pm_before_power_down};
    chip_before_power_down(cr, pm_stat, d);
}

// kc41a and kc42 drop the mark in their wake register; kc41 and kc42a in 0xFF46.
void kc41_before_delink(cr* cr)
{
    const kc41_chip c = kc41_which(cr);
    kc31_delink_at(cr, c == kc41_chip::kc41a || c == kc41_chip::kc42 ? kc41_reg_wake(cr) : KC41_REG_KC41_WAKE);
}
