// kc51 card slot: the two supplies (the SD supply, and the second one a UHS-II card also
// needs) switched per IC version, over-current protection on both status registers, the
// LED, the DMA set-up words and the polling hook with its thermal, D3 card-detect and
// over-current steps.
#include "core/cards/ms.h"
#include "core/cards/sd.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "kc51_chip.h"
#include "thermal_steps.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr UCHAR REGULATOR_BEFORE_ON = 0x04; // 0xFF71 bit 2
constexpr UCHAR OCP_ENABLES = 0x84;         // 0xFF73 / 0xFF75 bits 7 and 2
constexpr UCHAR OCP_THRESHOLD = 0x70;       // 0xFF73 / 0xFF75 / 0xFF71 bits 6:4
constexpr UCHAR SECOND_SUPPLY_THRESHOLD = 0x20;
constexpr UCHAR REGULATOR_OCP_LEVEL = 0x60;
constexpr UCHAR SUPPLY_LEVEL_NORMAL = 0x70;
constexpr UCHAR SUPPLY_LEVEL_MMC_1V8 = 0x40;
constexpr UCHAR OCP_CTL_ENABLE = 0xCC, OCP_CTL_CLEAR = 0x33;
constexpr UCHAR OCP_CTL2_ENABLE = 0x0C, OCP_CTL2_CLEAR = 0x03;
constexpr UCHAR DMA_CFG_MASK = 0xF3;

bool over_current(UCHAR stat, UCHAR stat2)
{
    return (stat & KC51_OCPSTAT_OVER) != 0 || (stat2 & KC51_OCPSTAT2_OVER) != 0;
}

void read_ocp(cr* cr, UCHAR* stat, UCHAR* stat2)
{
    cr_get_ocp_stat(cr, stat);
    cr_rd_reg(cr, KC51_REG_OCPSTAT2, stat2);
}

} // namespace

// `no_card_info` non-zero (the core passes the card class: a Memory Stick or xD power-up)
// takes the plain SD supply path whatever the SD card record's flags say.
int kc51_poweron_card(cr* cr, int no_card_info)
{
    const option& o = cr->option;
    if (o.ocp_en)
        cr_enable_ocp(cr);
    card* sd = no_card_info == 0 ? cm_get_card(cr->cm, CARD_CLASS_SD) : nullptr;
    const bool uhs2 = sd != nullptr && (sd->fallback_flags & SD_FB_UHS2_ROAD);
    const bool mmc_1v8 = sd != nullptr && (sd->fallback_flags & SD_FB_MMC_1V8);
    cr_wr_reg(cr, KC51_REG_REGULATOR, REGULATOR_BEFORE_ON, REGULATOR_BEFORE_ON);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    if (uhs2) {
        if (kc51_ic0(cr)) {
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, KC51_CARD_PWR_BOTH_OFF, 0x00);
        } else {
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC51_REG_DVCC_CTRL, KC51_SUPPLY_ON, KC51_SUPPLY_ON);
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC51_REG_VCC2_CTRL, KC51_SUPPLY_ON, KC51_SUPPLY_ON);
        }
    } else {
        cr_wr_reg(cr, KC51_REG_SUPPLY_LEVEL, 0x70,
                  mmc_1v8 && (o.sdCtrl & 0x200) ? SUPPLY_LEVEL_MMC_1V8 : SUPPLY_LEVEL_NORMAL);
        if (kc51_ic0(cr))
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, KC51_CARD_PWR_SD_OFF, 0x00);
        else
            tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC51_REG_DVCC_CTRL, KC51_SUPPLY_ON, KC51_SUPPLY_ON);
    }
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC51_REG_REGULATOR, KC51_SUPPLY_ON, KC51_SUPPLY_ON);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    tav_stall_us(o.pmosPwrOnInterval);
    return 0;
}

int kc51_poweroff_card(cr* cr)
{
    if (kc51_ic0(cr)) {
        cr_wr_reg(cr, REG_CARD_PWR_CTL, KC51_CARD_PWR_BOTH_OFF, KC51_CARD_PWR_BOTH_OFF);
    } else {
        cr_wr_reg(cr, KC51_REG_DVCC_CTRL, KC51_SUPPLY_ON, 0x00);
        cr_wr_reg(cr, KC51_REG_VCC2_CTRL, KC51_SUPPLY_ON, 0x00);
    }
    cr_wr_reg(cr, KC51_REG_REGULATOR, KC51_SUPPLY_ON, 0x00);
    return 0;
}

void kc51_init_ocp(cr* cr)
{
    const option& o = cr->option;
    if (!o.ocp_en) {
        cr_wr_reg(cr, KC51_REG_DVCC_CTRL, OCP_ENABLES, 0x00);
        cr_wr_reg(cr, KC51_REG_VCC2_CTRL, OCP_ENABLES, 0x00);
        return;
    }
    cr_wr_reg(cr, KC51_REG_DVCC_CTRL, OCP_ENABLES, OCP_ENABLES);
    cr_wr_reg(cr, KC51_REG_VCC2_CTRL, OCP_ENABLES, OCP_ENABLES);
    cr_wr_reg(cr, KC51_REG_DVCC_CTRL, OCP_THRESHOLD, o.sd_400mA_ocp_thd);
    cr_wr_reg(cr, KC51_REG_VCC2_CTRL, OCP_THRESHOLD, SECOND_SUPPLY_THRESHOLD);
    cr_wr_reg(cr, KC51_REG_REGULATOR, OCP_THRESHOLD, REGULATOR_OCP_LEVEL);
    cr_wr_reg(cr, KC51_REG_OCP_GLITCH, 0xFF, cr->ocp_glitch);
    cr_enable_ocp(cr);
}

