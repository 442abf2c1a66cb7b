// kc41 family SD slot hooks: the slot's power-up before identification, the signalling
// bank voltage (PHY field on kc41/kc41a, regulator on kc42/kc42a), the OCP threshold after
// a speed switch, the pull controls and the release of a card.
#include "core/cards/sd_modes.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_chip.h"
#include "sd_slot_power.h"
#include "thermal_sdr50.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr USHORT REG_SD_PULL_0 = 0xFD60;
constexpr USHORT REG_SD_PULL_3 = 0xFD63;
constexpr UCHAR PHY_BANK = 0x08;          // bits 6-9 pad bank field
constexpr USHORT PHY_BANK_FIELD = 0x03C0;

bool uhs2_road(card* sd) { return sd != nullptr && (sd->fallback_flags & SD_FB_UHS2_ROAD); }

int power_off_slot(cr* cr)
{
    if (!cr_slot_power_held(cr, CARD_CLASS_SD))
        cr_wr_reg(cr, REG_CARD_PWR_CTL2, 0x06, 0x00);
    if (sd_power_off_card3v3(cr) != 0)
        return KC31_FAIL(cr);
    return 0;
}

} // namespace

// The core's preparation, with the sequential pre-read cleared before the card is selected.
int kc41_sd_prepare_reset(cr* cr, card* card) { return sd_prepare_reset_as(cr, card, sd_reset_form{29, 0x80, false, true}); }

int kc41_sd_change_bank_voltage(cr* cr, int type)
{
    if (type < 0 || type > 2)
        return KC31_FAIL(cr);
    if (!cr->asic_code) {
        cr_wr_reg(cr, KC41_REG_SD_PAD_1V8, 0x80, type == 0 ? 0x00 : 0x80);
        return 0;
    }
    if (type == 0)
        return cr_update_phy16(cr, PHY_BANK, 0xFFFF, PHY_BANK_FIELD) == 0 ? 0 : KC31_FAIL(cr);
    const bool kc41a = kc41_is(cr, kc41_chip::kc41a);
    if (!kc41a && cr_update_phy16(cr, 0x11, USHORT(~0x000C), 0) != 0)
        return KC31_FAIL(cr);
    USHORT field;
    if (kc41a)
        field = type == 1 ? 0x100 : 0x140;
    else if (cr->ic_version == 0)
        field = type == 1 ? 0x040 : 0x080;
    else
        field = type == 1 ? 0x080 : 0x100;
    return cr_update_phy16(cr, PHY_BANK, USHORT(~PHY_BANK_FIELD), field) == 0 ? 0 : KC31_FAIL(cr);
}

int kc42_sd_change_bank_voltage(cr* cr, int type)
{
    if (type < 0 || type > 2)
        return KC31_FAIL(cr);
    if (cr->asic_code) {
        const bool kc42a = kc41_is(cr, kc41_chip::kc42a);
        const UCHAR code = type == 0 ? 7 : UCHAR((type == 1 ? 2 : 3) + (kc42a ? 1 : 0));
        cr_wr_reg(cr, kc42a ? 0xFF71 : 0xFF78, 0x07, code);
    }
    cr_wr_reg(cr, KC41_REG_SD_PAD_1V8, 0x80, type == 0 ? 0x00 : 0x80);
    return 0;
}

int kc41_sd_apply_switch_setting(cr* cr)
{
    cr_wr_reg(cr, KC41_REG_OCP_THD, 0x07, UCHAR(cr->option.sd_800mA_ocp_thd | 0x30));
    return 0;
}

int kc41_sd_init_power(cr* cr)
{
    if (power_off_slot(cr) != 0)
        return CR_FAIL_STEP;
    if (sd_change_bank_voltage(cr, 0) != 0 || kc31_select_drive(cr, 0) != 0)
        return KC31_FAIL(cr);
    if (!cr->option.ft2_fast_mode)
        tav_delay_ms(250);
    if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    return chip_sd_power_slot(cr);
}

int kc42_sd_init_power(cr* cr)
{
    if (power_off_slot(cr) != 0)
        return CR_FAIL_STEP;
    if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    const int v1_8 = sd != nullptr && (sd->fallback_flags & SD_FB_MMC_1V8) && (cr->option.sdCtrl & 0x200) ? 1 : 0;
    if (v1_8)
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 1.8v for mmc4.5\n", cr->chip_name);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 3.3v for mmc4.5\n", cr->chip_name);
    if (sd_change_bank_voltage(cr, v1_8) != 0 || kc31_select_drive(cr, v1_8) != 0)
        return KC31_FAIL(cr);
    if (!cr->option.ft2_fast_mode)
        tav_delay_ms(250);
    return chip_sd_power_slot(cr);
}

