// kc51 UHS-II link operations: the speed range (A to D) with the link retrained in it
// through a dormant cycle, the dormant and hibernate cycle with kc51's card supply, N_FCU,
// the link gap, the DEVICE_INIT bracket and the power-limit switch of function group 4.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_uhs2.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"

namespace {

constexpr ULONG SD40_CTL_RANGE_C = 1u << 4;
constexpr ULONG SD40_CTL_RANGE_D = 1u << 5;
constexpr ULONG DEV_FLAG_WRITE_SPEED_UP = 1u << 30;
constexpr UCHAR PHY_CAPS_RANGE_CD = 0x10; // PHY major revision 2 (bit 4): ranges C and D
constexpr UCHAR LANES_2L_HD = 0x01;
constexpr UCHAR DUPLEX_2L_HD = 0x40;
constexpr UCHAR HOST_GAP_SPEED_UP = 3;
constexpr ULONG RANGE_SETTLE_MS = 10;
constexpr ULONG POWER_ON_SETTLE_US = 1000;

// The card's UHS-II supply: CARD_PWR_CTL bit 0 (set: off) on IC version 0, the supply
// control's bit 3 (set: on) on later versions.
void cut_card_supply(cr* cr)
{
    if (kc51_ic0(cr))
        sd_wr_reg_field(cr, REG_CARD_PWR_CTL, KC51_CARD_PWR_SD_OFF, KC51_CARD_PWR_SD_OFF);
    else
        sd_wr_reg_field(cr, KC51_REG_DVCC_CTRL, KC51_SUPPLY_ON, 0x00);
}

void restore_card_supply(cr* cr)
{
    UCHAR v = 0;
    bool restored = false;
    if (kc51_ic0(cr)) {
        cr_rd_reg(cr, REG_CARD_PWR_CTL, &v);
        TAV_TRACE(TAV_DBG_SD, "CARD_PWR_CTL: 0x%X\n", v);
        if (v & KC51_CARD_PWR_SD_OFF) {
            TAV_TRACE(TAV_DBG_SD, "SD40 Power on\n");
            sd_wr_reg_field(cr, REG_CARD_PWR_CTL, KC51_CARD_PWR_SD_OFF, 0x00);
            restored = true;
        }
    } else {
        cr_rd_reg(cr, KC51_REG_DVCC_CTRL, &v);
        TAV_TRACE(TAV_DBG_SD, "KC51_DVCC_CTRL: 0x%X\n", v);
        if (!(v & KC51_SUPPLY_ON)) {
            TAV_TRACE(TAV_DBG_SD, "SD40 Power on\n");
            sd_wr_reg_field(cr, KC51_REG_DVCC_CTRL, KC51_SUPPLY_ON, KC51_SUPPLY_ON);
            restored = true;
        }
    }
    if (restored)
        tav_stall_us(POWER_ON_SETTLE_US);
}

int enter_dormant(cr* cr, card* card, UCHAR payload)
{
    return kc41_enter_dormant(cr, card, payload, cut_card_supply);
}

int leave_dormant(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_SD, "Power on SD40\n");
    restore_card_supply(cr);
    return kc41_wake_link(cr, card, kc51_sd40_phy_Auto_K);
}

const char* range_name(UCHAR range)
{
    switch (range) {
    case KC51_RANGE_B: return "B";
    case KC51_RANGE_C: return "C";
    case KC51_RANGE_D: return "D";
    default: return "A";
    }
}

} // namespace

kc51_range_choice kc51_sd40_choose_range(const kc51_range_inputs& in)
{
    kc51_range_choice c{KC51_RANGE_A, 0, true};
    if (!(in.fallback_flags & SD_FB_UHS2_NO_RANGE_CD)) {
        const bool cd = (in.host_phy_caps & PHY_CAPS_RANGE_CD) && (in.dev_phy_caps & PHY_CAPS_RANGE_CD);
        if (cd && (in.sd40_ctl & SD40_CTL_RANGE_D))
            return {KC51_RANGE_D, 0, false};
        if (cd && (in.sd40_ctl & SD40_CTL_RANGE_C))
            return {KC51_RANGE_C, 0, false};
    }
    if ((in.fallback_flags & SD_FB_UHS2_RANGE_A) || !(in.sd40_ctl & SD40_CTL_RANGE_B))
        return c;
    if (in.fallback_flags & SD_FB_UHS2_FD)
        return {KC51_RANGE_A, 0, false};
    c.range = KC51_RANGE_B;
    if ((in.sd40_ctl & SD40_CTL_2L_HD) && (in.host_lanes & LANES_2L_HD) && (in.dev_lanes & LANES_2L_HD)) {
        c.duplex = DUPLEX_2L_HD;
        c.keeps_duplex = false;
    }
    return c;
}

