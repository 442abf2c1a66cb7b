// kc51 SD slot hooks: the slot's power-up before identification, the signalling bank
// voltage, the pull controls, the engines' error clear, the reset preparation, the cleanup
// of an open transfer and the release of a card.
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
#include "kc32_chip.h"
#include "kc41_chip.h"
#include "kc51_chip.h"
#include "sd_slot_power.h"
#include "thermal_sdr50.h"

namespace {

constexpr USHORT REG_SD40_CTRL = 0xEC2C;   // bit 7 resets the UHS-II engine
constexpr USHORT REG_SD40_RST_CTL = 0xEC5A; // bit 1 set together with that reset
constexpr UCHAR BANK_SUPPLY[3] = {0x70, 0x30, 0x60}; // 0xFF70 bits 6:4 per bank voltage

bool uhs2_road(const card* sd) { return sd != nullptr && (sd->fallback_flags & SD_FB_UHS2_ROAD); }

} // namespace

int kc51_sd_change_bank_voltage(cr* cr, int type)
{
    if (type < 0 || type > 2)
        return KC31_FAIL(cr);
    if (cr->asic_code) {
        cr_wr_reg(cr, KC51_REG_REGULATOR, 0x04, 0x04);
        cr_wr_reg(cr, KC51_REG_BANK, 0x70, BANK_SUPPLY[type]);
    }
    cr_wr_reg(cr, KC51_REG_SD_PAD_1V8, 0x80, type == 0 ? 0x00 : 0x80);
    return 0;
}

int kc51_sd_init_power(cr* cr)
{
    const option& o = cr->option;
    card* sd = cm_get_card(cr->cm, CARD_CLASS_SD);
    const ULONG f = sd != nullptr ? sd->fallback_flags : 0;
    cr_wr_reg(cr, KC51_REG_SD_STOP, 0x02, 0x02);
    cr_wr_reg(cr, KC51_REG_REGULATOR, KC51_SUPPLY_ON, 0x00);
    if (sd_power_off_card3v3(cr) != 0 || cr_enable_card_clk(cr, CARD_CLASS_SD) != 0)
        return KC31_FAIL(cr);
    if (cr->asic_code)
        cr_wr_reg(cr, REG_CARD_PWR_CTL, 0x80, f != 0 ? 0x80 : 0x00);
    const int v1_8 = (f & SD_FB_MMC_1V8) && (o.sdCtrl & 0x200) ? 1 : 0;
    if (v1_8)
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 1.8v for mmc4.5\n", cr->chip_name);
    else
        TAV_TRACE(TAV_DBG_CHIP, "%s change to 3.3v for sd/mmc\n", cr->chip_name);
    if (sd_change_bank_voltage(cr, v1_8) != 0 || kc31_select_drive(cr, v1_8) != 0)
        return KC31_FAIL(cr);
    if (cr->asic_code) {
        if (sd_pull_ctl_enable(cr) != 0)
            return KC31_FAIL(cr);
    } else if (f != 0) {
        TAV_TRACE(TAV_DBG_CHIP, "FPGA SD40 not pull\n");
    } else {
        cr_wr_reg(cr, 0xFC1D, 0x28, 0x08);
    }
    return chip_sd_slot_on(cr);
}

void kc51_sd_clear_error(cr* cr)
{
    cr_wr_reg(cr, REG_SD40_RST_CTL, 0x02, 0x02);
    cr_wr_reg(cr, REG_SD40_CTRL, 0x80, 0x80);
    cr_wr_reg(cr, KC51_REG_SD_ENGINE, 0x44, 0x44);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    cr_wr_reg(cr, KC51_REG_ENGINE_RESET, 0xC0, 0xC0);
    if (cr->adma3_active == 1) {
        cr_kc51_stop_adma3_engines(cr);
        KeMemoryBarrier();
    }
}

// The core's preparation, then kc51's two additions: the clock and SD configuration traced,
// and the sequential pre-read bit cleared (a register the card selection does not touch).
int kc51_sd_prepare_reset(cr* cr, card* card)
{
    const int prepared = sd_comm_prepare_reset(cr, card);
    UCHAR clk_div = 0, cfg1 = 0;
    cr_rd_reg(cr, KC31_REG_CLK_DIV, &clk_div);
    cr_rd_reg(cr, KC51_REG_SD_CFG1, &cfg1);
    TAV_TRACE(TAV_DBG_SD, "REG_CLK_DIV:%#x\n", clk_div);
    TAV_TRACE(TAV_DBG_SD, "REG_SD_CFG1:%#x\n", cfg1);
    cr_wr_reg(cr, KC51_REG_SEQ_PREREAD, 0x01, 0x00);
    return prepared;
}

// kc41's cleanup with the SD engine's stop bit raised before either stop.
int kc51_sd_cleanup_work(cr* cr, card* card)
{
    return kc41_sd_cleanup_work_with(cr, card, [](::cr* c) { cr_wr_reg(c, KC51_REG_SD_STOP, 0x02, 0x02); });
}

// A card with its cache on is flushed and, an SD card whose flush succeeded, told of the
// power-off before its slot goes dark.
int kc51_release_sd_card(cr* cr, card* card)
{
    const option& o = cr->option;
    sd_card* sd = sd_block(card);
    kc31_flush_before_release(cr, card);
    TAV_TRACE(TAV_DBG_CHIP, "release_sd_card\n");
    const ULONG type = sd->sd_type;
    const bool uhs2 = uhs2_road(card);
    kc31_forget_sd_card(cr, card);
    kc32_engine_stop(cr);
    cr_wr_reg(cr, KC51_REG_SD_ENGINE, 0x44, 0x44);
    cr_wr_reg(cr, KC51_REG_SD_STOP, 0x02, 0x02);
    if (cr->adma3_active)
        cr_wr_reg(cr, KC51_REG_ENGINE_RESET, 0xC0, 0xC0);
    else
        cr_wr_reg(cr, KC51_REG_ENGINE_RESET, 0x80, 0x80);
    cr_wr_reg(cr, REG_RBCTL, 0x80, 0x80);
    if (uhs2 && cr->sd_ops_prot->uninit_sd40_hw != nullptr)
        cr->sd_ops_prot->uninit_sd40_hw(cr, card);
    if (sd_power_off_card3v3(cr) != 0 || sd_change_bank_voltage(cr, 0) != 0)
        return KC31_FAIL(cr);
    if (!sd_is_mmc(type) && sd_is_uhs1(type) && kc31_select_drive(cr, 0) != 0)
        return KC31_FAIL(cr);
    cr_wr_reg(cr, KC51_REG_DVCC_CTRL, 0x70, o.sd_400mA_ocp_thd);
    cr_wr_reg(cr, KC51_REG_VCC2_CTRL, 0x70, 0x20);
    if (o.ocp_en)
        cr_disable_ocp(cr);
    if (o.sd_d3_cd_en)
        cr_enable_sd_d3_cd(cr);
    return 0;
}
