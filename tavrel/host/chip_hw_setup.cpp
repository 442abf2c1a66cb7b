/*
 * Puts the reader's PHY, PCI Express link, pads, DMA and interrupts into their starting state,
 * with the options in cr choosing the variant of each step. ASPM is spread over several steps that
 * share cr->host_aspm_val: the bridge's value is captured before its ASPM goes off, and later
 * steps restore it where the options ask. Steps that can stop the set-up return nonzero or false,
 * and the caller runs them in order.
 */
#include "chip_hw_setup.h"

#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/device_ext.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"

bool chip_phy_ok(cr* cr, UCHAR reg, USHORT value)
{
    if (cr_wr_phy16(cr, reg, value) == 0)
        return true;
    CR_FAIL(cr);
    return false;
}

int chip_optimize_phy(cr* cr, USHORT r1e)
{
    const cr_phy_values& p = cr->phy;
    // The test stops at the first failure, so 0x03 is not written once 0x00 has failed. The writes
    // below do not affect the result.
    if (cr->option.phy_optimize && (!chip_phy_ok(cr, 0x00, p.r00) || !chip_phy_ok(cr, 0x03, p.r03)))
        return CR_FAIL_STEP;
    cr_wr_phy16(cr, 0x1E, r1e);
    cr_wr_phy16(cr, 0x05, p.r05);
    cr_wr_phy16(cr, 0x02, p.r02);
    cr_wr_phy16(cr, 0x1D, p.r1d);
    cr_wr_phy16(cr, 0x08, p.r08);
    return 0;
}

bool chip_wake_armed(cr* cr)
{
    const option& o = cr->option;
    const bool d3cold = cr->fdx != nullptr && cr->fdx->D3ColdSupported;
    // Auto-delink overrides both wake sources, even when remote wake-up is asked for.
    return (o.remote_wakeup_en || (o.rtd3_en && d3cold)) && !o.auto_delink_en;
}

void chip_disable_aspm_step(cr* cr)
{
    const option& o = cr->option;
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_disable(cr);
    if (o.dev_aspm_mode == 0)
        return;
    TAV_TRACE(TAV_DBG_POWER, "Try to disable ASPM\n");
    // Modes 1 and 2 both clear the two ASPM control bits in Link Control; mode 3 gets this far but
    // changes nothing on the device side.
    if (o.dev_aspm_mode == 1 || o.dev_aspm_mode == 2)
        kc31_link_control(cr, 0x03, 0);
    if (o.dev_aspm_mode == 2)
        cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, 0x30);
}

void chip_disable_aspm_passes(cr* cr, chip_link_probe link_settled)
{
    constexpr int PASSES = 4;
    for (int pass = 0; pass < PASSES; pass++) {
        chip_disable_aspm_step(cr);
        // The pause comes before the probe, giving the link time to react; four passes sleep 40 ms
        // in all. In mode 0 the passes follow each other without a pause.
        if (cr->option.dev_aspm_mode != 0)
            tav_delay_ms(10);
        if (link_settled(cr))
            return;
    }
}

void chip_eios_patch(cr* cr)
{
    if (!cr->option.phy19_1f_patch_en)
        return;
    // The first word is the mask of bits to keep and the second the bits to set: 0xEFFF drops bit
    // 12, while 0xFFFD with 0x0002 sets bit 1.
    cr_update_phy16(cr, 0x19, 0xEFFF, 0);
    cr_update_phy16(cr, 0x1F, 0xFFFD, 0x0002);
}

void chip_host_aspm_start(cr* cr)
{
    const option& o = cr->option;
    // The value must be captured before the disable below, or the bridge's state with ASPM already
    // off would be saved and later restored.
    if (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN)
        cr->host_aspm_val = o.force_host_aspm_val;
    else
        kc31_host_aspm_read(cr);
    TAV_TRACE(TAV_DBG_POWER, "cr->host_aspm_val = 0x%x\n", cr->host_aspm_val);
    if (cr_host_aspm_configured(cr))
        kc31_host_aspm_disable(cr);
}

