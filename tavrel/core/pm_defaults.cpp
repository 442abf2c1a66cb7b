// Power-management defaults: forced power bits, ASPM on the reader, LTR latencies, the
// L1 substate value and OOBS polling.
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_pm.h"
#include "cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/parent_bridge.h"
#include "frame/trace.h"
#include "transport.h"

namespace {

// Supplies the steps that move the reader between full power and power saving. The two sequences,
// cr_comm_pm_full_on and cr_comm_pm_power_saving, run each step through the chip's own pm_ops slot
// when it has one and otherwise through the default here, which writes the registers itself. The
// ASPM defaults share cr->aspm_state, so asking again for the state already held touches neither
// end of the link. What is forced, enabled or written comes from cr->option.
UCHAR power_bits(cr* cr, UCHAR bits) { return UCHAR(bits & (cr->option.ocp_en ? 0x03 : 0x01)); }

// Expands in a function with a variable named cr in scope and tests both the table and the slot,
// so a chip may leave either out. Just one of the two calls runs, and its return value is dropped.
#define PM_SLOT(slot, deflt, ...)                                  \
    if (cr->pm_ops != nullptr && cr->pm_ops->slot != nullptr)      \
        cr->pm_ops->slot(__VA_ARGS__);                             \
    else                                                           \
        deflt(__VA_ARGS__)

} // namespace

// Only the bits under the mask change; the register write checks its read-back under the
// mask, so the other power bit of 0xFC00 needs no read first.
int cr_write_power_bits(cr* cr, UCHAR mask, UCHAR bits)
{
    // The mask can be empty: bits 0x02 without ocp_en are reduced to 0 by power_bits, and then
    // there is nothing to write.
    if (mask == 0)
        return 0;
    if (cr_wr_reg(cr, 0xFC00, mask, UCHAR(bits & mask)) != 0) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    return 0;
}

// A cleared bit means power on, so the selected bits serve as the mask and the value is 0. With
// bits 3, ocp_en gives mask 0x03; without it the mask is 0x01 and bit 1 stays as it was.
int cr_comm_force_power_on(cr* cr, UCHAR bits) { return cr_write_power_bits(cr, power_bits(cr, bits), 0); }

int cr_comm_force_power_down(cr* cr, UCHAR bits)
{
    // The same value is mask and data, which sets exactly the bits that cr_comm_force_power_on
    // clears.
    const UCHAR b = power_bits(cr, bits);
    return cr_write_power_bits(cr, b, b);
}

// Both the disable and the enable path ask this, so the parent bridge is either handled in both
// directions or left alone in both.
bool cr_host_aspm_configured(const cr* cr) { return cr->option.configHostAspm && !cr->option.host_cfg_disable; }

// ASPM on the reader's end of the link: mode 1 through its PCI Express Link Control,
// mode 2 through the chip's register 0xFE57. The parent bridge's end follows when the
// parameters configure it.
void cr_comm_disable_aspm(cr* cr)
{
    if (cr->aspm_state == 0)
        return;
    // The bridge's end is switched off before the reader's; cr_comm_enable_aspm goes the other way
    // round, reader first and bridge last.
    if (cr_host_aspm_configured(cr))
        tav_disable_host_aspm(cr->tr);
    if (cr->option.dev_aspm_mode != 0) {
        TAV_TRACE(TAV_DBG_POWER, "Try to disable ASPM\n");
        if (cr->option.dev_aspm_mode == 1)
            cr_set_dev_link_aspm(cr, 0);
        else if (cr->option.dev_aspm_mode == 2)
            cr_wr_reg(cr, 0xFE57, 0x03, 0);
        tav_delay_ms(10);
    }
    cr->aspm_state = 0;
}