void kc51_enable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_OCP_CTL, 0xFF, OCP_CTL_ENABLE);
    cr_wr_reg(cr, KC51_REG_OCP_CTL2, OCP_CTL2_ENABLE, OCP_CTL2_ENABLE);
}

void kc51_disable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_OCP_CTL, OCP_CTL_ENABLE, 0x00);
    cr_wr_reg(cr, KC51_REG_OCP_CTL2, OCP_CTL2_ENABLE, 0x00);
}

int kc51_clear_ocp_stat(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_OCP_CTL, OCP_CTL_CLEAR, OCP_CTL_CLEAR);
    cr_wr_reg(cr, KC51_REG_OCP_CTL2, OCP_CTL2_CLEAR, OCP_CTL2_CLEAR);
    tav_stall_us(10);
    cr_wr_reg(cr, KC51_REG_OCP_CTL, OCP_CTL_CLEAR, 0x00);
    cr_wr_reg(cr, KC51_REG_OCP_CTL2, OCP_CTL2_CLEAR, 0x00);
    return 0;
}

int kc51_sd_set_800ma_ocp_thd(cr* cr)
{
    cr_wr_reg(cr, KC51_REG_DVCC_CTRL, OCP_THRESHOLD, cr->option.sd_800mA_ocp_thd);
    return 0;
}

int kc51_check_ocp(cr* cr)
{
    UCHAR stat = 0, stat2 = 0;
    read_ocp(cr, &stat, &stat2);
    if (!over_current(stat, stat2))
        return 0;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr)
        sd->fallback_flags |= SD_FB_OCP;
    TAV_TRACE(TAV_DBG_SD, "kc51 OCP! OCPSTAT:%#x\n", stat);
    return 1;
}

// An over-current on either supply: the slot of the first card (the one the interrupt
// concerns) is powered off at once, then every inserted card is marked and the supplies
// go off. With a removal pending the latched status is only cleared.
void kc51_process_ocp(cr* cr)
{
    if (!cr->option.ocp_en)
        return;
    if (!IsListEmpty(&cr->cm->cards) && cr_take_ocp_event(cr)) {
        card* first = CONTAINING_RECORD(cr->cm->cards.Flink, card, link);
        read_ocp(cr, &cr->ocp_stat, &cr->ocp_stat2);
        if ((first->flags & CARD_INSERTED) && first->class_id == CARD_CLASS_SD)
            sd_power_off_card3v3(cr);
        else if ((first->flags & CARD_INSERTED) && first->class_id == CARD_CLASS_MS)
            ms_power_off_card3v3(cr, first);
    }
    if (cr->release_map != 0) {
        if (over_current(cr->ocp_stat, cr->ocp_stat2))
            cr_clear_ocp_stat(cr);
        cr->ocp_stat = cr->ocp_stat2 = 0;
    }
    if (!over_current(cr->ocp_stat, cr->ocp_stat2))
        return;
    TAV_TRACE(TAV_DBG_CHIP, "Over current, OCPSTAT is 0x%x; OCPSTAT2 IS 0x%x\n", cr->ocp_stat, cr->ocp_stat2);
    CM_FOR_EACH_CARD(cr->cm, c) {
        if (!(c->flags & CARD_INSERTED) || c->class_id > CARD_CLASS_MS)
            continue;
        cr_wr_reg(cr, REG_CARD_OE, c->class_id == CARD_CLASS_SD ? 0x04 : 0x08, 0x00);
        card_set_flag(c, CARD_OVER_CURRENT);
    }
    cr_poweroff_card(cr);
}

void kc51_turn_on_led(cr* cr)
{
    if (kc51_ic0(cr))
        cr_wr_reg(cr, KC51_REG_GPIO, 0x02, 0x02);
    else
        cr_wr_reg(cr, KC51_REG_GPIO_LED, 0x01, 0x01);
}

void kc51_turn_off_led(cr* cr)
{
    if (kc51_ic0(cr))
        cr_wr_reg(cr, KC51_REG_GPIO, 0x02, 0x00);
    else
        cr_wr_reg(cr, KC51_REG_GPIO_LED, 0x01, 0x00);
}

// The DMA words with the mode bits passed whole (mask 0xF3).
int kc51_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction)
{
    transport* tr = cr->tr;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CTL, 0x80, 0x80);
    for (int i = 3; i >= 0; i--)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(REG_DMA_LEN0 + i), 0xFF, UCHAR(length >> (8 * i)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CFG, DMA_CFG_MASK,
                    UCHAR(pack_size | (direction == TR_FROM_CARD ? 3 : 1)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_DATA_SOURCE, 0x01, 0x00);
    return 0;
}

void kc51_polling_func(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr && o.thermal_sensor_en) {
        USHORT reg = 0;
        UCHAR bit = 0;
        kc51_thermal_input(cr, &reg, &bit);
        thermal_steps_action(cr, sd, reg, bit);
    }
    // The D3 card-detect removal check is the kc41a one: a single failed CMD13 is no removal.
    if (o.sd_d3_cd_en)
        kc41a_process_sd_remove(cr);
    if (cr->tavx_stat != TAVX_STAT_IDLE && cr->tavx_stat != TAVX_STAT_SS)
        return;
    if (!cm_any_card_flag(cr->cm, CARD_READY) || !(o.dev_flags & DEV_FLAG_POLLING_OCP_EN))
        return;
    UCHAR stat = 0, stat2 = 0;
    read_ocp(cr, &stat, &stat2);
    if (over_current(stat, stat2)) {
        cr->ocp_stat = stat;
        cr->ocp_stat2 = stat2;
    }
    tav_delay_ms(1);
}
