/*
 * Powers an SD slot in a fixed order and stops at the first failing step, which is recorded and
 * returned as CR_FAIL_STEP. The output is enabled last, so a failed power-on or an over-current
 * leaves that step undone.
 */
#include "sd_slot_power.h"

#include "core/cards/sd_protocol.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"

namespace {

constexpr USHORT REG_FPGA_PULL = 0xFC1D; // bits 5 and 3
constexpr ULONG CARD_SETTLE_MS = 260;

} // namespace

int chip_sd_power_slot(cr* cr)
{
    if (cr->asic_code) {
        if (sd_pull_ctl_enable(cr) != 0) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
    } else {
        cr_wr_reg(cr, REG_FPGA_PULL, 0x28, 0x00);
    }
    return chip_sd_slot_on(cr);
}

int chip_sd_slot_on(cr* cr)
{
    if (cr_poweron_slot(cr, CARD_CLASS_SD) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    // The over-current check comes after this wait, once the supply has settled.
    tav_delay_ms(CARD_SETTLE_MS);
    if (cr->option.ocp_en && cr_check_ocp(cr) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    cr_wr_reg(cr, REG_CARD_OE, 0x04, 0x04);
    return 0;
}
