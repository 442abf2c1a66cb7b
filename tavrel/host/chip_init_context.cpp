// The first initialisation steps the kc chip families share (chip_init_context.h).
#include "chip_init_context.h"

#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "card_priorities.h"

namespace {

constexpr USHORT REG_CLK_DIV = 0xFC03;
constexpr UCHAR CLK_DIV_IDENTIFICATION = 0x07;

} // namespace

void chip_init_context(cr* cr, ULONG int_enable)
{
    option& o = cr->option;
    cr_set_stat(cr, TAVX_STAT_INIT);
    o.ltr_enabled = 0;
    o.ltr_active = 0;
    o.auto_delink_allowed = 1;
    cr->int_enable = int_enable;
    chip_check_card_priorities(o);
}

void chip_power_up_card_side(cr* cr, USHORT reg, UCHAR mask, UCHAR value)
{
    cr_wr_reg(cr, reg, mask, value);
    tav_stall_us(200);
    cr_wr_reg(cr, REG_CLK_DIV, 0x7F, CLK_DIV_IDENTIFICATION);
    // The divider no longer gives the clock last programmed.
    cr_forget_clock(cr);
    UCHAR div = 0;
    cr_rd_reg(cr, REG_CLK_DIV, &div);
    TAV_TRACE(TAV_DBG_CHIP, "CLK_DIV = 0x%x\n", div);
}
