// The slot routines both card engines share: card select, slot power, engine
// reset, card clock and PLL frequency, the device-gone check, and the delays
// and byte order the whole driver uses.
#pragma once

#include <nt/kernel.h>

#include "../frame/pdx.h"

// Selects the slot the engines drive (pq::CARD_SELECT_*); keeps a shadow.
ULONG card_select(fdo_pdx* pdx, UCHAR value);
// 1 when the reader is gone (card detect reads all ones): counted and marked in IsRemove.
ULONG card_err_check_device_status(fdo_pdx* pdx);
// Switches slot power for `bits` (pq::SLOT_*): on in two stages 20 ms apart, off in reverse.
ULONG card_power_ctrl(fdo_pdx* pdx, UCHAR bits, BOOLEAN on);
// Resets the engines of `bits`: 0 done, 1 when the bits did not clear within 200 ms.
ULONG card_reset_ctrl(fdo_pdx* pdx, UCHAR bits);
// Sets the card clock to `mhz` (0: clock off; 1: the identification clock).
ULONG card_set_clock(fdo_pdx* pdx, ULONG mhz);
// Sets the PLL to 400 or 416 MHz (pq50 only).
ULONG card_set_pll_clk(fdo_pdx* pdx, ULONG mhz);
// Waits: a sleep below DISPATCH_LEVEL, a stall at or above it. A stall of
// delay_ms lasts at most DISPATCH_DELAY_MAX_MS: a processor at dispatch level
// serves nothing else, so a longer wait (a slot's power settling after a DPC
// switched it off) is cut there.
constexpr ULONG DISPATCH_DELAY_MAX_MS = 10;
void delay_ms(ULONG n);
void delay_us(ULONG n);
// The value with its four bytes reversed.
inline ULONG swap_ulong(ULONG v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
