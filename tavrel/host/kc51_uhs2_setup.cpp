// kc51 UHS-II set-up: the block and PHY brought up before the first packet (range A
// patch, hardware patch, reference-clock limits, the SD40_STATUS3 link check with the
// calibration read-out), the PHY test mode, the final set-up once the link runs, and the
// block reset when the card goes.
#include "core/cards/sd.h"
#include "core/cards/sd40.h"
#include "core/cards/sd_protocol.h"
#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_pm.h"
#include "core/cr_regs.h"
#include "core/tr_pcie.h"
#include "frame/kernel_helpers.h"
#include "frame/pci_config.h"
#include "frame/trace.h"
#include "kc31_chip.h"
#include "kc41_uhs2.h"
#include "kc51_chip.h"
#include "kc51_uhs2.h"

namespace {

constexpr ULONG BATCH_TIMEOUT_MS = 100, CLOCK_READY_TIMEOUT_MS = 10;
constexpr USHORT REG_CLK_CTL = 0xFC02, REG_CLK_DIV = 0xFC03, REG_EXTRA_CLK = 0xFC14, REG_CARD_PULL_CTL2 = 0xFD61,
                 REG_SD40_TIMING = 0xEC37, REG_SD40_TIMING2 = 0xEC45, REG_WRITE_SPEED_UP = 0xEC53,
                 REG_HOST_CFG_LSS = 0xE00C, REG_HOST_CFG_DONE = 0xE027;
constexpr ULONG SD40_CTL_MISC_BIT2 = 1u << 22;
constexpr ULONG SD40_CTL_EXTRA_CLOCK = 1u << 30;
constexpr ULONG DEV_FLAG_MAX_READ_REQ = 1u << 28;
constexpr ULONG DEV_FLAG_WRITE_SPEED_UP = 1u << 30;
constexpr UCHAR STATUS3_GOOD = 0x20, STATUS3_CLOCK_READY = 0x04;
constexpr UCHAR STB_LH_TIME_FPGA = 0x7F;
constexpr UCHAR PHY_RESET = 0x41;        // bit 0, pulsed: the PHY block resets
constexpr UCHAR PHY_ANALOGUE_CTL = 0x40; // analogue bank: 0x1C11 on an FPGA model
constexpr UCHAR PHY_RANGE_SEL = 0x44;

// One register write of a fixed sequence: the bits of `mask` take `value`.
struct reg_step {
    USHORT reg;
    UCHAR mask;
    UCHAR value;
};

// The block stopped and its clock and card path handed back to the legacy SD engine.
constexpr reg_step BLOCK_RESET[] = {
    {REG_CLK_CTL, 0x03, 0x01},       {SD40_RST_CTL, 0x02, 0x02},    {SD40_CTRL, 0x80, 0x80},
    {SD40_CTRL, 0x78, 0x18},         {REG_HOST_CFG_DONE, 0x80, 0x00}, {REG_CARD_CLK_EN, 0x14, 0x04},
    {REG_CARD_SELECT, 0x07, 0x02},   {REG_CARD_PWR_CTL, 0x80, 0x00}};
// The PHY test mode: the card path on the UHS-II block, its link control idle.
constexpr reg_step PHY_TEST_PATH[] = {
    {REG_CARD_PULL_CTL2, 0xFF, 0x50}, {REG_CARD_PWR_CTL, 0x80, 0x80}, {REG_CARD_CLK_EN, 0x14, 0x10},
    {REG_CARD_SELECT, 0x07, 0x05},    {SD40_CTRL, 0xFF, 0x60},        {SD40_MISC, 0x04, 0x04},
    {SD40_TMOUT_1, 0xFF, 0x00}};

template <ULONG N> void write_steps(cr* cr, const reg_step (&steps)[N])
{
    for (const reg_step& s : steps)
        sd_wr_reg_field(cr, s.reg, s.mask, s.value);
}

bool production(const cr* cr) { return cr->asic_code != 0; }
bool speed_up(const cr* cr) { return (cr->option.dev_flags & DEV_FLAG_WRITE_SPEED_UP) != 0; }
void add(cr* cr, USHORT addr, UCHAR mask, UCHAR value) { tr_pcie_add_cmd(cr->tr, HOST_CMD_WRITE, addr, mask, value); }

void pulse_phy_reset(cr* cr, USHORT bank)
{
    kc51_update_phy16(cr, bank, PHY_RESET, 0x0001, 0x0000);
    kc51_update_phy16(cr, bank, PHY_RESET, 0x0001, 0x0001);
}

int kc51_patch_sd40_hw(cr* cr)
{
    TAV_TRACE(TAV_DBG_SD, "Configure SD40 Reg.\n");
    const bool prod = production(cr);
    tr_pcie_init_cmd(cr->tr);
    if (prod)
        add(cr, REG_CARD_PWR_CTL, 0x80, 0x80);
    add(cr, REG_CARD_CLK_EN, 0x14, 0x10);
    add(cr, REG_CARD_SELECT, 0x07, 0x05);
    add(cr, SD40_TEIDL_REC_MIN, 0xFF, prod ? cr->stb_lh_time : STB_LH_TIME_FPGA);
    if (prod) {
        add(cr, REG_SD40_TIMING, 0x7C, 0x14);
        add(cr, REG_SD40_TIMING2, 0x0F, 0x01);
    } else {
        add(cr, REG_SD40_TIMING, 0x7C, 0x3C);
    }
    add(cr, REG_HOST_CFG_LSS, 0xFF, 0x50);
    add(cr, SD40_CTRL, 0xFF, 0x60);
    add(cr, SD40_MISC, 0x04, (cr->option.sd40_ctl & SD40_CTL_MISC_BIT2) ? 0x04 : 0x00);
    if (tr_pcie_send_cmd(cr->tr, TR_CARD_CORE, BATCH_TIMEOUT_MS) != 0) {
        TAV_TRACE(TAV_DBG_ERROR, "Patch HW config fail\n");
        return KC31_FAIL(cr);
    }
    tav_delay_ms(100);
    cr_wr_reg(cr, REG_CLK_CTL, 0xFF, 0x02);
    if (prod)
        sd_wr_reg_field(cr, REG_CLK_DIV, 0x0F, 0x07);
    tav_delay_ms(10);
    return 0;
}

// One check entry on SD40_STATUS3, sent and waited for.
int status3_check(cr* cr, UCHAR mask, UCHAR value, ULONG timeout_ms)
{
    tr_pcie_init_cmd(cr->tr);
    tr_pcie_add_cmd(cr->tr, HOST_CMD_CHECK, SD40_STATUS3, mask, value);
    return tr_pcie_send_cmd(cr->tr, TR_CARD_CORE, timeout_ms);
}

// The link check: the block starts the link, its clock must become ready and the data
// link state machine must reach its active state. A link that fails after its clock came
// up still gets the calibration read-out.
int kc51_check_sd40_status3(cr* cr, card* card)
{
    TAV_TRACE(TAV_DBG_SD, "Check SD40_STATUS3\n");
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x00);
    sd_wr_reg_field(cr, SD40_CTRL, 0x04, 0x04);
    tav_stall_us(2);
    cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x65);
    UCHAR s3 = 0;
    if (status3_check(cr, STATUS3_CLOCK_READY, STATUS3_CLOCK_READY, CLOCK_READY_TIMEOUT_MS) != 0) {
        cr_rd_reg(cr, SD40_STATUS3, &s3);
        TAV_TRACE(TAV_DBG_SD, "REG_SD40_STATUS3 value = %#x\n", s3);
        TAV_TRACE(TAV_DBG_ERROR, "SD40_STATUS3:CLK Ready Fail!\n");
        return KC31_FAIL(cr);
    }
    int result = 0;
    if (status3_check(cr, 0xF8, STATUS3_GOOD, BATCH_TIMEOUT_MS) != 0) {
        TAV_TRACE(TAV_DBG_SD, "REG_SD40_STATUS3 = %#x\n", kc41_trace_status3_failure(cr));
        result = KC31_FAIL(cr);
    }
    kc51_sd40_phy_Auto_K(cr, card);
    sd_wr_reg_field(cr, SD40_TMOUT_1, 0x80, 0x80);
    return result;
}

} // namespace

