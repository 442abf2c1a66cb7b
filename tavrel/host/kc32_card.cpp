// kc32 and kc53 card slot: over-current set-up, the slot's power switching, the SD
// protocol's power-up of the slot before identification, the signalling bank voltage,
// the pull controls, the SD engine's error clear, and the release of a card.
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_clock.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc32_chip.h"
#include "thermal_sdr50.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr USHORT REG_BANK_SWITCHED = 0xFD50; // bit 5 set at every bank switch
constexpr USHORT REG_SD_PAD_1V8 = 0xFDA6;    // bit 7: 1.8 V bank
constexpr USHORT REG_CARD_POWER_MARK = 0xFD71;
constexpr UCHAR PHY_BANK = 0x08;             // bit 9 set for the 3.3 V bank
constexpr ULONG SD_CLOCK_AFTER_RELEASE = 29;

bool emmc_1v8(cr* cr, card* sd)
{
    return sd != nullptr && (sd->fallback_flags & SD_FB_MMC_1V8) && (cr->option.sdCtrl & 0x200);
}

int set_signal_voltage(cr* cr, bool v1_8)
{
    if (v1_8)
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 1.8v for mmc4.5\n", __func__);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 3.3v for mmc4.5\n", __func__);
    if (sd_change_bank_voltage(cr, v1_8 ? 1 : 0) != 0 || kc31_select_drive(cr, v1_8 ? 1 : 0) != 0)
        return KC31_FAIL(cr);
    return 0;
}


} // namespace

void kc32_engine_stop(cr* cr)
{
    cr_host_write(cr, HOST_CMD_CTRL, HOST_ENGINE_STOP);
    KeMemoryBarrier();
    cr_host_write(cr, HOST_DATA_CTRL, HOST_ENGINE_STOP);
    KeMemoryBarrier();
}

void kc32_init_ocp(cr* cr)
{
    const option& o = cr->option;
    if (!o.ocp_en) {
        cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0x12, 0x00);
        return;
    }
    cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0x12, 0x12);
    cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0xE0, o.sd_800mA_ocp_thd);
    cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0x0C, kc32_is_kc53(cr) ? 0x0C : 0x08);
    cr_wr_reg(cr, KC32_REG_OCP_GLITCH, 0x0F, cr->ocp_glitch);
    cr_enable_ocp(cr);
}

void kc32_enable_ocp(cr* cr) { cr_wr_reg(cr, KC32_REG_OCP_CTL, 0xFF, 0x0C); }

void kc32_disable_ocp(cr* cr)
{
    cr_wr_reg(cr, KC32_REG_OCP_CTL, 0x0C, 0x00);
    cr_wr_reg(cr, KC32_REG_OCP_SETUP, 0x12, 0x00);
}

void kc32_process_ocp(cr* cr) { cr_process_ocp_mask(cr, OCP_STAT_SD); }

int kc32_poweron_card(cr* cr, int card_class)
{
    (void)card_class; // one switch for every class, set by the SD card's needs
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    if (cr->option.ocp_en)
        cr_init_ocp(cr);
    cr_wr_reg(cr, REG_CARD_POWER_MARK, 0x01, 0x01);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_CARD_SUPPLY, 0x0E, emmc_1v8(cr, sd) ? 0x0A : 0x0E);
    if (kc32_is_kc53(cr)) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_CARD_PWR, 0x01, 0x01);
    } else {
        cr_wr_reg(cr, KC32_REG_CARD_PWR, 0x03, 0x01);
        tav_stall_us(2000);
        cr_wr_reg(cr, KC32_REG_CARD_PWR, 0x03, 0x03);
    }
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC32_REG_CARD_PWR, 0x08, 0x08);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    tav_stall_us(cr->option.pmosPwrOnInterval);
    return 0;
}

int kc32_poweroff_card(cr* cr)
{
    cr_wr_reg(cr, KC32_REG_CARD_PWR, 0x0F, 0x00);
    cr_wr_reg(cr, REG_CARD_POWER_MARK, 0x01, 0x00);
    return 0;
}

