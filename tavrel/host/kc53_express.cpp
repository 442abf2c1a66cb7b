// kc53's SD Express hand-over: at the card's SEND_IF_COND the reader offers PCI Express
// (CMD8 with the PCIe availability and 1.2 V bits) unless the firmware, the LUN mode or
// the SMBus state forbid it; a card that offers it is handed to the PCI Express side and
// the SD identification stops.
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/transport.h"
#include "frame/trace.h"
#include "kc32_chip.h"

namespace {

constexpr ULONG IF_COND_PLAIN = 0x1AA;
constexpr ULONG IF_COND_EXPRESS = 0x31AA;
constexpr UCHAR R7_PCIE_AVAILABLE = 0x10;
constexpr ULONG BIPR_SMBUS_WP = 1u << 19;
constexpr USHORT REG_SMBUS_CLOCK = 0xFC33;
constexpr ULONG BIER_SD_CHANGE = 1u << 25;
constexpr UCHAR LUN_MODE_NO_EXPRESS = 1;
constexpr UCHAR LUN_MODE_EXPRESS_ONLY = 2;

} // namespace

void kc53_hand_over(cr* cr, card* card)
{
    option& o = cr->option;
    sd_card* sd = sd_block(card);
    sd->sd_type |= SD_TYPE_SD_EXPRESS;
    sd->sd_err_flag |= SD_ERR_NO_CARD;
    const ULONG relink = o.express_relink_fixed == 1 ? 0x11FFE : o.relink_time >> 4;
    TAV_TRACE(TAV_DBG_CHIP, "Relink time: 0x%x\n", relink);
    cr_wr_reg(cr, 0xFF01, 0xFF, UCHAR(relink));
    cr_wr_reg(cr, 0xFF02, 0xFF, UCHAR(relink >> 8));
    cr_wr_reg(cr, KC32_REG_CLKREQ, 0x01, UCHAR((relink >> 16) & 1));
    cr_wr_reg(cr, KC32_REG_CLKREQ, 0x80, 0x80);
    TAV_TRACE(TAV_DBG_CHIP, "CLKREQ forced to drive 0\n");
    cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0xE0, o.sd_800mA_ocp_thd);
    cr_set_stat(cr, TAVX_STAT_SS);
    o.auto_delink_allowed = 0;
    cr_disable_auto_blink(cr);
    // The interrupt mask of the hand-over is written to the chip only; the context keeps
    // its own, so the next initialisation gives the reader its card interrupts back.
    ULONG bier = cr->int_enable & ~BIER_SD_CHANGE;
    if (o.pre_nvme_bier_clr) {
        bier = 0;
        TAV_TRACE(TAV_DBG_CHIP, "Driver enable WDG pre NVMe mode!\n");
        cr_wr_reg(cr, 0xFF57, 0x01, 0x00);
        cr_wr_reg(cr, 0xFF57, 0x3C, 0x38);
        cr_wr_reg(cr, 0xFF57, 0x01, 0x01);
    }
    cr_host_write(cr, HOST_BIER, bier);
    KeMemoryBarrier();
    TAV_TRACE(TAV_DBG_CHIP, "BIER: 0x%x\n", cr_host_read(cr, HOST_BIER));
    cr_wr_reg(cr, 0xFF7F, 0x20, 0x20);
    cr_wr_reg(cr, 0xFF54, 0x01, 0x01);
    cr_wr_reg(cr, 0xFF55, 0x02, 0x02);
    cr_wr_reg(cr, 0xFF55, 0x1D, 0x05);
}

int kc53_sd_verify_if_conf(card* card, ULONG, UCHAR* rsp)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const option& o = cr->option;
    UCHAR fw = 0, smbus = 0;
    cr_rd_reg(cr, KC53_REG_FW_STATUS, &fw);
    TAV_TRACE(TAV_DBG_CHIP, "KC53_FW_STATUS = 0x%x\n", fw);
    if (o.smbus_en == 1) {
        cr_rd_reg(cr, REG_SMBUS_CLOCK, &smbus);
        TAV_TRACE(TAV_DBG_CHIP, "Check SMCLK is 0x%x\n", smbus);
    }
    const bool barred = (fw & 0x80) || o.lun_mode == LUN_MODE_NO_EXPRESS || (smbus & 0x01);
    if (sd_send_if_cond(card, barred ? IF_COND_PLAIN : IF_COND_EXPRESS, rsp) != 0) {
        sd->capacity_type = SD_CAP_V1;
        return -1;
    }
    if (!barred && (cr_host_read(cr, HOST_BIPR) & BIPR_SMBUS_WP) && !o.express_wp_ignore) {
        card_set_flag(card, CARD_WP);
        TAV_TRACE(TAV_DBG_CHIP, "SMBus disable and card is WP\n");
    }
    if (rsp[4] != 0xAA || (rsp[3] & 0x0F) != 1) {
        TAV_TRACE(TAV_DBG_CHIP, "Ckeck CMD8 R7 fail, set HOST SDSC only.\n");
        sd->capacity_type = SD_CAP_V1;
        return 0;
    }
    if ((rsp[3] & R7_PCIE_AVAILABLE) && !(card->flags & CARD_WP) && !barred) {
        TAV_TRACE(TAV_DBG_CHIP, "PCIe Support = 0x%x\n", rsp[3] & 0x30);
        kc53_hand_over(cr, card);
        return KC53_SD_EXPRESS;
    }
    if (o.lun_mode == LUN_MODE_EXPRESS_ONLY) {
        sd->sd_err_flag |= SD_ERR_NO_CARD;
        TAV_TRACE(TAV_DBG_CHIP, "The LUN only supports SD express card.\n");
        return KC53_SD_EXPRESS;
    }
    sd->sd_type &= ~SD_TYPE_SD_EXPRESS;
    sd->capacity_type &= ~SD_CAP_V1;
    return 0;
}
