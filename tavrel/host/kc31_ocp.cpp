// kc31 and kc31a over-current protection: set-up, kc31a's enable and disable (which also
// power the OCP circuit), the high-current threshold, the polling pass's handling, and
// the patch that kc31 IC version 0 runs around a slot's power switching.
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"

void kc31_init_ocp(cr* cr)
{
    const bool used = cr->option.ocp_en && (!kc31_ic0(cr) || (cr->option.patch_flags & 1));
    if (!used) {
        cr_wr_reg(cr, KC31_REG_CHIP_PWR, 0x02, 0x02);
        return;
    }
    cr_wr_reg(cr, KC31_REG_CHIP_PWR, 0x02, 0x00);
    cr_wr_reg(cr, KC31_REG_OCP_PARA, 0x07, 0x05);
    cr_wr_reg(cr, KC31_REG_OCP_THD, 0x07, cr->option.sd_400mA_ocp_thd);
    cr_wr_reg(cr, KC31_REG_OCP_GLITCH, 0x0F, cr->ocp_glitch);
    cr_enable_ocp(cr);
}

// The common handling; kc31 IC version 0 has no usable over-current interrupt.
void kc31_process_ocp(cr* cr)
{
    if (kc31_ic0(cr))
        return;
    if (cr->ocp_event != 0)
        TAV_TRACE(TAV_DBG_CHIP, "kc31A OCP PWR DOWN!\n");
    cr_comm_process_ocp(cr);
}

void kc31a_enable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_CHIP_PWR, 0x02, 0x00);
    cr_wr_reg(cr, KC31_REG_OCP_CTL, 0xFF, 0x0C);
}

void kc31a_disable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_OCP_CTL, 0x0C, 0x00);
    cr_wr_reg(cr, KC31_REG_CHIP_PWR, 0x02, 0x02);
}

int kc31_sd_set_800ma_ocp_thd(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_OCP_THD, 0x07, cr->option.sd_800mA_ocp_thd);
    return 0;
}

void kc31_ocp_patch_begin(cr* cr)
{
    if (!kc31_ocp_patch(cr))
        return;
    cr_enable_ocp(cr);
    tav_delay_ms(10);
    cr_clear_ocp_stat(cr);
}

namespace {

void ocp_patch_arm(cr* cr)
{
    if (!kc31_ocp_patch(cr))
        return;
    cr_wr_reg(cr, KC31_REG_OCP_PATCH, 0x08, 0x00);
    cr_enable_ocp(cr);
}

} // namespace

void kc31_ocp_before_power(cr* cr)
{
    ocp_patch_arm(cr);
    if (cr->option.ocp_en)
        cr_init_ocp(cr);
}

void kc31_ocp_patch_end(cr* cr)
{
    if (!kc31_ocp_patch(cr))
        return;
    cr_disable_ocp(cr);
    cr_clear_ocp_stat(cr);
    cr_wr_reg(cr, KC31_REG_OCP_PATCH, 0x08, 0x08);
}
