// Choosing a sampling phase from a map of phases that passed: the longest circular run of
// good phases, its middle, and the mode's shift of that middle. No chip access.
#pragma once

#include <nt/kernel.h>

constexpr int SD_PHASE_TX = 0;
constexpr int SD_PHASE_RX = 1;

// Longest circular run of set bits among bits 0..count-1 (count at most 64). A run
// replaces the best only when strictly longer, so the first of equal runs wins. All bits
// set: start 0, length count; none: start -1, length 0. Always 0.
int find_longest_phase_window(ULONGLONG map, int count, int* start, int* length);

// What the choice depends on besides the map.
struct sd_phase_rules {
    ULONG sd_type;
    int count;          // phases scanned
    UCHAR stored;       // the stored phase of the direction
    ULONG min_count;    // sdr104_phase_min_cnt: 0 keeps the middle unshifted
    bool rx_ddr200_split; // kc53 from IC version 3: DDR200 RX shift L/2 - L/3
    UCHAR ddr200_rx_sft, ddr200_tx_sft;
};

// The final phase for a map, or a negative value when no phase can be chosen (empty map,
// or a TX run shorter than min_count).
int sd_choose_final_phase(ULONG map, int direction, const sd_phase_rules& rules);
