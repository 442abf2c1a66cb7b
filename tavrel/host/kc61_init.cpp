// kc61b option defaults and the chip-context initialisation that runs at every start and
// after every power-up: identity, checks of the card priorities, straps, the register
// set-up and the load handshake with the network driver.
#include "core/cr.h"
#include "core/cr_events.h"
#include "core/cr_led.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "core/transport.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "card_priorities.h"
#include "chip_hw_setup.h"
#include "chip_modules.h"
#include "kc31_chip.h"
#include "kc61_chip.h"

namespace {

constexpr ULONG HOST_MISC_FPGA = 0x10;       // host register 0x1C bit 4
constexpr USHORT CFG_DEVCTL2 = 0x98;         // Device Control 2 of the capability at 0x70
constexpr ULONG DEVCTL2_LTR = 1u << 10;
constexpr USHORT CFG_L1SS_CTL1 = 0x180;
constexpr USHORT CFG_CLOCK_PM = 0x81;        // Link Control's upper byte
constexpr USHORT CFG_ACK_TLP = 0x70C;

// L1 PM substates control bits and the dev_flags bits they set.
struct l1ss_row {
    ULONG control, flag;
};
constexpr l1ss_row l1ss_rows[] = {
    {1u << 3, DEV_FLAG_ASPM_L1_1_EN},
    {1u << 2, DEV_FLAG_ASPM_L1_2_EN},
    {1u << 1, DEV_FLAG_PM_L1_1_EN},
    {1u << 0, DEV_FLAG_PM_L1_2_EN},
};

void read_link_power_enables(cr* cr)
{
    option& o = cr->option;
    ULONG devctl2 = 0;
    if (cr_rd_cfg32(cr, CFG_DEVCTL2, &devctl2) == 0)
        o.ltr_enabled = (devctl2 & DEVCTL2_LTR) ? 1 : 0;
    ULONG l1ss = 0;
    if (cr_rd_cfg32(cr, CFG_L1SS_CTL1, &l1ss) == 0)
        for (const l1ss_row& r : l1ss_rows)
            o.dev_flags = (l1ss & r.control) ? (o.dev_flags | r.flag) : (o.dev_flags & ~r.flag);
}

// The ASPM start state: the bridge's value kept and its ASPM off, the reader's own
// Link Control ASPM off.
void kc61_init_aspm(cr* cr)
{
    chip_host_aspm_start(cr);
    kc31_link_control(cr, 0x03, 0);
}

void kc61_init_hw(cr* cr)
{
    const option& o = cr->option;
    cr_host_write(cr, HOST_CMD_ADDR, tr_pcie(cr->tr)->cmd_buf_pa);
    KeMemoryBarrier();
    cr_wr_reg(cr, KC61_REG_CHIP_PWR, 0x08, 0x08);
    if (o.dev_flags & KC61_FLAG_HANDSHAKE_EN)
        kc61_save_host_aspm_val(cr);
    kc61_init_aspm(cr);
    cr_wr_reg(cr, KC61_REG_CHIP_PWR, KC61_PWR_CARD, 0x00);
    tav_stall_us(200);
    cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x06, 0x00);
    cr_wr_reg(cr, KC61_REG_CLK_DIV, 0x07, 0x07);
    cr_wr_reg(cr, KC61_REG_HOST_SLEEP, 0x03, 0x00);
    cr_wr_reg(cr, REG_CARD_CLK_EN, 0x1E, 0x00);
    cr_init_ocp(cr);
    if (o.dev_flags & KC61_FLAG_TURN_ON_LED_AT_START)
        cr_turn_on_led(cr);
    else
        cr_turn_off_led(cr);
    chip_pad_drive(cr);
    cr_wr_reg(cr, 0xFC11, 0xFF, 0x50);
    cr_wr_reg(cr, 0xFC12, 0xFF, 0x12);
    cr_wr_reg(cr, KC61_REG_CARD_SHARE, 0x46, 0x00);
    cr_wr_reg(cr, 0xFE5B, 0x16, 0x10);
    cr_wr_reg(cr, REG_DMA_CTL, 0x20, 0x20);
    cr_wr_reg(cr, 0xFE5C, 0xFF, 0x80);
    cr_wr_reg(cr, 0xFC14, 0x01, 0x00);
    if (o.bipr_write_back)
        cr_wr_reg(cr, 0xFE72, 0x02, 0x00);
    cr_wr_reg(cr, KC31_REG_CLKREQ, 0x80, o.force_clkreq_0 ? 0x80 : 0x00);
    if (o.dev_aspm_mode != 0) {
        cr_wr_reg(cr, KC61_REG_ASPM_CTL, 0x08, 0x00);
        cr->aspm_state = 1;
        if (cr_host_aspm_configured(cr))
            kc31_host_aspm_set(cr);
    }
    cr_wr_cfg8(cr, CFG_CLOCK_PM, 0x01);
    cr_wr_cfg32(cr, CFG_ACK_TLP, 0xFF000000, 0x5B000000);
    if (kc61b_package_mode(cr) == 0)
        cr_wr_reg(cr, 0xFD62, 0xFF, 0xF5);
    cr_wr_reg(cr, KC61_REG_CARD_SHARE, 0x46, 0x00);
    cr_host_write(cr, HOST_BIER, cr->int_enable);
    KeMemoryBarrier();
    cr_check_card_in_init(cr);
    cr->option.aux_pwr_exist = 1;
}

} // namespace

