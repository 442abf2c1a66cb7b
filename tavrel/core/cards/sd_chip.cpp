// The SD protocol's way to the chip: each step goes through the chip's slot when the chip
// fills it, else through the core or protocol default.
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

sd_card* sd_block(card* card) { return static_cast<sd_card*>(card->extra); }

cr* sd_cr(card* card) { return card->cm->cr; }

ULONG sd_capability(cr* cr) { return cr->cm->group.capability; }

bool sd_chip_is(cr* cr, USHORT device_id) { return cr->device_id == device_id; }

int sd_rd_reg(cr* cr, USHORT addr, UCHAR* value) { return cr_rd_reg(cr, addr, value); }

int sd_wr_reg(cr* cr, USHORT addr, UCHAR mask, UCHAR value) { return cr_wr_reg(cr, addr, mask, value); }

// The register port judges a write by the whole byte it reads back, so a field written in
// a register whose other bits may be set carries those bits as they are.
int sd_wr_reg_field(cr* cr, USHORT addr, UCHAR mask, UCHAR value)
{
    UCHAR now = 0;
    if (sd_rd_reg(cr, addr, &now) != 0)
        return 1;
    return sd_wr_reg(cr, addr, mask, UCHAR((now & ~mask) | (value & mask)));
}

int sd_card_present(cr* cr)
{
    const int absent = cr->ops != nullptr && cr->ops->detect_card != nullptr
                           ? cr->ops->detect_card(cr, CARD_CLASS_SD)
                           : cr_common_detect_card(cr, CARD_CLASS_SD);
    return absent == 0;
}

void sd_comm_clear_error(cr* cr)
{
    cr_wr_reg(cr, SD_REG_ENGINE_CTL, 0x44, 0x44);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
}

void sd_clear_error(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->clear_error != nullptr)
        cr->sd_ops_prot->clear_error(cr);
    else
        sd_comm_clear_error(cr);
}

int sd_change_phase(cr* cr, card* card, UCHAR phase, int direction)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->change_phase != nullptr)
        return cr->sd_ops_prot->change_phase(cr, card, phase, direction);
    return sd_comm_change_phase(cr, card, phase, direction);
}

int sd_change_bank_voltage(cr* cr, int type)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->change_bank_voltage != nullptr)
        return cr->sd_ops_prot->change_bank_voltage(cr, type);
    return sd_comm_change_bank_voltage(cr, type);
}

int sd_set_init_para(cr* cr, card* card)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_init_para != nullptr)
        return cr->sd_ops_prot->set_init_para(cr, card);
    return sd_comm_set_init_para(cr, card);
}

int sd_set_sample_push_timing(cr* cr, card* card)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->set_sample_push_timing != nullptr)
        return cr->sd_ops_prot->set_sample_push_timing(cr, card);
    TAV_TRACE(TAV_DBG_SD, "<--\n");
    if (sd_is_uhs2(sd_block(card)->sd_type)) {
        TAV_TRACE(TAV_DBG_SD, "**Exit %s\n", __func__);
        return 0;
    }
    const ULONG t = sd_block(card)->sd_type;
    if (sd_is_uhs1(t) || mmc_in_mode(t, SD_TYPE_MMC_DDR52) || mmc_in_mode(t, SD_TYPE_MMC_HS200))
        sd_set_uhs_timing(card);
    else
        sd_set_legacy_timing(card);
    return 0;
}

int sd_wait_data_idle(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->wait_data_idle != nullptr)
        return cr->sd_ops_prot->wait_data_idle(cr);
    return sd_comm_wait_data_idle(cr);
}

// The write-protect switch: the chip's slot, else bit 19 of the interrupt pending register.
int sd_check_wp_switch(cr* cr)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->check_wp_switch != nullptr)
        return cr->sd_ops_prot->check_wp_switch(cr);
    return (cr_host_read(cr, 0x14) & (1u << 19)) != 0;
}
