// Signalling voltage and host timing: the CMD11 switch to 1.8 V, the pad bank voltage,
// and the sample and push timing of the legacy and UHS modes.
#include <ids/kc_chips.h>

#include "core/cm.h"
#include "core/cr.h"
#include "core/cr_regs.h"
#include "frame/kernel_helpers.h"
#include "frame/trace.h"
#include "sd_modes.h"
#include "sd_protocol.h"

namespace {

// Moves the signalling voltage and sets the host clock timing to match the mode. The voltage
// switch sends CMD11, watches the bus lines for the card's answer and changes the pad bank between
// two such looks; its failures all leave through voltage_switch_failed. The two timing functions
// choose by sd_type, so the mode must be recorded there before they run.
constexpr UCHAR BUS_LINES = 0x1F; // CMD and DAT0..3

// Clears the two top control bits of SD_REG_BUS_STAT on the way out. The value traced is the last
// one read, 0 if CMD11 itself failed.
int voltage_switch_failed(cr* cr, UCHAR last)
{
    CR_FAIL(cr);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0xC0, 0x00);
    TAV_TRACE(TAV_DBG_SD, "switch fail,SD_BUS_STAT: 0x%x\n", last);
    return 1;
}

// Writes the card-clock sample/push selection with the clock held.
void set_clock_timing(cr* cr, UCHAR value)
{
    sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x01);
    sd_wr_reg(cr, 0xFC2E, 0xFF, value);
    sd_wr_reg(cr, SD_REG_CLK_CTL, 0x01, 0x00);
}

} // namespace

int sd_comm_voltage_switch(cr* cr, card* card)
{
    UCHAR bus = 0;
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0xC0, 0x80);
    sd_command request = {};
    request.cmd_idx = 11;
    request.rsp_type = SD_RSP_R1;
    request.retries = SD_RETRIES;
    request.timeout_ms = SD_CMD_TIMEOUT_MS;
    if (sd_send_cmd(cr, card, &request) != 0)
        return voltage_switch_failed(cr, bus);
    tav_stall_us(cr->option.sdVoltageSwitchDelay);
    sd_rd_reg(cr, SD_REG_BUS_STAT, &bus);
    if (bus & BUS_LINES) // the card must drive CMD and DAT low
        return voltage_switch_failed(cr, bus);
    TAV_TRACE(TAV_DBG_SD, "step1 pass:SD_BUS_STAT: 0x%x\n", bus);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0xFF, 0x40);
    // The pads may change only now, after the card has accepted CMD11 and pulled the lines low.
    if (sd_change_bank_voltage(cr, (card->fallback_flags & SD_FB_ALT_BANK) ? 2 : 1) != 0)
        return voltage_switch_failed(cr, bus);
    tav_delay_ms(50);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0xFF, 0x80);
    tav_delay_ms(10);
    sd_rd_reg(cr, SD_REG_BUS_STAT, &bus);
    // All five lines high is the card's sign that it runs at 1.8 V; a single low line, such as a
    // reading of 0x0F, fails the switch.
    if ((bus & BUS_LINES) == BUS_LINES) {
        TAV_TRACE(TAV_DBG_SD, "step2 pass:SD_BUS_STAT: 0x%x\n", bus);
        sd_wr_reg(cr, SD_REG_BUS_STAT, 0xC0, 0x00);
        return 0;
    }
    TAV_TRACE(TAV_DBG_SD, "SD_BUS_STAT: 0x%x\n", bus);
    sd_wr_reg(cr, SD_REG_BUS_STAT, 0xC0, 0x00);
    // At this point the pads have already changed, so the card clock is turned off as well, which
    // the earlier failures do not do.
    sd_wr_reg(cr, REG_CARD_CLK_EN, 0xFF, 0x00);
    return voltage_switch_failed(cr, bus);
}