void cr_comm_enable_aspm(cr* cr)
{
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_val = %#x\n", cr->option.dev_aspm_val);
    TAV_TRACE(TAV_DBG_POWER, "dev_aspm_mode = %#x\n", cr->option.dev_aspm_mode);
    if (cr->aspm_state == 1)
        return;
    // Mode 0 leaves the reader's end untouched, yet the bridge step and the state change below
    // still run. In mode 2 the mask lets only the low two bits of dev_aspm_val through.
    if (cr->option.dev_aspm_mode != 0) {
        TAV_TRACE(TAV_DBG_POWER, "Try to enable ASPM\n");
        if (cr->option.dev_aspm_mode == 1)
            cr_set_dev_link_aspm(cr, UCHAR(cr->option.dev_aspm_val));
        else if (cr->option.dev_aspm_mode == 2)
            cr_wr_reg(cr, 0xFE57, 0x03, cr->option.dev_aspm_val);
    }
    if (cr_host_aspm_configured(cr))
        tav_set_host_aspm(cr->tr, cr->host_aspm_val);
    cr->aspm_state = 1;
}

int cr_comm_set_ltr_latency(cr* cr, ULONG latency)
{
    // The latency goes out low byte first: 0x883C puts 0x3C in 0xFE44, 0x88 in 0xFE45 and 0 in the
    // next two. The top bits of 0xFE4A are set only after all four bytes.
    for (int i = 0; i < 4; i++)
        cr_wr_reg(cr, USHORT(0xFE44 + i), 0xFF, UCHAR(latency >> (8 * i)));
    cr_wr_reg(cr, 0xFE4A, 0xC0, 0xC0);
    return 0;
}

void cr_set_l1off_cfg_sub(cr* cr, UCHAR value)
{
    if (cr->pm_ops != nullptr && cr->pm_ops->set_l1off_cfg_sub != nullptr)
        cr->pm_ops->set_l1off_cfg_sub(cr, value);
    else
        cr_wr_reg(cr, 0xFE8F, 0xFF, value);
}

void cr_set_l1off_cfg_sub_pm(cr* cr)
{
    const ULONG f = cr->option.dev_flags;
    UCHAR v = 0;
    // L1.2 wins when both flags are set; with neither, the value stays 0.
    if (f & DEV_FLAG_PM_L1_2_EN)
        v = cr->option.ltr_l1off_sspwrgate;
    else if (f & DEV_FLAG_PM_L1_1_EN)
        v = cr->option.ltr_l1off_snooze_sspwrgate;
    cr_set_l1off_cfg_sub(cr, v);
}

void cr_comm_set_l1off_cfg_sub_D0(cr* cr, int active)
{
    const ULONG f = cr->option.dev_flags;
    const bool present = (cr_host_read(cr, HOST_BIPR) & 0x30000) != 0;
    // An active link is judged by the L1.1 flag and takes the snooze value, an idle one by the
    // L1.2 flag and takes the other. Without the matching flag, 0 is written and the card is not
    // looked at.
    const ULONG enable_bit = active ? DEV_FLAG_ASPM_L1_1_EN : DEV_FLAG_ASPM_L1_2_EN;
    if (!(f & enable_bit)) {
        cr_set_l1off_cfg_sub(cr, 0);
        if (active)
            TAV_TRACE(TAV_DBG_POWER, "ltr active and not aspm L1.1,L1SUB:%#x\n", 0);
        else
            TAV_TRACE(TAV_DBG_POWER, "ltr idle and not aspm L1.2,L1SUB:%#x\n", 0);
        return;
    }
    UCHAR v = active ? cr->option.ltr_l1off_snooze_sspwrgate : cr->option.ltr_l1off_sspwrgate;
    // Bit 0x10 follows the slot, whatever the option held: cleared with a card in, set without
    // one. A configured 0xAC becomes 0xBC when the slot is empty.
    if (f & DEV_FLAG_LTR_L1SS_PWR_GATE_CHECK_CARD_EN)
        v = present ? UCHAR(v & ~0x10) : UCHAR(v | 0x10);
    card* sd = present ? cm_get_card(cr->cm, CARD_CLASS_SD) : nullptr;
    if (sd != nullptr) {
        const UCHAR type = UCHAR(static_cast<sd_card*>(sd->extra)->sd_type);
        // Bit 0x08 is dropped only for a card whose type has 0x20 set and 0x01 clear, so 0xAC
        // becomes 0xA4.
        if ((type & 0x20) && !(type & 0x01))
            v = UCHAR(v & ~0x08);
    }
    cr_set_l1off_cfg_sub(cr, v);
    if (active)
        TAV_TRACE(TAV_DBG_POWER, "ltr active and aspm L1.1,L1SUB:%#x\n", v);
    else
        TAV_TRACE(TAV_DBG_POWER, "ltr idle and aspm L1.2,L1SUB:%#x\n", v);
}

