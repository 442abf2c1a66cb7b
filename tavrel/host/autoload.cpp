// Shared steps of the autoload writers.
#include "autoload.h"

#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/trace.h"

int autoload_enable_cfg_write(cr* cr)
{
    // The mask covers the whole top byte, so bits 30 to 24 are written as 0 while bit 31 is set.
    if (cr_wr_cfg32(cr, 0x814, 0xFF000000, 0x80000000) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

int autoload_close_cfg_write(cr* cr)
{
    if (cr_wr_cfg32(cr, 0x814, 0xFF000000, 0) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

void autoload_write_relink(cr* cr)
{
    // Bits 4 to 20 of relink_time survive: 0x123456 becomes 0x12345, written as 0x45, 0x23 and 1.
    const ULONG relink = cr->option.auto_delink_en ? cr->option.relink_time >> 4 : 0;
    cr_wr_reg(cr, 0xFF01, 0xFF, UCHAR(relink));
    cr_wr_reg(cr, 0xFF02, 0xFF, UCHAR(relink >> 8));
    // The mask spares bit 7 of 0xFF03, which chip_clkreq_setup drives.
    cr_wr_reg(cr, 0xFF03, 0x01, UCHAR((relink >> 16) & 1));
}

void autoload_write_subsystem_ids(cr* cr)
{
    cr_wr_reg(cr, 0xFF04, 0xFF, UCHAR(cr->sub_vendor_id));
    cr_wr_reg(cr, 0xFF05, 0xFF, UCHAR(cr->sub_vendor_id >> 8));
    cr_wr_reg(cr, 0xFF06, 0xFF, UCHAR(cr->sub_id));
    cr_wr_reg(cr, 0xFF07, 0xFF, UCHAR(cr->sub_id >> 8));
}

void autoload_header_or_efuse(cr* cr, void (*efuse_step)(struct cr*))
{
    // Starting from 0 means a failed read that leaves it untouched takes the bare-header path.
    UCHAR sel = 0;
    cr_rd_reg(cr, AUTOLOAD_EFUSE_SEL, &sel);
    if (!(sel & AUTOLOAD_EFUSE_PATH)) {
        TAV_TRACE(TAV_DBG_CHIP, "Load from autoload\n");
        // The valid bit alone declares zero entries.
        cr_wr_reg(cr, AUTOLOAD_HEADER, 0xFF, AUTOLOAD_VALID);
        autoload_write_subsystem_ids(cr);
    } else {
        efuse_step(cr);
    }
    autoload_enable_cfg_write(cr);
    autoload_write_relink(cr);
}
