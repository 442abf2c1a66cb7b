// kc61b SD slot hooks: the pad bank and drive, the OCP threshold after a speed switch,
// the slot's power-up for a card reset, the release of a card, and the pull controls of
// both slots, whose layout depends on the chip's package.
#include "core/cards/sd.h"
#include "core/cards/sd_modes.h"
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
#include "kc61_chip.h"
#include "sd_slot_power.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100;
constexpr ULONG BANK_SETTLE_MS = 250;
constexpr UCHAR PACKAGE_MODE_0 = 0x02; // 0xFD51 bit 1
constexpr int NO_PACKAGE_DISABLE = -5, NO_PACKAGE_ENABLE = -1;

// One pull-control write: register, mask, value.
struct pull_write {
    USHORT reg;
    UCHAR mask, value;
};

// The SD pulls of both packages, off (also the Memory Stick's) and on.
constexpr pull_write pulls_off_0[] = {{0xFD61, 0xFF, 0x55}, {0xFD62, 0x6F, 0x65}, {0xFD65, 0x0C, 0x04}};
constexpr pull_write pulls_off_1[] = {{0xFD60, 0xFF, 0x65}, {0xFD61, 0xFF, 0x55}, {0xFD62, 0x0F, 0x05},
                                      {0xFD63, 0x0F, 0x09}, {0xFD64, 0x0F, 0x05}, {0xFD65, 0x0C, 0x04}};
constexpr pull_write sd_pulls_on_0[] = {{0xFD61, 0xFF, 0xAA}, {0xFD62, 0x6F, 0x69}, {0xFD65, 0x0C, 0x08}};
constexpr pull_write sd_pulls_on_1[] = {{0xFD60, 0xFF, 0xAA}, {0xFD61, 0xFF, 0xAA}, {0xFD62, 0x0F, 0x09},
                                        {0xFD63, 0x0F, 0x09}, {0xFD64, 0x0F, 0x09}, {0xFD65, 0x0C, 0x04}};
// The Memory Stick slot's pulls on: package 0 as off, package 1 with 0xFD63 at 5.
constexpr pull_write ms_pulls_on_1[] = {{0xFD60, 0xFF, 0x65}, {0xFD61, 0xFF, 0x55}, {0xFD62, 0x0F, 0x05},
                                        {0xFD63, 0x0F, 0x05}, {0xFD64, 0x0F, 0x05}, {0xFD65, 0x0C, 0x04}};

template <size_t N>
int send_pulls(cr* cr, const pull_write (&list)[N])
{
    transport* tr = cr->tr;
    tr_pcie_init_cmd(tr);
    for (const pull_write& w : list)
        tr_pcie_add_cmd(tr, HOST_CMD_WRITE, w.reg, w.mask, w.value);
    if (tr_pcie_send_cmd(tr, TR_CARD_MS, BATCH_TIMEOUT_MS) != 0)
        return KC61_FAIL(cr);
    return 0;
}

template <size_t N>
void write_pulls(cr* cr, const pull_write (&list)[N])
{
    for (const pull_write& w : list)
        cr_wr_reg(cr, w.reg, w.mask, w.value);
}

} // namespace

int kc61b_package_mode(cr* cr)
{
    UCHAR v = 0;
    if (cr_rd_reg(cr, KC61_REG_PACKAGE, &v) != 0)
        return 2;
    return (v & PACKAGE_MODE_0) ? 0 : 1;
}

int kc61_sd_change_bank_voltage(cr* cr, int type)
{
    UCHAR level;
    switch (type) {
    case 0: level = KC61_BANK_3V3; break;
    case 1: level = cr->asic_code ? UCHAR(kc61_block(cr)->bank_1v8_code << 4) : 0x10; break;
    case 2: level = cr->asic_code ? 0x20 : 0x10; break;
    default: return KC61_FAIL(cr);
    }
    if (sd_wr_reg_field(cr, KC61_REG_CARD_SWITCH, KC61_BANK_MASK, level) != 0)
        return KC61_FAIL(cr);
    return 0;
}

int kc61_sd_set_800ma_ocp_thd(cr* cr)
{
    cr_wr_reg(cr, KC61_REG_OCP_THD, 0x07, cr->option.sd_800mA_ocp_thd);
    return 0;
}

int kc61_sd_select_drive(cr* cr, int flag_1v8)
{
    const option& o = cr->option;
    cr_wr_reg(cr, KC61_REG_SD_DRIVE, 0xFF, flag_1v8 ? o.sd30DriveSel1v8 : o.sd30DriveSel3v3);
    return 0;
}

int kc61_sd_init_power(cr* cr)
{
    if (sd_power_off_card3v3(cr) != 0)
        return KC61_FAIL(cr);
    if (sd_change_bank_voltage(cr, 0) != 0)
        return KC61_FAIL(cr);
    if (!cr->option.ft2_fast_mode)
        tav_delay_ms(BANK_SETTLE_MS);
    if (cr_enable_card_clk(cr, CARD_CLASS_SD) != 0)
        return KC61_FAIL(cr);
    return chip_sd_power_slot(cr);
}

// A card still seated whose cache is on has it flushed before it loses power. The type is
// taken before the card's identification is cleared: a card that ran a UHS-I mode leaves
// the pads at their 1.8 V drive and the high current limit, which go back.
int kc61_release_sd_card(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_CHIP, "%s\n", __func__);
    const bool seated = (cr_host_read(cr, HOST_BIPR) & BIPR_SD_PRESENT) != 0;
    if (seated)
        kc31_flush_card_cache(cr, card);
    sd_card* sd = sd_block(card);
    const ULONG type = sd->sd_type;
    card->fallback_flags = 0;
    card_clear_flag(card, CARD_READY | CARD_OVER_CURRENT | CARD_WP);
    RtlZeroMemory(sd, sizeof(*sd));
    card->capacity = 0;
    const int rc = sd_power_off_card3v3(cr) | sd_change_bank_voltage(cr, 0);
    if (sd_is_uhs1(type)) {
        kc61_sd_select_drive(cr, 0);
        cr_wr_reg(cr, KC61_REG_OCP_THD, 0x07, cr->option.sd_400mA_ocp_thd);
    }
    if (!seated) {
        kc61_card_bits_off(cr, KC61_CARD_SD);
        cr_wr_reg(cr, KC61_REG_CARD_SHARE, KC61_SHARE_MASK, 0x00);
    }
    return rc;
}

int kc61_sd_pull_ctl_enable(cr* cr)
{
    switch (kc61b_package_mode(cr)) {
    case 0: return send_pulls(cr, sd_pulls_on_0);
    case 1: return send_pulls(cr, sd_pulls_on_1);
    default: return NO_PACKAGE_ENABLE;
    }
}

int kc61_ms_pull_ctl_enable(cr* cr)
{
    switch (kc61b_package_mode(cr)) {
    case 0: return send_pulls(cr, pulls_off_0);
    case 1: return send_pulls(cr, ms_pulls_on_1);
    default: return NO_PACKAGE_ENABLE;
    }
}

// Also the Memory Stick slot's: both slots share the pull registers when off.
int kc61_sd_pull_ctl_disable(cr* cr)
{
    switch (kc61b_package_mode(cr)) {
    case 0: write_pulls(cr, pulls_off_0); return 0;
    case 1: write_pulls(cr, pulls_off_1); return 0;
    default: return NO_PACKAGE_DISABLE;
    }
}
