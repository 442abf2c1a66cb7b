// The SD slot's electrical side lives in the chip modules; these wrappers reach their
// slots, and sd_power_off_card3v3 is the one common power-off sequence.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_protocol.h"

// The table pointer is tested before the slot because a chip module may supply neither; either gap
// gives CR_NOT_IMPLEMENTED, otherwise the slot's own result is passed on.
int sd_init_power(cr* cr)
{
    if (cr->sd_ops_prot == nullptr || cr->sd_ops_prot->init_power == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "sd_ops_prot->init_power is not assigned\n");
        return CR_NOT_IMPLEMENTED;
    }
    return cr->sd_ops_prot->init_power(cr);
}

int sd_release(cr* cr, card* card)
{
    if (cr->sd_ops_prot == nullptr || cr->sd_ops_prot->release == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "sd_ops_prot->release is not assigned\n");
        return CR_NOT_IMPLEMENTED;
    }
    return cr->sd_ops_prot->release(cr, card);
}

int sd_pull_ctl_enable(cr* cr)
{
    if (cr->sd_ops_prot == nullptr || cr->sd_ops_prot->pull_ctrl_enable == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "pull_ctrl_enable not Implement\n");
        return CR_NOT_IMPLEMENTED;
    }
    return cr->sd_ops_prot->pull_ctrl_enable(cr);
}

int sd_pull_ctl_disable(cr* cr)
{
    if (cr->sd_ops_prot == nullptr || cr->sd_ops_prot->pull_ctrl_disable == nullptr) {
        TAV_TRACE(TAV_DBG_ERROR, "pull_ctrl_disable not Implement\n");
        return CR_NOT_IMPLEMENTED;
    }
    return cr->sd_ops_prot->pull_ctrl_disable(cr);
}

// The order is clock, card outputs, then power, so the card is no longer driven when its supply
// goes. A failure to stop the clock or cut the power returns 1 at once and skips the remaining
// steps.
int sd_power_off_card3v3(cr* cr)
{
    if (cr_disable_slot_clk(cr, CARD_CLASS_SD) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    sd_wr_reg(cr, REG_CARD_OE, 0x04, 0x00);
    if (cr_poweroff_slot(cr, CARD_CLASS_SD) != 0) {
        CR_FAIL(cr);
        return 1;
    }
    tav_delay_ms(50);
    if (cr->asic_code != 0) {
        // The result is ignored, so a chip without a pull_ctrl_disable slot still reports a
        // successful power-off.
        sd_pull_ctl_disable(cr);
        return 0;
    }
    // On an FPGA board, KC53 and KC32 clear bit 3 of 0xFC1D, while other chips set bit 3 and clear
    // bit 5.
    if (sd_chip_is(cr, ids::KC53_DEVICE_ID) || sd_chip_is(cr, ids::KC32_DEVICE_ID))
        sd_wr_reg(cr, 0xFC1D, 0x08, 0x00);
    else
        sd_wr_reg(cr, 0xFC1D, 0x28, 0x08);
    return 0;
}
