// The SD engine's interface controls: slot power, engine reset, interrupts,
// clock, bus width, timing and sampling phase, and publishing the card in
// media_card.
#include "../chip/card_slot.h"
#include "../chip/general_regs.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "sd_host.h"
#include "sd_regs.h"
#include "../frame/trace.h"

namespace {

// Upper limits in kHz, inclusive, for the choice of pad drive values; clocks above the second use
// the Sdr100 set.
constexpr ULONG SDR25_MAX_KHZ = 50000;
constexpr ULONG SDR50_MAX_KHZ = 100000;
constexpr ULONG X2_FROM_KHZ = 60000;

} // namespace

ULONG Sd__Pnp_StartDevice(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    // The firmware register is consulted only when the setting asks for it. The result is only
    // ever set here, so an MMC disable that is already in the settings stays.
    if (sd->ext.uSdExtChkBiosDisableMmc) {
        const UCHAR f3 = chip_read8(sd->ioaddr, pq::REG_FIRMWARE_SETTING);
        TRACE("Reg F3 value: %x\n", f3);
        if (f3 & pq::FIRMWARE_MMC_DISABLED) {
            sd->ext.uSdExtDisableMmc = 1;
            TRACE("BIOS write 0xF3 to disable MMC\n");
        }
    }
    sd_reset(sd);
    return 0;
}

ULONG Sd__Pnp_StopDevice(fdo_pdx* pdx)
{
    sd_host* sd = pdx->sd;
    // The timers and the interrupt enables go before the slot power, so that no new timeout or
    // card interrupt is raised for a card that is losing its supply.
    KeCancelTimer(&sd->cmd_timer);
    KeCancelTimer(&sd->card_rdy_timer);
    KeCancelTimer(&sd->stop_timer);
    chip_write32(sd->ioaddr, pq::REG_SD_INT_ENABLE, 0);
    sd_power_off(sd);
    return 0;
}

void sd_power_on(sd_host* sd)
{
    TRACE("sd_power_on ===>\n");
    card_power_ctrl(sd->pdx, pq::SLOT_SD, TRUE);
    TRACE("set SD_DATA_XFER_CTRL: SD_DATA_WRITE ...\n");
    chip_write8(sd->ioaddr, pq::REG_SD_DATA_XFER_CTRL, pq::SD_DATA_WRITE);
    // The delay comes last, so a caller may send the first command as soon as this returns.
    delay_ms(sd->ext.uSdExtPwrOnDelayTime);
}

void sd_power_off(sd_host* sd)
{
    TRACE("sd_power_off ===>\n");
    card_power_ctrl(sd->pdx, pq::SLOT_SD, FALSE);
    // The 1.8 V signalling is dropped with the power, since a card that has lost its supply starts
    // again at the default signal voltage. The delay then lets the supply fall before anyone
    // powers the slot up again.
    chip_write8(sd->ioaddr, pq::REG_SD_SIGNAL_18V, 0);
    delay_ms(sd->ext.uSdExtPwrOffDelayTime);
}

void sd_reset(sd_host* sd)
{
    // After the slot reset the card selection, the interrupt enables and the bus width are written
    // again. The width comes from sd->bus_mode, so the last one set by sd_set_bus_mode survives
    // the reset.
    card_reset_ctrl(sd->pdx, pq::SLOT_SD);
    sd_init_int(sd);
    chip_write8(sd->ioaddr, pq::REG_SD_BUS_MODE, sd->bus_mode);
}

void sd_init_int(sd_host* sd)
{
    // The SD slot is selected before its interrupts are enabled.
    sd_card_active_ctrl(sd, 1);
    chip_write32(sd->ioaddr, pq::REG_SD_INT_ENABLE, pq::SD_INT_ENABLE_RUNNING);
}

void sd_card_active_ctrl(sd_host* sd, UCHAR active)
{
    TRACE("sd_card_active_ctrl ===>, active: %x\n", active);
    card_select(sd->pdx, active ? pq::CARD_SELECT_SD : pq::CARD_SELECT_NONE);
}

void sd_set_clock(sd_host* sd, ULONG khz)
{
    TRACE("sd_set_clock ===>, clock: (%u)\n", static_cast<unsigned>(khz));
    // Kept in kHz; sd_clk_select_write_bit compares it with its own limit later, so the clock has
    // to be set through this function.
    sd->clock = khz;
    const sd_settings& e = sd->ext;
    ULONG d0, d1, d2;
    // The pad drive follows the clock, not the mode the card was switched to: 50000 takes the
    // Sdr25 values, 100000 the Sdr50 values and 208000 the Sdr100 values.
    if (khz <= SDR25_MAX_KHZ) {
        d0 = e.uSdExtPadDrive0Sdr25, d1 = e.uSdExtPadDrive1Sdr25, d2 = e.uSdExtPadDrive2Sdr25;
        TRACE("Sdr25: PadDrive0: %x, PadDrive1: %x, PadDrive2: %x\n", d0, d1, d2);
    } else if (khz <= SDR50_MAX_KHZ) {
        d0 = e.uSdExtPadDrive0Sdr50, d1 = e.uSdExtPadDrive1Sdr50, d2 = e.uSdExtPadDrive2Sdr50;
        TRACE("Sdr50: PadDrive0: %x, PadDrive1: %x, PadDrive2: %x\n", d0, d1, d2);
    } else {
        d0 = e.uSdExtPadDrive0Sdr100, d1 = e.uSdExtPadDrive1Sdr100, d2 = e.uSdExtPadDrive2Sdr100;
        TRACE("Sdr100: PadDrive0: %x, PadDrive1: %x, PadDrive2: %x\n", d0, d1, d2);
    }
    chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE0, static_cast<UCHAR>(d0));
    chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE1, static_cast<UCHAR>(d1));
    chip_write8(sd->ioaddr, pq::REG_PAD_DRIVE2, static_cast<UCHAR>(d2));
    // The pads are set before the clock changes. card_set_clock takes whole MHz, so 208000 becomes
    // 208 and fractions are cut off; the minimum clock is passed as 1.
    card_set_clock(sd->pdx, khz == CARD_MIN_CLOCK ? 1 : khz / 1000);
}

