// kc41 family card slot: over-current set-up and handling (SD and Memory Stick bits),
// card power switching, the DMA set-up words, card detection, kc42's DMA patch and the
// polling hooks with the D3 card-detect removal check of the a-variants.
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
#include "thermal_steps.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr USHORT REG_OCPSTAT = 0xFD6E;
constexpr UCHAR KC41_GPIO_THERMAL = 0x10;

// The SD card record whose flags decide a power-up: only an SD power-up looks at it (a
// Memory Stick or xD power-up takes the plain path whatever the SD card last went through).
card* sd_record_for(cr* cr, int card_class)
{
    return card_class == CARD_CLASS_SD ? cm_get_card(cr->cm, CARD_CLASS_SD) : nullptr;
}

bool uhs2_card(card* sd) { return sd != nullptr && (sd->fallback_flags & SD_FB_UHS2_ROAD); }

// The two-step power-up: the intermediate step, the PMOS interval, then full power. `all`
// drives bits 0-3 of CARD_PWR_CTL (UHS-II cards and 1.8 V MMC) and skips the 0xFE75 step.
int power_up(cr* cr, bool all)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    if (all)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, 0x0F, 0x0A);
    else
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, 0x03, 0x02);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL2, 0x06, 0x02);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    tav_stall_us(cr->option.pmosPwrOnInterval);
    tr_pcie_init_cmd(tr);
    if (all) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, 0x0F, 0x00);
    } else {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL, 0x03, 0x00);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_CARD_PWR_CTL2, 0x06, 0x06);
    }
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    return 0;
}

bool send_status(cr* cr, card* card)
{
    sd_command c{};
    c.cmd_idx = 13;
    c.arg = sd_block(card)->rca;
    c.retries = 3;
    c.timeout_ms = 250;
    c.rsp_len = 48;
    c.rsp_type = 0x01;
    return sd_send_cmd(cr, card, &c) == 0;
}

} // namespace

void kc41_init_ocp(cr* cr)
{
    const option& o = cr->option;
    if (!o.ocp_en) {
        cr_wr_reg(cr, KC41_REG_CHIP_PWR, 0x02, 0x02);
        return;
    }
    cr_wr_reg(cr, KC41_REG_CHIP_PWR, 0x02, 0x00);
    const kc41_chip c = kc41_which(cr);
    if (cr->ic_version == 0 && c == kc41_chip::kc41a)
        cr_wr_reg(cr, KC41_REG_OCP_THD, 0x77, UCHAR(o.sd_400mA_ocp_thd | 0x30));
    else if (cr->ic_version == 0 && c == kc41_chip::kc42a)
        cr_wr_reg(cr, KC41_REG_OCP_THD, 0x77, UCHAR(o.sd_400mA_ocp_thd | 0x50));
    else
        cr_wr_reg(cr, KC41_REG_OCP_THD, 0x07, o.sd_400mA_ocp_thd);
    cr_wr_reg(cr, KC41_REG_OCP_GLITCH, 0xFF, cr->ocp_glitch);
    if (c == kc41_chip::kc41)
        cr_enable_ocp(cr);
    else
        cr_disable_ocp(cr);
}

void kc41_enable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_CHIP_PWR, 0x02, 0x00);
    cr_wr_reg(cr, KC41_REG_OCP_CTL, 0xFF, KC41_OCP_ENABLE);
}

void kc41_disable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_OCP_CTL, KC41_OCP_ENABLE, 0x00);
    cr_wr_reg(cr, KC41_REG_CHIP_PWR, 0x02, 0x02);
}

int kc41_clear_ocp_stat(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_OCP_CTL, KC41_OCP_CLEAR, KC41_OCP_CLEAR);
    tav_stall_us(10);
    cr_wr_reg(cr, KC41_REG_OCP_CTL, KC41_OCP_CLEAR, 0x00);
    return 0;
}

void kc41_get_ocp_stat(cr* cr, UCHAR* status) { cr_rd_reg(cr, REG_OCPSTAT, status); }

int kc41_check_ocp(cr* cr)
{
    UCHAR s = 0;
    cr_get_ocp_stat(cr, &s);
    if (!(s & KC41_OCP_OVER_CURRENT))
        return 0;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr)
        sd->fallback_flags |= SD_FB_OCP;
    TAV_TRACE(TAV_DBG_SD, "KC41 OCP! OCPSTAT:%#x\n", s);
    return 1;
}

void kc42_process_ocp(cr* cr) { cr_process_ocp_mask(cr, KC41_OCP_OVER_CURRENT); }

int kc41_poweron_card(cr* cr, int card_class)
{
    if (kc41_is(cr, kc41_chip::kc41a) && cr->option.ocp_en)
        cr_enable_ocp(cr);
    return power_up(cr, uhs2_card(sd_record_for(cr, card_class)));
}

int kc42_poweron_card(cr* cr, int card_class)
{
    const option& o = cr->option;
    if (o.ocp_en)
        cr_enable_ocp(cr);
    card* sd = sd_record_for(cr, card_class);
    const bool mmc_1v8 = sd != nullptr && (sd->fallback_flags & SD_FB_MMC_1V8);
    const bool s = (o.sdCtrl & 0x200) != 0;
    if (kc41_is(cr, kc41_chip::kc42a)) {
        cr_wr_reg(cr, 0xFF73, 0x07, mmc_1v8 && s ? 0x04 : 0x07);
        if (s)
            cr_wr_reg(cr, 0xFF75, 0x07, 0x04);
    } else {
        cr_wr_reg(cr, 0xFE7C, 0xE0, mmc_1v8 && s ? 0x40 : 0xE0);
        if (s)
            cr_wr_reg(cr, 0xFE7D, 0x70, 0x40);
    }
    return power_up(cr, uhs2_card(sd) || s);
}

