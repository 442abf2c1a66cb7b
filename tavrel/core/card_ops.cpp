// Card-level steps on the chip: select the card and its share mode, power it off, switch
// its clock enable, flush the ring buffer, queue the card side of a DMA transfer.
#include "cards/sd.h"
#include "cm.h"
#include "cr.h"
#include "cr_events.h"
#include "cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/parent_bridge.h"
#include "tr_pcie.h"

namespace {

// Per class: CARD_SELECT value, share-mode nibble, clock-enable bit (0: not a class).
struct class_bits {
    UCHAR select;
    UCHAR share;
    UCHAR clock;
};
const class_bits by_class[] = {{2, 4, 0x04}, {3, 8, 0x08}, {1, 2, 0x02}};

const class_bits* bits_of(LONG card_class)
{
    return card_class >= 0 && card_class <= CARD_CLASS_XD ? &by_class[card_class] : nullptr;
}

} // namespace

// The card classes share the chip's one card engine and its pins, so the select and share
// registers follow the class about to run in every LUN layout: with one LUN per class the
// requests of the two LUNs alternate, and a select skipped there would run one card's bus
// cycles on the other card's slot.
int set_card_share_mode(cr* cr, card* card)
{
    const class_bits* b = bits_of(card->class_id);
    if (b == nullptr) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    UCHAR v = 0;
    cr_rd_reg(cr, REG_CARD_SHARE_MODE, &v);
    if ((v & 0x0F) != b->share)
        cr_wr_reg(cr, REG_CARD_SHARE_MODE, 0x0F, b->share);
    return 0;
}

int cr_common_select_card(cr* cr, card* card)
{
    const class_bits* b = bits_of(card->class_id);
    if (b == nullptr) {
        CR_FAIL(cr);
        return CR_FAIL_STEP;
    }
    UCHAR v = 0;
    cr_rd_reg(cr, REG_CARD_SELECT, &v);
    if ((v & 0x07) != b->select) {
        cr_wr_reg(cr, REG_CARD_SELECT, 0x07, b->select);
        cr->cur_class = card->class_id;
    }
    set_card_share_mode(cr, card);
    return 0;
}

// Card power in two steps, partial then full, `pmosPwrOnInterval` microseconds apart; the
// same for every card class.
int cr_common_poweron_card(cr* cr, int card_class)
{
    (void)card_class;
    static constexpr UCHAR steps[][2] = {{0x01, 0x02}, {0x00, 0x06}}; // CARD_PWR_CTL, second control
    for (int i = 0; i < 2; i++) {
        if (i == 1)
            tav_stall_us(cr->option.pmosPwrOnInterval);
        tr_pcie_init_cmd(cr->tr);
        tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, 0x03, steps[i][0]);
        tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL2, 0x06, steps[i][1]);
        if (tr_pcie_send_cmd(cr->tr, TR_CARD_CORE, 100) < 0) {
            CR_FAIL(cr);
            return CR_FAIL_STEP;
        }
    }
    return 0;
}

int cr_common_poweroff_card(cr* cr)
{
    cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x13, 0x03);
    cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x06, 0x00);
    return 0;
}

int cr_common_enable_card_clk(cr* cr, int card_class)
{
    const class_bits* b = bits_of(card_class);
    const UCHAR bit = b != nullptr ? b->clock : 0;
    cr_wr_reg(cr, REG_CARD_CLK_EN, bit, bit);
    return 0;
}

int cr_common_disable_card_clk(cr* cr)
{
    return cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0);
}

int cr_common_flush_rb(cr* cr)
{
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    return 0;
}

// Queues the card side of a DMA transfer into the current batch without sending it.
int cr_common_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction)
{
    transport* tr = cr->tr;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CTL, 0x80, 0x80);
    for (int i = 3; i >= 0; i--)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(REG_DMA_LEN0 + i), 0xFF, UCHAR(length >> (8 * i)));
    const UCHAR pack = pack_size <= 0x30 ? pack_size : 0x20;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CFG, 0x33, UCHAR(pack | (direction == DATA_FROM_DEVICE ? 3 : 1)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_DATA_SOURCE, 0x01, 0);
    return 0;
}

