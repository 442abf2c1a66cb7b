// The Memory Stick engine's interface controls: slot power, card select,
// engine reset and interrupts, clock and pads, and publishing the card in
// media_card.
#include "../chip/card_slot.h"
#include "ms_host.h"
#include "ms_regs.h"
#include "../frame/pdx.h"
#include "../pnp/pnp_pdo.h"
#include "../frame/trace.h"

// Blocks for the configured delay after switching the slot, so the caller goes on only once that
// time has passed; ms_power_off waits its own delay in the same way.
void ms_power_on(ms* ms)
{
    card_power_ctrl(ms->pdx, pq::SLOT_MS, TRUE);
    delay_ms(ms->ext.uMsExtPwrOnDelayTime);
}

void ms_power_off(ms* ms)
{
    card_power_ctrl(ms->pdx, pq::SLOT_MS, FALSE);
    delay_ms(ms->ext.uMsExtPwrOffDelayTime);
}

void ms_set_clock(ms* ms, ULONG mhz)
{
    // The pads are set before the clock, so the new frequency starts with its drive strengths in
    // place. Each cast keeps only the low byte of the setting.
    chip_write8(ms->ioaddr, pq::REG_PAD_DRIVE0, static_cast<UCHAR>(ms->ext.uMsExtPadDrive0));
    chip_write8(ms->ioaddr, pq::REG_PAD_DRIVE1, static_cast<UCHAR>(ms->ext.uMsExtPadDrive1));
    chip_write8(ms->ioaddr, pq::REG_PAD_DRIVE2, static_cast<UCHAR>(ms->ext.uMsExtPadDrive2));
    card_set_clock(ms->pdx, mhz);
}

void ms_card_active_ctrl(ms* ms, UCHAR on)
{
    // The shadow still names the previous selection here, so this test must come before
    // card_select. Leaving the SD card clears its 1.8 V signal register first.
    if (ms->pdx->CardSelectShadow == pq::CARD_SELECT_SD)
        chip_write8(ms->ioaddr, pq::REG_SD_SIGNAL_18V, 0);
    card_select(ms->pdx, on ? pq::CARD_SELECT_MS : pq::CARD_SELECT_NONE);
}

void ms_init_int(ms* ms)
{
    ms_card_active_ctrl(ms, 1);
    chip_write32(ms->ioaddr, pq::REG_MS_INT_ENABLE, pq::MS_INT_ENABLE_RUNNING);
}

// The card select and the interrupt enable are set again only after a successful reset; on failure
// the error goes back and neither is touched here.
ULONG ms_reset(ms* ms)
{
    const ULONG err = card_reset_ctrl(ms->pdx, pq::SLOT_MS);
    if (err) {
        TRACE("card_reset, XXXXXXXXXXXXXXXX\n");
        return err;
    }
    ms_init_int(ms);
    return 0;
}

void ms_update_media_card(ms* ms)
{
    media_card& mc = ms->pdx->media_card;
    if (!ms->card_inserted) {
        // The medium goes only when it is this slot's card.
        if ((mc.card_type & CARD_FAMILY_MASK) != CARD_FAMILY_MS && mc.card_type != 0)
            return;
        mc.card_type = 0;
        mc.flags = 0;
        mc.sys_remove = 0;
        mc.capacity = 0;
        mc.err_word = 0;
        return;
    }
    mc.card_type = ms->card_type;
    mc.capacity = ms->mcard.total_lba;
    // The flags are collected in a local and stored once, so media_card.flags never holds a
    // half-built value.
    ULONG flags = MEDIA_CARD_PRESENT;
    if (ms->mcard.flags0 & MS_CARD_WRITE_PROTECTED)
        flags |= MEDIA_CARD_WP;
    if (!ms->pdx->ext.uExtRtMode)
        flags |= MEDIA_CARD_CHANGED;
    mc.flags = flags;
    mc.err_word = 0;
}

// Only the flags are cleared: card_inserted, card_type and capacity keep their values.
void ms_card_is_error(ms* ms)
{
    ERR_RECORD(ms->pdx);
    TRACE("ms_card_is_error ===>\n");
    ms->pdx->media_card.flags = 0;
    ms_power_off(ms);
}