// The card is told the range first; the link then sleeps while the PHY takes the range's
// patch and clock limits, and trains in the new range as it wakes.
int kc51_sd40_configure_speed_range(card* card)
{
    cr* cr = sd_cr(card);
    sd_card* sd = sd_block(card);
    const kc51_range_inputs in{cr->option.sd40_ctl,  card->fallback_flags, sd->sd40.host_phy_rev,
                               sd->sd40.dev_phy_rev, sd->sd40.host_lanes,  sd->sd40.dev_lanes};
    const kc51_range_choice c = kc51_sd40_choose_range(in);
    if (!c.keeps_duplex)
        sd->sd40_duplex = c.duplex;
    // A range the card refuses leaves the link where it was: the card keeps working there,
    // so the set-up goes on.
    if (sd40_set_speed_range(card, c.range) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "the card refused speed range %s, the link stays in range %s\n", range_name(c.range),
                  range_name(sd->sd40.speed_range));
        return 0;
    }
    enter_dormant(cr, card, 0);
    kc51_sd40_range_phypatch(cr, c.range);
    kc51_sd40_change_rclk(cr);
    tav_delay_ms(RANGE_SETTLE_MS);
    const int woke = leave_dormant(cr, card);
    if (woke != 0)
        return woke;
    TAV_TRACE(TAV_DBG_SD, "SD40 switch to Range%s:%x success!\n", range_name(c.range), c.range);
    sd->sd40.speed_range = c.range;
    return 0;
}

int kc51_process_sd40_dormant_state(card* card, int request, UCHAR payload)
{
    return kc41_dormant_request(card, request, payload, {enter_dormant, leave_dormant});
}

int kc51_sd40_take_dev_init_process(card* card) { return kc41_dev_init_bracketed(card, true); }

int kc51_sd40_set_n_fcu(card* card, USHORT n_fcu)
{
    return sd40_write_n_fcu(card, n_fcu, [](cr*, USHORT n, UCHAR read, UCHAR* byte1, UCHAR* host_bits) {
        *byte1 = n == 256 ? 0 : read;
        *host_bits = *byte1 & 0x03;
    });
}

// The card keeps its own data gap; the host's is 3 while the write speed-up applies.
int kc51_set_sd40_configure_link(card* card)
{
    cr* cr = sd_cr(card);
    const UCHAR dev_gap = sd_block(card)->sd40.dev_data_gap;
    const UCHAR host_gap = (cr->option.dev_flags & DEV_FLAG_WRITE_SPEED_UP) ? HOST_GAP_SPEED_UP : dev_gap;
    TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting\n");
    const UCHAR payload[4] = {0, 0, 0, dev_gap};
    if (sd40_write_cfg_reg(card, SD40_CFG_LINK_SET_HI, payload, 4) != 0) {
        TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting Fail\n");
        return KC31_FAIL(cr);
    }
    TAV_TRACE(TAV_DBG_SD, "Config Link/Tran setting SUCCESS\n");
    cr_wr_sd40_cfg(cr, SD40_HOST_GAP_SET, &host_gap, 1);
    TAV_TRACE(TAV_DBG_SD, "Host  gap configed to %#x\n", host_gap);
    TAV_TRACE(TAV_DBG_SD, "Dev gap configed to %#x\n", dev_gap);
    return 0;
}

int kc51_sd_switch_function_uhsii(cr* cr, card* card, UCHAR width)
{
    static constexpr UCHAR power_limits[] = {4, 1}; // 1.80 W before 1.44 W
    return sd_switch_power_limit_uhsii(cr, card, width, power_limits, 2);
}
