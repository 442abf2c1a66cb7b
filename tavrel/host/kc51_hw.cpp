// kc51 hardware set-up, the last step of every initialisation: clocks off, OCP, LED, pad
// drive, the regulator's level, DMA, interrupts, wake, CLKREQ and the device's ASPM.
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "chip_hw_setup.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc51_chip.h"

// Applies the settled options to the chip as a run of masked register writes in a fixed order. The
// pad-drive, DMA and finishing helpers can fail; the first failure returns at once and leaves the
// earlier writes in place, and kc51_init_cr then fails too.
int kc51_init_hw(cr* cr)
{
    const option& o = cr->option;
    cr_wr_reg(cr, KC51_REG_HOST_SLEEP, 0x03, 0x00);
    cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0x00);
    if (o.mem_pwr_cut_en)
        cr_wr_reg(cr, 0xFF79, 0xF0, 0xF0);
    cr_init_ocp(cr);
    if (o.dev_flags & DEV_FLAG_CLEAR_0xFE8D_BIT0_EN)
        cr_wr_reg(cr, 0xFE8D, 0x01, 0x00);
    chip_start_led(cr);
    cr_wr_reg(cr, 0xFE8F, 0xFF, 0x00);
    if (chip_pad_drive(cr) != 0)
        return CR_FAIL_STEP;
    if (cr->asic_code) {
        cr_wr_reg(cr, 0xFC11, 0xFF, 0x50);
        cr_wr_reg(cr, 0xFC12, 0xFF, 0x12);
        cr_wr_reg(cr, KC51_REG_SUPPLY_LEVEL, 0x70, 0x70);
        // Mask 0x03 leaves alone the bits 6:4 just set through mask 0x70.
        cr_wr_reg(cr, KC51_REG_SUPPLY_LEVEL, 0x03, 0x01);
        cr_wr_reg(cr, 0xFF74, 0x03, 0x01);
    }
    // Sets bit 4 and clears bits 2 and 1.
    cr_wr_reg(cr, 0xFE5B, 0x16, 0x10);
    cr_wr_reg(cr, 0xFE58, 0x01, 0x01);
    // Offset 0x11 in the PCIe capability is the upper byte of Link Control.
    if (chip_dma_setup(cr, USHORT(cr->dev_pcie_cap + 0x11)) != 0)
        return CR_FAIL_STEP;
    cr_wr_reg(cr, 0xFE97, 0x10, 0x10);
    cr_wr_reg(cr, 0xFE6F, 0xFF, o.reg_0xfe6f);
    if (kc41_hw_finish(cr) != 0)
        return CR_FAIL_STEP;
    chip_extra_action_for_aspm(cr);
    // Reached only once every step that can fail has succeeded.
    cr_clear_first_load(cr);
    return 0;
}