int kc32_sd_init_power(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    cr_wr_reg(cr, KC32_REG_CARD_PWR, 0x08, 0x00);
    UCHAR test = 0;
    const bool express_test = kc32_is_kc53(cr) && cr_rd_reg(cr, KC53_REG_TEST_MODE, &test) == 0 && (test & 0x01);
    if (sd_power_off_card3v3(cr) != 0)
        return KC31_FAIL(cr);
    if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    if (set_signal_voltage(cr, emmc_1v8(cr, sd)) != 0)
        return CR_FAIL_STEP;
    if (express_test)
        TAV_TRACE(TAV_DBG_CHIP, "SD Express Test Mode:Pull Ctrl Disable\n");
    else if (cr->asic_code && kc31_sd_pull_ctl_enable(cr) != 0)
        return KC31_FAIL(cr);
    else if (!cr->asic_code)
        cr_wr_reg(cr, 0xFC1D, 0x08, 0x08);
    if (cr_poweron_card(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    tav_delay_ms(260);
    if (o.ocp_en && cr_check_ocp(cr) != 0)
        return KC31_FAIL(cr);
    if (express_test && sd != nullptr) {
        kc53_hand_over(cr, sd);
        return KC53_SD_EXPRESS;
    }
    cr_wr_reg(cr, REG_CARD_OE, 0x04, 0x04);
    return 0;
}

int kc32_sd_change_bank_voltage(cr* cr, int type)
{
    if (type < 0 || type > 2)
        return KC31_FAIL(cr);
    const bool v3_3 = type == 0;
    if (cr->asic_code) {
        USHORT bank = 0;
        if (cr_rd_phy16(cr, PHY_BANK, &bank) != 0 ||
            cr_wr_phy16(cr, PHY_BANK, v3_3 ? USHORT(bank | 0x200) : USHORT(bank & ~0x200)) != 0)
            return KC31_FAIL(cr);
        cr_wr_reg(cr, REG_BANK_SWITCHED, 0x20, 0x20);
        UCHAR supply = 0x70;
        if (type == 1)
            supply = kc32_is_kc53(cr) ? 0x20 : UCHAR(cr->option.dv3318_1v8_val << 4);
        else if (type == 2)
            supply = 0x40;
        cr_wr_reg(cr, KC32_REG_PAD_SUPPLY, 0x70, supply);
    }
    cr_wr_reg(cr, REG_SD_PAD_1V8, 0x80, v3_3 ? 0x00 : 0x80);
    return 0;
}

void kc32_sd_clear_error(cr* cr)
{
    cr_wr_reg(cr, KC32_REG_SD_ENGINE, 0x44, 0x44);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    cr_wr_reg(cr, KC32_REG_ENGINE_RESET, 0xC0, 0xC0);
    if (cr->adma3_active == 1) {
        cr_host_write(cr, HOST_CMD_CTRL, cr_host_read(cr, HOST_CMD_CTRL) | HOST_ENGINE_STOP);
        KeMemoryBarrier();
        cr_host_write(cr, HOST_DATA_CTRL, cr_host_read(cr, HOST_DATA_CTRL) | HOST_ENGINE_STOP);
        KeMemoryBarrier();
    }
}

// The type is taken before the card's identification is cleared: a card that ran a UHS-I
// mode leaves the pads at their 1.8 V drive and a fast clock, which go back to the 3.3 V
// values and the identification clock.
int kc32_release_sd_card(cr* cr, card* card)
{
    const option& o = cr->option;
    const bool kc53 = kc32_is_kc53(cr);
    if (kc32_force_power_on(cr, 1) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "SSC power on fail\n");
        return KC31_FAIL(cr);
    }
    tav_stall_us(200);
    sd_card* sd = sd_block(card);
    // Whatever turned the card's cache on (an eMMC cache needs no command queueing); an SD
    // card whose cache was flushed is told that its power goes.
    kc31_flush_before_release(cr, card);
    TAV_TRACE(TAV_DBG_CHIP, "%s_release_sd_card\n", kc53 ? "kc53" : "kc32");
    const ULONG type = sd->sd_type;
    kc31_forget_sd_card(cr, card);
    kc32_engine_stop(cr);
    cr_wr_reg(cr, KC32_REG_ENGINE_RESET, 0xC0, 0xC0);
    cr_wr_reg(cr, KC32_REG_SD_ENGINE, 0x44, 0x44);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    if (sd_in_mode(type, SD_TYPE_DDR200)) {
        cr_wr_reg(cr, 0xFF6F, 0x70, 0x40);
        cr_wr_reg(cr, 0xFF6E, 0x0E, 0x08);
        if (!kc53) {
            cr_wr_reg(cr, REG_SD_PAD_1V8, 0xFF, 0x00);
            cr_wr_reg(cr, 0xFDBC, 0xFF, 0x00);
        }
    }
    if (sd_power_off_card3v3(cr) != 0 || sd_change_bank_voltage(cr, 0) != 0)
        return KC31_FAIL(cr);
    if (sd_is_uhs1(type)) {
        if (kc31_select_drive(cr, 0) != 0)
            return KC31_FAIL(cr);
        sd->sd_clock = SD_CLOCK_AFTER_RELEASE;
        if (cr->asic_code)
            kc32_switch_ssc_clock(cr, card, int(SD_CLOCK_AFTER_RELEASE));
        else
            cr_switch_normal_clock(cr, card, int(SD_CLOCK_AFTER_RELEASE));
    }
    if (kc53) {
        cr_wr_reg(cr, KC53_REG_FW_STATUS, 0x80, 0x00);
        TAV_TRACE(TAV_DBG_CHIP, "Clear express_link_fail flag.\n");
    }
    if (o.ocp_en)
        cr_disable_ocp(cr);
    if ((cr->asic_code || kc53) && kc32_force_power_down(cr, 1) != 0)
        return KC31_FAIL(cr);
    return 0;
}

// kc53's preparation traces the identification clock set-up. Its IC versions from 3 on
// would identify at 58 MHz behind SD_CFG1's divider of 256. The card clock path is the
// same on every IC version: the legacy timing halves the card clock (the clock table's
// 47 MHz is what keeps a 25 MHz card at 23.5), so once identification drops the divider,
// 58 MHz runs a default-speed card at 29 MHz, above the 25 MHz it is specified for, and
// the SCR read that follows fails. Every version identifies as the earlier ones do:
// 29 MHz behind the divider of 128, the same 113 kHz at identification.
int kc53_sd_prepare_reset(cr* cr, card* card) { return sd_prepare_reset_as(cr, card, sd_reset_form{29, 0x80, true, false}); }