int kc51_init_sd40_hw(cr* cr, card* card)
{
    const ULONG ctl = cr->option.sd40_ctl;
    card->fallback_flags2 &= ~SD40_RW_WRITE_AFTER_LARGE;
    if (kc51_ic0(cr))
        pulse_phy_reset(cr, KC51_PHY_BANK_D);
    else
        sd_wr_reg_field(cr, SD40_CTRL, 0xF8, 0x98);
    kc51_sd40_range_phypatch(cr, KC51_RANGE_A);
    if (kc51_patch_sd40_hw(cr) != 0)
        return KC31_FAIL(cr);
    if (cr->ic_version >= 2)
        kc51_sd40_change_rclk(cr);
    if (kc51_check_sd40_status3(cr, card) != 0)
        return KC31_FAIL(cr);
    if (ctl & SD40_CTL_PHY_TEST) {
        TAV_TRACE(TAV_DBG_SD, "PHY Test mode\n");
        if (kc51_ic0(cr)) {
            pulse_phy_reset(cr, KC51_PHY_BANK_D);
        } else {
            sd_wr_reg_field(cr, SD40_CTRL, 0x40, 0x00);
            sd_wr_reg_field(cr, SD40_CTRL, 0x40, 0x40);
        }
    }
    if (!production(cr)) {
        kc51_wr_phy16(cr, KC51_PHY_BANK_A, PHY_ANALOGUE_CTL, 0x1C11);
        return 0;
    }
    if (ctl & SD40_CTL_EXTRA_CLOCK) {
        TAV_TRACE(TAV_DBG_CHIP, "SD40 using extra clock\n");
        sd_wr_reg_field(cr, REG_EXTRA_CLK, 0x04, 0x04);
    }
    return 0;
}

