// kc53's hardware settings at initialisation: with `usingHwSetting` clear only the
// autoload space is written. Otherwise the efuse is powered and its validity field read;
// the options stay at their defaults (the strap decode and the one-time programming of the
// efuse are not part of this module yet, so the efuse is never written), and the step
// ends with the efuse's power-on reset released, the autoload space written and the
// configuration write enable closed again.
#include "autoload.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"

namespace {

constexpr USHORT REG_EFUSE_POWER = 0xFF78; // bits 0-2 power and power-on reset
constexpr USHORT REG_EFUSE_CTL = 0xFC30;   // bits 7:6 command (0x80 read), bit 7 busy
constexpr USHORT REG_EFUSE_INDEX = 0xFC31;
constexpr USHORT REG_EFUSE_READ = 0xFC34;
constexpr ULONG EFUSE_POLLS = 1024;

void kc53_auto_load(cr* cr)
{
    cr_wr_reg(cr, AUTOLOAD_HEADER, AUTOLOAD_VALID, AUTOLOAD_VALID);
    autoload_write_relink(cr);
    autoload_write_subsystem_ids(cr);
}

// One efuse byte; a busy bit that never clears is a failure, never the data register's
// stale content.
int efuse_read(cr* cr, UCHAR index, UCHAR* value)
{
    cr_wr_reg(cr, REG_EFUSE_INDEX, 0x3F, index);
    cr_wr_reg(cr, REG_EFUSE_CTL, 0xC0, 0x80);
    for (ULONG i = 0; i < EFUSE_POLLS; i++) {
        UCHAR ctl = 0;
        if (cr_rd_reg(cr, REG_EFUSE_CTL, &ctl) != 0)
            return KC31_FAIL(cr);
        if (!(ctl & 0x80))
            return cr_rd_reg(cr, REG_EFUSE_READ, value) != 0 ? KC31_FAIL(cr) : 0;
    }
    TAV_TRACE(TAV_DBG_ERROR, "efuse busy after %u reads\n", EFUSE_POLLS);
    return KC31_FAIL(cr);
}

} // namespace

int kc53_init_from_hw(cr* cr)
{
    if (!cr->option.usingHwSetting) {
        kc53_auto_load(cr);
        return 0;
    }
    cr_wr_reg(cr, REG_EFUSE_POWER, 0x07, 0x07);
    tav_stall_us(1);
    TAV_TRACE(TAV_DBG_CHIP, "Enable efuse por & efuse pow!\n");
    UCHAR header = 0;
    if (efuse_read(cr, 0, &header) != 0)
        return CR_FAIL_STEP;
    TAV_TRACE(TAV_DBG_CHIP, "Load efuse valid: 0x%x\n", (header >> 2) & 3);
    cr_wr_reg(cr, REG_EFUSE_POWER, 0x04, 0x00);
    TAV_TRACE(TAV_DBG_CHIP, "Disable efuse por!\n");
    kc53_auto_load(cr);
    return autoload_close_cfg_write(cr);
}
