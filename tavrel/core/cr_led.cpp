// The LED defaults: register 0xFC1F bit 1 drives the LED, 0xFC1E bit 3 makes it blink.
#include "cr_led.h"

#include "cr.h"
#include "cr_regs.h"

#define CR_LED(slot, reg, bit, value)                      \
    if (cr->ops != nullptr && cr->ops->slot != nullptr) { \
        cr->ops->slot(cr);                                 \
        return;                                            \
    }                                                      \
    cr_wr_reg(cr, reg, bit, value)

void cr_turn_on_led(cr* cr) { CR_LED(turn_on_led, 0xFC1F, 0x02, 0x02); }
void cr_turn_off_led(cr* cr) { CR_LED(turn_off_led, 0xFC1F, 0x02, 0x00); }
void cr_enable_auto_blink(cr* cr) { CR_LED(enable_auto_blink, 0xFC1E, 0x08, 0x08); }
void cr_disable_auto_blink(cr* cr) { CR_LED(disable_auto_blink, 0xFC1E, 0x08, 0x00); }

// Keeps SD card detection alive in D3: slot power and its second control on, detect on.
void cr_enable_sd_d3_cd(cr* cr)
{
    cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x4F, 0x0C);
    cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x06, 0x06);
    cr_wr_reg(cr, 0xFD88, 0x80, 0x80);
}