int kc51_sd40_phy_test(cr* cr)
{
    TAV_TRACE(TAV_DBG_INFO, "*****SD40 PHY Test Mode**********\n");
    TAV_TRACE(TAV_DBG_INFO, "******Patch PHY ***********\n");
    cr_comm_force_power_on(cr, 0x03);
    write_steps(cr, PHY_TEST_PATH);
    tav_delay_ms(100);
    cr_wr_reg(cr, REG_CLK_CTL, 0xFF, 0x02);
    tav_delay_ms(10);
    TAV_TRACE(TAV_DBG_SD, "******PHY Test mode***********\n");
    cr_wr_reg(cr, SD40_CTRL, 0xFF, 0x60);
    return 0;
}

int kc51_init_sd40_hw_m(cr* cr, card* card)
{
    const sd_card* sd = sd_block(card);
    if (sd->sd40.speed_range == KC51_RANGE_B)
        TAV_TRACE(TAV_DBG_CHIP, "not here patch rangeB!\n");
    if (speed_up(cr)) {
        sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x02);
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x00);
    } else {
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x20);
    }
    if (sd->sd40.n_fcu_set[0] == 256)
        sd_wr_reg_field(cr, SD40_MISC, 0x20, 0x00);
    if (cr->option.dev_flags & DEV_FLAG_MAX_READ_REQ)
        cr_set_max_read_req_size(cr, TAV_PCIE_MAX_READ_REQ_4096);
    return 0;
}

// The block reset, register by register; failures are not reported.
int kc51_uninit_sd40_hw(cr* cr, card* card)
{
    sd_wr_reg_field(cr, REG_CARD_CLK_EN, 0x14, 0x10);
    if (speed_up(cr))
        sd_wr_reg_field(cr, REG_WRITE_SPEED_UP, 0x02, 0x00);
    kc41_reset_speed_range(cr, card);
    write_steps(cr, BLOCK_RESET);
    if (production(cr)) {
        if (kc51_ic0(cr)) {
            pulse_phy_reset(cr, KC51_PHY_BANK_D);
            TAV_TRACE(TAV_DBG_SD, "***Reset SD40 DPHY***\n");
            kc51_update_phy16(cr, KC51_PHY_BANK_D, PHY_RANGE_SEL, 0x8000, 0x8000);
        } else {
            kc51_update_phy16(cr, KC51_PHY_BANK_D, PHY_RANGE_SEL, 0x4000, 0x0000);
        }
        return 0;
    }
    kc51_wr_phy16(cr, KC51_PHY_BANK_A, PHY_ANALOGUE_CTL, 0x1C11);
    pulse_phy_reset(cr, KC51_PHY_BANK_A);
    TAV_TRACE(TAV_DBG_SD, "***Reset 9183 APHY***\n");
    pulse_phy_reset(cr, KC51_PHY_BANK_D);
    TAV_TRACE(TAV_DBG_SD, "***Reset SD40 DPHY***\n");
    return 0;
}