void cr_comm_pm_full_on(cr* cr)
{
    PM_SLOT(force_power_on, cr_comm_force_power_on, cr, 3);
    PM_SLOT(disable_aspm, cr_comm_disable_aspm, cr);
    if (cr->option.ltr_enabled) {
        TAV_TRACE(TAV_DBG_POWER, "Set active latency%#x\n", cr->option.ltr_active_latency);
        PM_SLOT(set_ltr_latency, cr_comm_set_ltr_latency, cr, cr->option.ltr_active_latency);
    }
    if (cr->option.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN) {
        PM_SLOT(set_l1off_cfg_sub_D0, cr_comm_set_l1off_cfg_sub_D0, cr, 1);
    }
}

void cr_comm_pm_power_saving(cr* cr)
{
    if (cr->option.ltr_enabled) {
        // The test delay passes before the idle latency is written, so the active latency stays in
        // force that much longer.
        if (cr->option.dev_flags & DEV_FLAG_L1_SNOOZE_TEST_EN)
            tav_stall_ms(cr->option.l1_snooze_delay);
        TAV_TRACE(TAV_DBG_POWER, "Set L1OFF latency:%#x\n", cr->option.ltr_l1off_latency);
        PM_SLOT(set_ltr_latency, cr_comm_set_ltr_latency, cr, cr->option.ltr_l1off_latency);
    }
    if (cr->option.dev_flags & DEV_FLAG_LTR_L1SS_PWR_GATE_EN) {
        PM_SLOT(set_l1off_cfg_sub_D0, cr_comm_set_l1off_cfg_sub_D0, cr, 0);
    }
    // ASPM comes on last, when the idle latency and the L1 substate value have already been
    // written.
    PM_SLOT(enable_aspm, cr_comm_enable_aspm, cr);
}

int cr_oobs_polling_registers(cr* cr, bool enable)
{
    if (enable) {
        TAV_TRACE(TAV_DBG_POWER, "Enable Polling OOBS \n");
        const UCHAR values[] = {0x32, 0x05, 0x83, 0xDE};
        for (int i = 0; i < 4; i++)
            cr_wr_reg(cr, USHORT(0xFEA6 + i), 0xFF, values[i]);
    } else {
        TAV_TRACE(TAV_DBG_POWER, "Disable Polling OOBS \n");
        // Only the last two of the four registers are rewritten; 0xFEA6 and 0xFEA7 keep their
        // values from the enable.
        cr_wr_reg(cr, 0xFEA8, 0xFF, 0x03);
        cr_wr_reg(cr, 0xFEA9, 0xFF, 0x00);
    }
    return 0;
}

int cr_comm_enable_oobs_polling(cr* cr)
{
    // The first value is the mask of bits to keep, the second the bits to set, so only bit 0x200
    // of the PHY register changes, before the polling registers are written.
    cr_update_phy16(cr, 1, USHORT(~0x200), 0x200);
    return cr_oobs_polling_registers(cr, true);
}

int cr_comm_disable_oobs_polling(cr* cr)
{
    cr_update_phy16(cr, 1, USHORT(~0x200), 0);
    return cr_oobs_polling_registers(cr, false);
}

void cr_pm_before_power_down(cr* cr)
{
    cr_wr_reg(cr, 0xFE56, 0x11, 0);
    cr_wr_reg(cr, 0xFF46, 0x10, 0);
}
