// The rung of the legacy read/write recovery for one failed attempt, chosen from the
// card's mode, its error bits and the attempt index. No chip access.
#pragma once

#include <nt/kernel.h>

enum class sd_rung {
    none,            // nothing; the card stays as it is
    retune,          // clock 20 MHz lower and tune again
    hs_retune,       // high speed: output timing back, then retune
    reset,           // identify the card again
    no_uhs1_reset,   // mark "no UHS-I", then reset
    retune_reset,    // retune, then reset
    mmc_reidentify,  // MMC re-identification without the speed set-up
    ddr200_retune,   // DDR200 clock still high: retune
    ddr200_exit,     // leave DDR200 (function 6 excluded), then reset
};

// clock is the card clock in MHz; kc32 selects the longer DDR200 ladder.
sd_rung sd_legacy_rung(ULONG sd_type, UCHAR err_flags, ULONG attempt, ULONG clock, bool kc32);
