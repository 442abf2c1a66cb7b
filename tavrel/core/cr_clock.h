// The card clock (normal divider table or spread-spectrum synthesiser) and the switch of
// the SD slot to SDIO; each goes through its `ops` slot and falls back to the default.
#pragma once

#include <nt/kernel.h>

struct cr;
struct card;

// The `switch_clock` slot, else the spread-spectrum path when the chip reported an ASIC
// code (clock in MHz), else the normal table (clock index 1..10). 0, 1 or 10.
int cr_switch_clock(cr* cr, card* card, int clock);
int cr_switch_normal_clock(cr* cr, card* card, int index);
int cr_switch_ssc_clock(cr* cr, card* card, int mhz);

// The chip's clock registers may be back at their defaults (a power-up, the card side
// powered anew): the clock last programmed is forgotten, so the next switch programs
// the clock even at the frequency cached before. 0 is no clock a switch asks for.
void cr_forget_clock(cr* cr);

// The `switch_to_sdio` slot; without one the request is traced as not implemented.
void cr_switch_to_sdio(cr* cr);