void sd_set_bus_mode(sd_host* sd, UCHAR value)
{
    TRACE("sd_set_bus_mode ===>,bus_mode: %x\n", value);
    TRACE("%s\n", value == pq::SD_BUS_8_BIT_MODE   ? "SD_BUS_8_BIT_MODE"
                  : value == pq::SD_BUS_4_BIT_MODE ? "SD_BUS_4_BIT_MODE"
                                                   : "SD_BUS_1_BIT_MODE");
    // Remembered because sd_reset writes it back to the register.
    sd->bus_mode = value;
    chip_write8(sd->ioaddr, pq::REG_SD_BUS_MODE, value);
}

void sd_set_timing_mode(sd_host* sd, UCHAR mode)
{
    TRACE("sd_set_timing_mode ===>\n");
    // The timing bit shares this register with the sampling phase, so it is changed by read,
    // modify and write; a plain write would lose the tuned phase.
    UCHAR v = chip_read8(sd->ioaddr, pq::REG_SD_CLK_DELAY);
    TRACE("read SD_CLK_DELAY: %x\n", v);
    v = mode ? static_cast<UCHAR>(v | pq::SD_CLK_DELAY_TIMING) : static_cast<UCHAR>(v & ~pq::SD_CLK_DELAY_TIMING);
    TRACE("write SD_CLK_DELAY: %x\n", v);
    chip_write8(sd->ioaddr, pq::REG_SD_CLK_DELAY, v);
}

void sd_clk_phase_ctrl(sd_host* sd, UCHAR phase)
{
    TRACE("sd_clk_phase_ctrl ===>, phase: %x\n", phase);
    const UCHAR old = chip_read8(sd->ioaddr, pq::REG_SD_CLK_DELAY);
    // Replaces only the phase field and keeps the timing bit; bits of the argument outside the
    // field are dropped.
    const UCHAR v = static_cast<UCHAR>((old & ~pq::SD_CLK_DELAY_PHASE) | (phase & pq::SD_CLK_DELAY_PHASE));
    TRACE("read SD_CLK_DELAY : %x\n", old);
    TRACE("write SD_CLK_DELAY: %x\n", v);
    chip_write8(sd->ioaddr, pq::REG_SD_CLK_DELAY, v);
}

// pq10 only: the doubled clock mode for writes at 60 MHz and up (the later
// chips set it in card_set_clock).
void sd_clk_select_write_bit(sd_host* sd, UCHAR write)
{
    fdo_pdx* pdx = sd->pdx;
    if (pdx->dev_is_pq20_family || !pdx->ext.uExtX2Mode || sd->clock < X2_FROM_KHZ)
        return;
    const UCHAR x2 = static_cast<UCHAR>(pq::CLK_SELECT_X2);
    // The current value comes from the shadow, not from the chip. The register is written only
    // when the bit really changes, and the shadow is updated with it so that the two stay equal.
    UCHAR v = pdx->ClockSelectShadow;
    if (write && !(v & x2))
        v |= x2;
    else if (!write && (v & x2))
        v &= static_cast<UCHAR>(~x2);
    else
        return;
    pdx->ClockSelectShadow = v;
    chip_write8(sd->ioaddr, pq::REG_CARD_CLK_SELECT, v);
}

void sd_update_media_card(sd_host* sd)
{
    // media_card is shared by the card slots, so the removal path first checks whose card it
    // describes. A type of 0 means no card and may be cleared by this slot too.
    media_card& mc = sd->pdx->media_card;
    if (!sd->card_inserted) {
        TRACE("sd card is removed\n");
        // The medium goes only when it is this slot's card.
        if ((mc.card_type & CARD_FAMILY_MASK) != CARD_FAMILY_SD && mc.card_type != 0)
            return;
        mc.flags = 0;
        mc.card_type = 0;
        mc.sys_remove = 0;
        mc.capacity = 0;
        mc.err_word = 0;
        return;
    }
    TRACE("sd card is inserted\n");
    mc.card_type = sd->card_type;
    mc.capacity = sd->scard.csd.capacity;
    // The flags are gathered in a local and stored last, once the type and capacity are in place.
    // Either the read-only state or one of the two CSD protect bits is enough for write
    // protection.
    ULONG flags = MEDIA_CARD_PRESENT;
    if (sd->scard.state & MMC_STATE_READONLY) {
        TRACE("sd->scard.state & MMC_STATE_READONLY ...\n");
        flags |= MEDIA_CARD_WP;
    }
    if (sd->scard.csd.perm_write_protect || sd->scard.csd.temp_write_protect) {
        TRACE("csd->perm_write_protect || csd->temp_write_protect\n");
        flags |= MEDIA_CARD_WP;
    }
    if (!sd->pdx->ext.uExtRtMode)
        flags |= MEDIA_CARD_CHANGED;
    mc.flags = flags;
}

void sd_card_is_error(sd_host* sd)
{
    ERR_RECORD(sd->pdx);
    TRACE("sd_card_is_error ===>\n");
    // Clearing the flags takes away the present bit, so the medium is reported gone before its
    // power is cut. The card type and capacity are left as they were.
    sd->pdx->media_card.flags = 0;
    sd_power_off(sd);
}