int sd_comm_change_bank_voltage(cr* cr, int type)
{
    if (type < 0 || type > 2) {
        CR_FAIL(cr);
        return 1;
    }
    // On FPGA boards one bit selects the voltage, and types 1 and 2 are the same.
    if (cr->asic_code == 0) {
        sd_wr_reg(cr, 0xFDA6, 0x80, type == 0 ? 0x00 : 0x80);
        return 0;
    }
    int result;
    if (type == 0) {
        // Bits 9:6 of PHY register 0x08 carry the choice: all ones for type 0, 0010 for type 1 and
        // 0100 for type 2. The lower voltages first clear bits 3:2 of register 0x11, and 0x08 is
        // left alone if that fails.
        result = cr_update_phy16(cr, 0x08, 0xFFFF, 0x03C0);
    } else {
        result = cr_update_phy16(cr, 0x11, 0xFFF3, 0);
        if (result == 0)
            result = type == 1 ? cr_update_phy16(cr, 0x08, 0xFCBF, 0x0080) : cr_update_phy16(cr, 0x08, 0xFC3F, 0x0100);
    }
    if (result != 0) {
        CR_FAIL(cr);
        return 1;
    }
    return 0;
}

int sd_set_legacy_timing(card* card)
{
    cr* cr = sd_cr(card);
    const ULONG t = sd_block(card)->sd_type;
    const ULONG ctrl = cr->option.sdCtrl;
    sd_wr_reg(cr, SD_REG_CFG1, 0x0C, 0x00);
    set_clock_timing(cr, 0x24);
    // sdCtrl bit 0x01 sets 0xFDA8 bit 4 unless bit 0x02 forces it clear; bit 0x04 sets
    // 0xFDA7 bit 3, bit 0x08 sets it only for FPGA boards and the high-speed modes. Without
    // those bits both stay clear.
    const bool fda8 = (ctrl & 0x01) && !(ctrl & 0x02);
    bool fda7 = (ctrl & 0x04) != 0;
    // Bit 0x08 overrides bit 0x04: with both set, a default-speed card on a real chip ends with
    // 0xFDA7 bit 3 clear.
    if (ctrl & 0x08)
        fda7 = cr->asic_code == 0 || sd_in_mode(t, SD_TYPE_HS) || mmc_in_mode(t, SD_TYPE_MMC_HS52);
    sd_wr_reg(cr, 0xFDA8, 0x10, fda8 ? 0x10 : 0x00);
    sd_wr_reg(cr, 0xFDA7, 0x08, fda7 ? 0x08 : 0x00);
    return 0;
}

// Picks the timing by mode; a type that matches no branch writes nothing and still returns 0.
int sd_set_uhs_timing(card* card)
{
    cr* cr = sd_cr(card);
    const ULONG t = sd_block(card)->sd_type;
    if (sd_in_mode(t, SD_TYPE_SDR104) || sd_in_mode(t, SD_TYPE_SDR50) || mmc_in_mode(t, SD_TYPE_MMC_HS200)) {
        sd_wr_reg(cr, SD_REG_CFG1, 0x1C, 0x18);
        set_clock_timing(cr, 0x21);
    } else if (sd_in_mode(t, SD_TYPE_DDR200)) {
        sd_wr_reg(cr, SD_REG_CFG1, 0x1C, 0x14);
        set_clock_timing(cr, 0x21);
        sd_wr_reg(cr, 0xFDA8, 0xFF, cr->option.reg_0xfda8);
        if (sd_chip_is(cr, ids::KC32_DEVICE_ID) && cr->ic_version >= 1) {
            sd_wr_reg(cr, 0xFDA6, 0xFF, cr->option.reg_0xfda6);
            sd_wr_reg(cr, 0xFDBC, 0xFF, cr->option.reg_0xfdbc);
        }
        sd_wr_reg(cr, 0xFDA7, 0xA0, 0xA0);
    } else if (sd_in_mode(t, SD_TYPE_DDR50) || mmc_in_mode(t, SD_TYPE_MMC_DDR52)) {
        sd_wr_reg(cr, SD_REG_CFG1, 0x1C, 0x14);
        set_clock_timing(cr, 0x21);
        // Only bit 7 is written, so bits 2:1, which sd_set_ddr_cfg controls, keep their value. The
        // DDR200 branch replaces the whole register.
        sd_wr_reg(cr, 0xFDA8, 0x80, 0x80);
        sd_wr_reg(cr, 0xFDA7, 0xA0, 0xA0);
    }
    return 0;
}