kc61_extra* kc61_block(cr* cr) { return static_cast<kc61_extra*>(cr->extra); }

void kc61_mark_halt(cr* cr) { kc61_block(cr)->halt = 1; }

void kc61_init_options(cr* cr)
{
    cr_init_generic_options(cr);
    option& o = cr->option;
    o.dev_flags |= KC61_FLAG_HANDSHAKE_EN | DEV_FLAG_LTR_L1SS_PWR_GATE_EN | DEV_FLAG_FORCE_HOST_ASPM_EN |
                   KC61_FLAG_RESET_CARD_AFTER_RESUME_EN;
    o.phy_optimize = 1;
    o.obff_en = 0;
    o.aux_clk_freq = 0;
    o.clkreq_bypass_short = 0;
    o.sdr_tx_tuning_en = 1;
    o.card_drive_sel = 1;
    o.ssc_depth_sd_hs = 1;
    o.ltr_l1off_snooze_sspwrgate = 0xBC;
    o.ltr_l1off_sspwrgate = 0xBF;
    o.ltr_l1off_latency = 0x9003;
    o.sd30_clk_drive_sel_1v8 = o.sd30_cmd_drive_sel_1v8 = o.sd30_dat_drive_sel_1v8 = 0xB3;
    o.sd30_clk_drive_sel_3v3 = o.sd30_cmd_drive_sel_3v3 = o.sd30_dat_drive_sel_3v3 = 0x96;
    cr->ocp_glitch = 3;
    // Offered as the registry's PHY defaults; kc61b's own code writes no PHY register.
    cr->phy.r00 = 0xBA43;
    cr->phy.r01 = 0x713F;
    cr->phy.r03 = 0xC152;
    kc61_block(cr)->bank_1v8_code = 1;
}

int kc61_init(cr* cr)
{
    if (kc61_init_cr(cr) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "kc61_init_cr() Failed\n");
        return -5;
    }
    return 0;
}

// The set-up's register writes are not checked one by one (a chip that does not answer
// fails its first card command); the result is 0.
int kc61_init_cr(cr* cr)
{
    option& o = cr->option;
    TAV_TRACE(TAV_DBG_INFO, "VID: 0x%04x, PID: 0x%04x, SSVID: 0x%04x,SSDID: 0x%04x\n", cr->vendor_id, cr->device_id,
              cr->sub_vendor_id, cr->sub_id);
    cr->asic_code = (cr_host_read(cr, KC61_HOST_MISC) & HOST_MISC_FPGA) ? 0 : 1;
    UCHAR ver = 0;
    cr_rd_reg(cr, KC61_REG_IC_VERSION, &ver);
    TAV_TRACE(TAV_DBG_CHIP, "0xFE90: 0x%x\n", ver);
    cr->ic_version = UCHAR(ver & 0x0F);
    cr->dev_pcie_cap = cr_find_pcie_capability(cr);
    cr_set_stat(cr, TAVX_STAT_INIT);
    o.auto_delink_allowed = 1;
    // Taken here rather than with the option defaults, so the parameters' OCP and DMA
    // settings count.
    cr->int_enable = kc31_int_enable(o);
    chip_check_card_priorities(o);
    read_link_power_enables(cr);
    kc61_init_from_hw(cr);
    if (o.ss_en == 2)
        o.ss_en = 0;
    cr_print_option(cr);
    kc61_init_hw(cr);
    const int handshake = kc61_do_driver_load_handshake(cr);
    if (handshake != 0)
        TAV_TRACE(TAV_DBG_ERROR, "load handshake with the network driver not done (%d)\n", handshake);
    return 0;
}
