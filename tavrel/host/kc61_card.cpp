// kc61b card slot: stepped card power, over-current protection, the LED, the card-detect
// deglitch with the card-share selection, and the spread-spectrum clock parameters.
#include "core/cards/sd.h"
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc61_chip.h"

namespace {

// The card's supply comes up in steps, 150 us apart, from the switch's ramp to full.
constexpr UCHAR PWR_OFF = 0x0F;
constexpr UCHAR PWR_STEPS[] = {0x0C, 0x08, 0x00};
constexpr ULONG PWR_STEP_US = 150;
constexpr UCHAR PWR_HALF = 0x0E;
constexpr ULONG DEGLITCH_MS = 100;
constexpr ULONG BIPR_PRESENT = BIPR_SD_PRESENT | BIPR_MS_PRESENT;
constexpr UCHAR CARD_BITS_MASK = 0xE0;
constexpr UCHAR CARD_BIT_MS = 0x40, CARD_BIT_SD = 0x80;
constexpr UCHAR OCP_PARA = 5;

UCHAR card_bits(UCHAR which)
{
    return UCHAR(((which & KC61_CARD_MS) ? CARD_BIT_MS : 0) | ((which & KC61_CARD_SD) ? CARD_BIT_SD : 0));
}

void card_bits_on(cr* cr, UCHAR which)
{
    UCHAR v = 0;
    cr_rd_reg(cr, KC61_REG_CARD_BITS, &v);
    cr_wr_reg(cr, KC61_REG_CARD_BITS, CARD_BITS_MASK, UCHAR(v | card_bits(which)));
}

} // namespace

// The register port checks a write against the whole register, so the power fields go
// out with the register's other bits as they are (sd_wr_reg_field). A step that fails ends
// the sequence with its result.
int kc61_poweron_card(cr* cr, int card_class)
{
    (void)card_class; // one switch for the slot pair
    sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x0F, PWR_HALF);
    int rc = sd_wr_reg_field(cr, KC61_REG_CARD_SWITCH, KC61_SWITCH_MASK, KC61_SWITCH_OPEN);
    for (UCHAR step : PWR_STEPS) {
        if (rc != 0)
            return rc;
        tav_stall_us(PWR_STEP_US);
        rc = sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x0F, step);
    }
    return rc != 0 ? rc : sd_wr_reg_field(cr, KC61_REG_CARD_SWITCH, KC61_SWITCH_MASK, 0x00);
}

int kc61_poweroff_card(cr* cr)
{
    const int rc = sd_wr_reg_field(cr, REG_CARD_PWR_CTL, 0x0F, PWR_OFF);
    return rc != 0 ? rc : sd_wr_reg_field(cr, KC61_REG_CARD_SWITCH, KC61_SWITCH_MASK, KC61_SWITCH_OPEN);
}

void kc61_init_ocp(cr* cr)
{
    const option& o = cr->option;
    if (!o.ocp_en) {
        cr_wr_reg(cr, KC61_REG_CHIP_PWR, KC61_PWR_OCP, KC61_PWR_OCP);
        return;
    }
    cr_wr_reg(cr, KC61_REG_CHIP_PWR, KC61_PWR_OCP, 0x00);
    cr_wr_reg(cr, KC61_REG_OCP_PARA, 0x07, OCP_PARA);
    cr_wr_reg(cr, KC61_REG_OCP_THD, 0x07, o.sd_400mA_ocp_thd);
    cr_wr_reg(cr, KC61_REG_OCP_GLITCH, 0x07, cr->ocp_glitch);
    cr_enable_ocp(cr);
}

void kc61_enable_ocp(cr* cr) { cr_wr_reg(cr, KC61_REG_OCP_CTL, KC61_OCP_ENABLE, KC61_OCP_ENABLE); }

void kc61_disable_ocp(cr* cr) { cr_wr_reg(cr, KC61_REG_OCP_CTL, KC61_OCP_ENABLE, 0x00); }

int kc61_clear_ocp_stat(cr* cr)
{
    cr_wr_reg(cr, KC61_REG_OCP_CTL, KC61_OCP_CLEAR, KC61_OCP_CLEAR);
    cr_wr_reg(cr, KC61_REG_OCP_CTL, KC61_OCP_CLEAR, 0x00);
    return 0;
}

void kc61_get_ocp_stat(cr* cr, UCHAR* status) { cr_rd_reg(cr, KC61_REG_OCP_STAT, status); }

void kc61_turn_on_led(cr* cr) { cr_wr_reg(cr, KC61_REG_LED, 0x01, 0x01); }

void kc61_turn_off_led(cr* cr) { cr_wr_reg(cr, KC61_REG_LED, 0x01, 0x00); }

void kc61_enable_auto_blink(cr* cr) { cr_wr_reg(cr, KC61_REG_LED_BLINK, 0x0F, 0x0D); }

void kc61_disable_auto_blink(cr* cr) { cr_wr_reg(cr, KC61_REG_LED_BLINK, 0x08, 0x00); }

void kc61_card_bits_off(cr* cr, UCHAR which)
{
    UCHAR v = 0;
    cr_rd_reg(cr, KC61_REG_CARD_BITS, &v);
    cr_wr_reg(cr, KC61_REG_CARD_BITS, CARD_BITS_MASK, UCHAR(v & ~card_bits(which)));
}

// Called while a card change is pending: which of the seated cards the slot serves. With
// both seated the slot is half powered for 100 ms and card detect read again; a Memory
// Stick still seated wins. The card-share selection follows the card that is kept.
ULONG kc61_cd_deglitch(cr* cr)
{
    ULONG present = cr_host_read(cr, HOST_BIPR) & BIPR_PRESENT;
    const UCHAR served = cr->cm->group.card_mask;
    if (present == 0) {
        cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, 0x00);
        kc61_card_bits_off(cr, KC61_CARD_MS | KC61_CARD_SD);
        return 0;
    }
    if (present == BIPR_PRESENT) {
        cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x0F, PWR_HALF);
        tav_delay_ms(DEGLITCH_MS);
        const ULONG again = cr_host_read(cr, HOST_BIPR);
        present = (again & BIPR_MS_PRESENT) ? BIPR_MS_PRESENT : (again & BIPR_SD_PRESENT);
        cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x0F, PWR_OFF);
        TAV_TRACE(TAV_DBG_CHIP, "After CD deglitch, card_exist = 0x%x\n", present);
    }
    if ((present & BIPR_MS_PRESENT) && (served & (1u << CARD_CLASS_MS))) {
        card_bits_on(cr, KC61_CARD_MS);
        cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, KC61_SHARE_MS);
    } else if ((present & BIPR_SD_PRESENT) && (served & (1u << CARD_CLASS_SD))) {
        card_bits_on(cr, KC61_CARD_SD);
        cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, KC61_SHARE_SD);
    }
    return present;
}

// N = 4 x clock / 5 - 2 between 0x50 and 0xD0; DDR50 (and MMC DDR52) SD cards may go down
// to 0x28.
void kc61_calc_ssc_param(cr*, card* card, ssc_param* p)
{
    p->n = 4 * p->clock / 5 - 2;
    p->n_min = 0x50;
    p->n_max = 0xD0;
    if (card == nullptr || card->class_id != CARD_CLASS_SD)
        return;
    const ULONG type = static_cast<sd_card*>(card->extra)->sd_type;
    if (sd_in_mode(type, SD_TYPE_DDR50) || mmc_in_mode(type, SD_TYPE_MMC_DDR52))
        p->n_min = 0x28;
}
