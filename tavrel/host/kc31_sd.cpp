// kc31 and kc31a SD slot hooks: power-up for a card reset, release of a card, and the
// pull controls.
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "thermal_sdr50.h"

namespace {

constexpr ULONG KC31_BATCH_TIMEOUT_MS = 100;
constexpr USHORT KC31_REG_FPGA_PULL = 0xFC1D;
constexpr ULONG SD_TYPE_UHS_MODES = SD_TYPE_SDR50 | SD_TYPE_DDR50 | SD_TYPE_SDR104 | SD_TYPE_DDR200;

int set_signal_voltage(cr* cr, bool v1_8)
{
    if (v1_8)
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 1.8v for mmc4.5\n", cr->chip_name);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 3.3v for mmc4.5\n", cr->chip_name);
    if (sd_change_bank_voltage(cr, v1_8 ? 1 : 0) != 0)
        return KC31_FAIL(cr);
    if (kc31_select_drive(cr, v1_8 ? 1 : 0) != 0)
        return KC31_FAIL(cr);
    return 0;
}

} // namespace

int kc31_select_drive(cr* cr, int flag_1v8)
{
    if (cr->sd_ops_prot != nullptr && cr->sd_ops_prot->select_drive != nullptr)
        return cr->sd_ops_prot->select_drive(cr, flag_1v8);
    return sd_comm_select_drive(cr, flag_1v8);
}

kc31_cache_flush kc31_flush_card_cache(cr* cr, card* card)
{
    if (card == nullptr || cr->option.cq_cache_enable != 1 || !sd_block(card)->cache_on)
        return kc31_cache_flush::none;
    const int result =
        (sd_block(card)->sd_type & SD_TYPE_MMC) ? mmc_flush_cache(cr, card) : sd_flush_cache(cr, card);
    if (result == 0)
        return kc31_cache_flush::done;
    TAV_TRACE(TAV_DBG_ERROR, "the card's cache flush failed (%d)\n", result);
    CR_FAIL(cr);
    return kc31_cache_flush::failed;
}

int kc31_sd_init_power(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    const ULONG fallback = sd != nullptr ? sd->fallback_flags : 0;
    if (!cr_slot_power_held(cr, CARD_CLASS_SD))
        cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x06, 0x00);
    kc31_ocp_patch_begin(cr);
    if (sd_power_off_card3v3(cr) != 0)
        return KC31_FAIL(cr);
    if (!o.ft2_fast_mode)
        tav_delay_ms(250);
    const int clock = cr_enable_card_clk(cr, CARD_CLASS_SD);
    if (set_signal_voltage(cr, (fallback & SD_FB_MMC_1V8) && (o.sdCtrl & 0x200)) != 0)
        return CR_FAIL_STEP;
    if (clock != 0)
        return KC31_FAIL(cr);
    if (cr->asic_code) {
        if (kc31_sd_pull_ctl_enable(cr) != 0)
            return KC31_FAIL(cr);
    } else {
        cr_wr_reg(cr, KC31_REG_FPGA_PULL, 0x28, 0x00);
    }
    kc31_ocp_before_power(cr);
    if (cr_poweron_slot(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    tav_delay_ms(260);
    if (o.ocp_en && cr_check_ocp(cr) != 0)
        return KC31_FAIL(cr);
    kc31_ocp_patch_end(cr);
    cr_wr_reg(cr, REG_CARD_OE, 0x04, 0x04);
    return 0;
}

void kc31_forget_sd_card(cr* cr, card* card)
{
    card->fallback_flags = 0;
    card_clear_flag(card, CARD_READY | CARD_OVER_CURRENT | CARD_WP);
    if (cr->option.thermal_sensor_en)
        thermal_sdr50_release(cr);
    RtlZeroMemory(sd_block(card), sizeof(sd_card));
    card->capacity = 0;
}

// The type is taken before the card's identification is cleared: a card that ran a UHS-I
// mode leaves the pads at their 1.8 V drive, which go back to the 3.3 V values.
// The release flushes whenever the card's cache is on: an eMMC cache is turned on by
// the cache setting alone (kc51 also from IC versions before 3), and limiting the flush
// to command queueing (or kc51's IC version 3) lost acknowledged writes with the power.
void kc31_flush_before_release(cr* cr, card* card)
{
    if (kc31_flush_card_cache(cr, card) == kc31_cache_flush::done && !(sd_block(card)->sd_type & SD_TYPE_MMC))
        sd_card_notify_power_off(cr, card);
}

int kc31_release_sd_card(cr* cr, card* card)
{
    const option& o = cr->option;
    sd_card* sd = sd_block(card);
    kc31_flush_before_release(cr, card);
    TAV_TRACE(TAV_DBG_CHIP, "kc31_release_sd_card\n");
    const ULONG type = sd->sd_type;
    kc31_forget_sd_card(cr, card);

    kc31_ocp_patch_begin(cr);
    if (sd_power_off_card3v3(cr) != 0)
        return KC31_FAIL(cr);
    if (sd_change_bank_voltage(cr, 0) != 0)
        return KC31_FAIL(cr);
    if (!(type & SD_TYPE_MMC) && (type & SD_TYPE_UHS_MODES) && kc31_select_drive(cr, 0) != 0)
        return KC31_FAIL(cr);
    cr_wr_reg(cr, KC31_REG_OCP_THD, 0x07, o.sd_400mA_ocp_thd);
    if (kc31_is_kc31a(cr) && o.ocp_en)
        cr_disable_ocp(cr);
    return 0;
}

int kc31_sd_pull_ctl_enable(cr* cr)
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_1, 0xFF, 0xAA);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_2, 0xFF, 0xE9);
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, KC31_BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    return 0;
}

int kc31_sd_pull_ctl_disable(cr* cr)
{
    cr_wr_reg(cr, KC31_REG_SD_PULL_1, 0xFF, 0x55);
    cr_wr_reg(cr, KC31_REG_SD_PULL_2, 0xFF, 0xD5);
    return 0;
}