int kc41_sd_pull_ctl_enable(cr* cr)
{
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SD_PULL_0, 0xFF, 0x66);
    if (uhs2_road(sd)) {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_1, 0xFF, 0x10);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_2, 0xFF, 0xE5);
    } else {
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_1, 0xFF, 0xAA);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, KC31_REG_SD_PULL_2, 0xFF, 0xE9);
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, REG_SD_PULL_3, 0xFF, 0xAA);
    }
    if (tr_pcie_send_cmd(tr, TR_CARD_SD, BATCH_TIMEOUT_MS) != 0)
        return KC31_FAIL(cr);
    return 0;
}

int kc41_sd_pull_ctl_disable(cr* cr)
{
    cr_wr_reg(cr, REG_SD_PULL_0, 0xFF, 0x66);
    cr_wr_reg(cr, KC31_REG_SD_PULL_1, 0xFF, 0x55);
    cr_wr_reg(cr, KC31_REG_SD_PULL_2, 0xFF, 0xD5);
    cr_wr_reg(cr, REG_SD_PULL_3, 0xFF, 0x55);
    return 0;
}

// Ends the card's open sequential transfer before the card is left: a legacy run by its
// own stop, a pre-read or pre-write by the stop of the pre-transfer. `before_stop`, when
// given, runs just before either stop.
int kc41_sd_cleanup_work_with(cr* cr, card* card, void (*before_stop)(::cr*))
{
    const ULONG seq = sd_block(card)->seq_state;
    if (seq == SD_SEQ_LEGACY) {
        TAV_TRACE(TAV_DBG_SD, "SD: stop transmission for SEQ_RW\n");
        if (before_stop != nullptr)
            before_stop(cr);
        sd_stop_seq_rw_cleanup(cr, card);
    } else if (seq == SD_SEQ_PRE_READ || seq == SD_SEQ_PRE_WRITE) {
        TAV_TRACE(TAV_DBG_SD, "SD: stop transmission for PRE_RW\n");
        if (before_stop != nullptr)
            before_stop(cr);
        sd_stop_seq_rw(card);
    }
    return 0;
}

int kc41_sd_cleanup_work(cr* cr, card* card) { return kc41_sd_cleanup_work_with(cr, card, nullptr); }

int kc41_release_sd_card(cr* cr, card* card)
{
    const option& o = cr->option;
    // Every chip of the family, whatever turned the card's cache on: a release without the
    // flush lost the writes the cache held with the slot's power. An SD card whose cache
    // was flushed is then told of the power-off.
    kc31_flush_before_release(cr, card);
    TAV_TRACE(TAV_DBG_CHIP, "release_sd_card\n");
    sd_card* sd = sd_block(card);
    const ULONG type = sd->sd_type;
    const bool uhs2 = uhs2_road(card);
    kc31_forget_sd_card(cr, card);
    if (uhs2 && cr->sd_ops_prot->uninit_sd40_hw != nullptr)
        cr->sd_ops_prot->uninit_sd40_hw(cr, card);
    if (!o.keep_sdio_state) {
        cr->sdio_flags = 0;
        cr_wr_reg(cr, KC41_REG_SDIO, 0x03, 0x00);
    }
    if (sd_power_off_card3v3(cr) != 0 || sd_change_bank_voltage(cr, 0) != 0)
        return KC31_FAIL(cr);
    if (!(type & SD_TYPE_MMC) && sd_is_uhs1(type) && kc31_select_drive(cr, 0) != 0)
        return KC31_FAIL(cr);
    cr_wr_reg(cr, KC41_REG_OCP_THD, 0x07, UCHAR(o.sd_400mA_ocp_thd | 0x30));
    // The Memory Stick beside it in its own LUN keeps the protection it runs under.
    if (!kc41_is(cr, kc41_chip::kc41) && o.ocp_en && !cr_slot_power_held(cr, CARD_CLASS_SD))
        cr_disable_ocp(cr);
    if (kc41_is_a_variant(cr) && o.sd_d3_cd_en)
        cr_enable_sd_d3_cd(cr);
    return 0;
}
