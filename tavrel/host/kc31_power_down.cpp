// kc31 and kc31a power-down: what the chip keeps and arms before S1, S3 (also hibernation
// and shutdown) or runtime D3, through the power-down sequence the kc chips share.
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "chip_power_down.h"
#include "kc31_chip.h"

namespace {

constexpr USHORT KC31_REG_D3COLD_EN = 0xFF45;    // kc31 IC versions 0-1: bit 7
constexpr USHORT KC31_REG_AUX_PWR_SEL = 0xFE56;  // kc31
constexpr USHORT KC31A_REG_AUX_PWR_SEL = 0xFF78; // kc31a bits 5:4
constexpr USHORT KC31_REG_HOST_MISC_COPY = 0xFF41; // kc31 IC 2 and later: 0xFE1C/0xFE1D kept here
constexpr UCHAR WAKE_PWR_DOWN_MARK = 0x10;       // kc31_regs::wake bit 4
constexpr USHORT CFG_STRAPS_814 = 0x814;

// Whether the chip may be powered off entirely (D3cold) while the system runs.
void arm_d3cold(cr* cr)
{
    const kc31_regs& r = kc31_chip_regs(cr);
    if (kc31_is_kc31a(cr)) {
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else if (cr->ic_version >= 2) {
        UCHAR v = 0;
        cr_rd_reg(cr, 0xFE1C, &v);
        cr_wr_reg(cr, KC31_REG_HOST_MISC_COPY, 0xFF, v);
        cr_rd_reg(cr, 0xFE1D, &v);
        cr_wr_reg(cr, KC31_REG_HOST_MISC_COPY + 1, 0xFF, v);
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else if (cr->option.dev_flags & DEV_FLAG_RTD3_TEST_EN) {
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, WAKE_PWR_DOWN_MARK);
    } else {
        cr_wr_reg(cr, KC31_REG_D3COLD_EN, 0x80, 0x80);
        cr_wr_reg(cr, r.wake, WAKE_PWR_DOWN_MARK, 0x00);
    }
}

void aux_off(cr* cr)
{
    if (!cr->option.aux_pwr_exist)
        return;
    if (kc31_is_kc31a(cr))
        cr_wr_reg(cr, KC31A_REG_AUX_PWR_SEL, 0x30, 0x20);
    else
        cr_wr_reg(cr, KC31_REG_AUX_PWR_SEL, 0xFF, 0x30);
}

// Strap dword 0x814 byte 2 tells the chip which kind of power-down follows: bit 16 runtime
// D3, bit 17 system sleep; bits 23:18 are kept. Byte 3 = 0x80 opens the strap writes. Each
// write enables only the byte it means (the window writes whole byte lanes).
void mark_power_down_kind(cr* cr, int pm_stat, bool rtd3)
{
    if (pm_stat != CR_PM_STAT_S3 || !(cr->option.dev_flags & DEV_FLAG_WRITE_CFG_DIFF_RTD3_S3))
        return;
    ULONG straps = 0;
    cr_rd_cfg32(cr, CFG_STRAPS_814, &straps);
    cr_wr_cfg32(cr, CFG_STRAPS_814, 0xFF000000, 0x80000000);
    const ULONG kind = rtd3 ? (1u << 16) : (1u << 17);
    cr_wr_cfg32(cr, CFG_STRAPS_814, 0x00FF0000, (straps & 0x00FC0000) | kind);
}

void power_off(cr* cr, int) { kc31_force_power_down(cr, 0x03); }

} // namespace

void kc31_before_power_down(cr* cr, int pm_stat)
{
    TAV_TRACE(TAV_DBG_POWER, "%s: pm_stat = %d\n", "kc31_before_power_down", pm_stat);
    const kc31_regs& r = kc31_chip_regs(cr);
    const chip_power_down d = {r.wake_cd,     r.wake,    r.rtd3_marker,        !kc31_is_kc31a(cr),
                               true,          false,     kc31_force_power_on,  arm_d3cold,
                               aux_off,       mark_power_down_kind, power_off, cr_pm_before_power_down};
    chip_before_power_down(cr, pm_stat, d);
}