void chip_init_aspm(cr* cr, UCHAR force_ctl)
{
    const option& o = cr->option;
    chip_host_aspm_start(cr);
    cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0xFF, force_ctl);
    if (o.dev_aspm_mode == 1) {
        TAV_TRACE(TAV_DBG_POWER, "Disable Device Dynamic ASPM\n");
        kc31_link_control(cr, 0x03, 0);
    } else if (o.dev_aspm_mode == 2) {
        kc31_link_control(cr, 0x03, 0);
        cr_wr_reg(cr, KC31_REG_ASPM_FORCE_CTL, 0x33, 0x30);
        TAV_TRACE(TAV_DBG_POWER, "Disable Device Backdoor ASPM\n");
    }
}

int chip_device_aspm_start(cr* cr)
{
    const option& o = cr->option;
    // The bridge's ASPM is restored only after the device's own link write succeeded. Modes 1 and
    // 2 do nothing here, as chip_init_aspm deals with them.
    if (o.dev_aspm_mode == 3) {
        if (kc31_link_control(cr, 0x03, o.dev_aspm_val) != 0)
            return CR_FAIL_STEP;
        cr->aspm_state = 1;
        if (cr_host_aspm_configured(cr))
            kc31_host_aspm_set(cr);
    } else if (o.dev_aspm_mode == 0 && kc31_link_control(cr, 0x03, 0) != 0) {
        return CR_FAIL_STEP;
    }
    return 0;
}

void chip_clkreq_setup(cr* cr)
{
    if (cr->option.force_clkreq_0) {
        cr_wr_reg(cr, KC31_REG_CLKREQ, 0x80, 0x80);
        TAV_TRACE(TAV_DBG_CHIP, "CLKREQ forced to drive 0\n");
    } else {
        cr_wr_reg(cr, KC31_REG_CLKREQ, 0x80, 0x00);
        TAV_TRACE(TAV_DBG_CHIP, "CLEAR CLKREQ forced\n");
    }
}

void chip_extra_action_for_aspm(cr* cr)
{
    const option& o = cr->option;
    if (!(o.dev_flags & DEV_FLAG_EXTRA_ACTION_FOR_ASPM))
        return;
    if (o.dev_aspm_mode == 2)
        kc31_link_control(cr, 0x03, 0x02);
    // A configured bridge is left out here; in mode 3 chip_device_aspm_start restores it.
    if (!o.configHostAspm && (o.dev_flags & DEV_FLAG_FORCE_HOST_ASPM_EN))
        kc31_host_aspm_set(cr);
}

void chip_start_led(cr* cr)
{
    if (cr->option.dev_flags & DEV_FLAG_TURN_ON_LED_AT_START)
        cr_turn_on_led(cr);
    else
        cr_turn_off_led(cr);
    cr_wr_reg(cr, 0xFC1E, 0x0F, 0x02);
}

int chip_pad_drive(cr* cr)
{
    cr_wr_reg(cr, 0xFE5B, 0x0A, 0x00);
    cr_wr_reg(cr, 0xFD53, 0xFF, cr->option.card_drive_sel);
    if (kc31_select_drive(cr, 0) != 0)
        return KC31_FAIL(cr);
    return 0;
}

int chip_dma_setup(cr* cr, USHORT devctl_hi)
{
    // Either failure returns before DMA and card power are touched, and a failed first write skips
    // the second.
    if (cr_wr_cfg8(cr, devctl_hi, 0x01) != 0 || cr_wr_cfg32(cr, 0x70C, 0xFF000000, 0x5B000000) != 0)
        return KC31_FAIL(cr);
    cr_wr_reg(cr, REG_DMA_CTL, 0x20, 0x20);
    cr_wr_reg(cr, 0xFE5C, 0xFF, 0x80);
    cr_wr_reg(cr, KC31_REG_OCP_PATCH, 0xFF, cr->option.reg_0xfe76);
    cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x01, 0x01);
    return 0;
}

void chip_enable_interrupts(cr* cr)
{
    const option& o = cr->option;
    if (o.dev_flags & DEV_FLAG_SD_CD_WP_REVERSE_EN) {
        cr_wr_reg(cr, KC31_REG_CLKREQ, 0x30, 0x30);
        // The reversed inputs get 20 ms before interrupts are enabled below.
        tav_delay_ms(20);
    }
    cr_host_write(cr, HOST_BIER, cr->int_enable);
    // Keeps the interrupt enable write ahead of the register access that follows.
    KeMemoryBarrier();
    if (o.bipr_write_back)
        cr_wr_reg(cr, 0xFE72, 0x02, 0x00);
}
