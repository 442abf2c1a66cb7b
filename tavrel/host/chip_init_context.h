// The first steps every kc31-, kc32- and kc41-family initialisation takes on the chip
// context and the card side, at each start and after each power-up.
#pragma once

#include <nt/kernel.h>

struct cr;

// Run state INIT, LTR off until the LTR set-up finds it enabled, auto delink allowed, the
// interrupt enable mask, and the card priorities checked.
void chip_init_context(cr* cr, ULONG int_enable);

// The card side powered up (register `reg`, bits `mask` = `value`), 200 us for it to
// settle, then the card clock divider at its identification value (traced as read back);
// the clock last programmed is forgotten (`cur_clock` 0).
void chip_power_up_card_side(cr* cr, USHORT reg, UCHAR mask, UCHAR value);