void cr_swap_sdclk_polarity(cr* cr)
{
    UCHAR v = 0;
    cr_rd_reg(cr, 0xFDA6, &v);
    if (v & 0x02) {
        cr_wr_reg(cr, 0xFDA6, 0x04, UCHAR(~v & 0x04));
        return;
    }
    cr_rd_reg(cr, 0xFDA8, &v);
    cr_wr_reg(cr, 0xFDA8, 0x01, UCHAR(~v & 0x01));
}

int set_sd_ddr_cfg_bit(cr* cr)
{
    card* c = cr->cm != nullptr ? cr->cm->cur_card : nullptr;
    if (c == nullptr || c->class_id != CARD_CLASS_SD)
        return 0;
    const ULONG type = static_cast<sd_card*>(c->extra)->sd_type;
    if ((type & 0x0001) == 0 && (type & 0x0800) != 0) {
        ULONG v = 0;
        cr_rd_cfg32(cr, 0x750, &v);
        cr_wr_cfg32(cr, 0x750, 0xFF000000, v | 0x02000000);
    }
    return 0;
}

#define CR_SLOT(slot, deflt, ...) \
    return cr->ops != nullptr && cr->ops->slot != nullptr ? cr->ops->slot(__VA_ARGS__) : deflt(__VA_ARGS__)

int cr_select_card(cr* cr, card* card) { CR_SLOT(select_card, cr_common_select_card, cr, card); }
int cr_detect_card(cr* cr, int cls) { CR_SLOT(detect_card, cr_common_detect_card, cr, cls); }
int cr_poweron_card(cr* cr, int cls) { CR_SLOT(poweron_card, cr_common_poweron_card, cr, cls); }
int cr_poweroff_card(cr* cr) { CR_SLOT(poweroff_card, cr_common_poweroff_card, cr); }
int cr_enable_card_clk(cr* cr, int cls) { CR_SLOT(enable_card_clk, cr_common_enable_card_clk, cr, cls); }
int cr_disable_card_clk(cr* cr) { CR_SLOT(disable_card_clk, cr_common_disable_card_clk, cr); }
int cr_flush_rb(cr* cr) { CR_SLOT(flush_rb, cr_common_flush_rb, cr); }
int cr_fill_dma_cmd(cr* cr, ULONG len, UCHAR pack, int dir) { CR_SLOT(fill_dma_cmd, cr_common_fill_dma_cmd, cr, len, pack, dir); }

// The SD and Memory Stick slots hang on one card power switch (CARD_PWR_CTL and its second
// control) and one clock-enable register. With one LUN per class both cards serve at once,
// so a class's power cycle or clock cut would take the other class's working card down with
// it: while a card of another class is ready the switch stays on, and a class switches only
// its own clock bit and output enable. In the single-LUN layout the steps run as they are.
bool cr_slot_power_held(cr* cr, LONG class_id)
{
    if (cr->lun_mode == 0 || cr->cm == nullptr)
        return false;
    CM_FOR_EACH_CARD(cr->cm, c)
        if (c->class_id != class_id && (c->flags & CARD_READY))
            return true;
    return false;
}

int cr_poweron_slot(cr* cr, LONG class_id)
{
    return cr_slot_power_held(cr, class_id) ? 0 : cr_poweron_card(cr, int(class_id));
}

int cr_poweroff_slot(cr* cr, LONG class_id)
{
    return cr_slot_power_held(cr, class_id) ? 0 : cr_poweroff_card(cr);
}

int cr_disable_slot_clk(cr* cr, LONG class_id)
{
    const class_bits* b = bits_of(class_id);
    if (b == nullptr || !cr_slot_power_held(cr, class_id))
        return cr_disable_card_clk(cr);
    // The other class's clock bit stays set, so the read-back never equals 0: not a failure.
    cr_wr_reg(cr, REG_CARD_CLK_EN, b->clock, 0);
    return 0;
}

int cr_get_host_devctl(cr* cr, UCHAR* value)
{
    if (cr->option.host_cfg_disable || cr->host_pcie_cap == 0)
        return 1;
    return cr_read_host_config_byte(cr, cr->host_pcie_cap + 0x08, value);
}