int kc41_poweroff_card(cr* cr)
{
    cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x8F, 0x0F);
    cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x06, 0x00);
    return 0;
}

// The core's DMA words with the pack-size bits passed whole (mask 0x73).
int kc41_fill_dma_cmd(cr* cr, ULONG length, UCHAR pack_size, int direction)
{
    transport* tr = cr->tr;
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CTL, 0x80, 0x80);
    for (int i = 3; i >= 0; i--)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, USHORT(REG_DMA_LEN0 + i), 0xFF, UCHAR(length >> (8 * i)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_CFG, 0x73, UCHAR(pack_size | (direction == DATA_FROM_DEVICE ? 3 : 1)));
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_DMA_DATA_SOURCE, 0x01, 0);
    return 0;
}

int kc41_detect_card(cr* cr, int card_class)
{
    if (card_class == CARD_CLASS_SD && cr->option.sd_d3_cd_en) {
        TAV_TRACE(TAV_DBG_CHIP, "SDD3CDEnable=1, return STATUS_SUCCESS\n");
        return 0;
    }
    if (card_class == CARD_CLASS_XD) {
        UCHAR v = 0;
        if (cr_rd_reg(cr, KC41_REG_CLASS2_PRESENT, &v) == 0 && (v & 0x10))
            return 0;
        return KC31_FAIL(cr);
    }
    return cr_common_detect_card(cr, card_class);
}

int kc42_patch_dma(cr* cr)
{
    TAV_TRACE(TAV_DBG_CHIP, "-> cr_patch_dma \n");
    if ((cr->option.dev_flags & DEV_FLAG_SD40_WRITE_SPEED_UP_EN) && kc41_is(cr, kc41_chip::kc42) &&
        cr->ic_version <= 3) {
        TAV_TRACE(TAV_DBG_CHIP, "SD40 speed up enabled\n");
        UCHAR v = 0;
        cr_rd_reg(cr, KC42_HOST_CTL2, &v);
        if (v & 0x04) {
            TAV_TRACE(TAV_DBG_CHIP, "KC42_HOST_CTL2 value = %#x, do not need patch\n", v);
        } else {
            cr_wr_reg(cr, 0xFC02, 0xFF, 0x00);
            cr_wr_reg(cr, 0xFC03, 0x7F, 0x10);
            cr_wr_reg(cr, 0xFC0F, 0xFF, 0xC4);
            cr_wr_reg(cr, KC42_HOST_CTL2, 0x04, 0x04);
            cr_rd_reg(cr, KC42_HOST_CTL2, &v);
            TAV_TRACE(TAV_DBG_CHIP, "KC42_HOST_CTL2 value = %#x after patched\n", v);
        }
    }
    TAV_TRACE(TAV_DBG_CHIP, "<- cr_patch_dma \n");
    return 0;
}

namespace {

bool sd_detect_says_in(cr* cr) { return (cr_host_read(cr, HOST_BIPR) & BIPR_SD_PRESENT) != 0; }

// The ready card is gone. With the slot empty, an insertion still pending is dropped as
// the card-change interrupt drops it. With a card in the slot (the card put back, or
// another, while the ready one still stood in the record) that card is identified after
// the release: its insertion may have been seen before this removal was, and dropping it
// would leave a seated card unserved until it is taken out once more.
void mark_sd_removed(cr* cr, bool slot_holds_card)
{
    TAV_TRACE(TAV_DBG_CHIP, "Remove SD\n");
    InterlockedOr(&cr->removed, 1 << CARD_CLASS_SD);
    if (slot_holds_card)
        InterlockedOr(&cr->need_reset, 1 << CARD_CLASS_SD);
    else
        InterlockedAnd(&cr->need_reset, ~(1 << CARD_CLASS_SD));
}

// A seated card whose CMD13 fails once (a glitch on the bus, a card busy in its own
// housekeeping) is not taken for removed: the slot's card detect must also report it gone,
// or a second CMD13 must fail as well. kc51 traces each CMD13 poll.
void check_sd_still_seated(cr* cr, bool trace_poll)
{
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd == nullptr || !cr->option.sd_d3_cd_en)
        return;
    // A UHS-II link in the dormant state answers no CMD13 until a request wakes it: while
    // it sleeps, the slot's card detect alone says whether the card is still there.
    if (sd_block(sd)->sd40_dormant_mode != SD40_AWAKE) {
        if (!sd_detect_says_in(cr))
            mark_sd_removed(cr, false);
        return;
    }
    if (trace_poll)
        TAV_TRACE(TAV_DBG_CHIP, "Polling CMD13!\n");
    if (send_status(cr, sd))
        return;
    sd_clear_error(cr);
    const bool detect_says_in = sd_detect_says_in(cr);
    if (detect_says_in && send_status(cr, sd))
        return;
    if (detect_says_in)
        sd_clear_error(cr);
    mark_sd_removed(cr, detect_says_in);
}

} // namespace

void kc41a_process_sd_remove(cr* cr) { check_sd_still_seated(cr, false); }

void kc51_process_sd_remove(cr* cr) { check_sd_still_seated(cr, true); }

void kc41a_polling_func(cr* cr)
{
    cr_polling_ocp(cr);
    kc41a_process_sd_remove(cr);
}

void kc42_polling_func(cr* cr)
{
    card* sd = cm_get_ready_card(cr->cm, CARD_CLASS_SD);
    if (sd != nullptr && cr->option.thermal_sensor_en)
        thermal_steps_action(cr, sd, KC41_REG_GPIO, KC41_GPIO_THERMAL);
    if (kc41_is(cr, kc41_chip::kc42a) && cr->option.sd_d3_cd_en)
        kc41a_process_sd_remove(cr);
    cr_polling_ocp(cr);
}
