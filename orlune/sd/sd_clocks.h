// The clock steps the SD retry and recovery paths lower the card clock
// through, in kHz, fastest first.
#pragma once

#include <nt/kernel.h>

constexpr ULONG g_sd_clk_array[] = {50000, 40000, 25000, 20000, 10000};
constexpr ULONG g_uhs_clk_array[] = {208000, 194000, 130000, 100000, 80000, 60000};
constexpr ULONG SD_CLK_COUNT = sizeof(g_sd_clk_array) / sizeof(g_sd_clk_array[0]);
constexpr ULONG UHS_CLK_COUNT = sizeof(g_uhs_clk_array) / sizeof(g_uhs_clk_array[0]);
// Clocks above this run from the UHS table, the others from the SD table.
constexpr ULONG HS_CLOCK_LIMIT_KHZ = 52000;

// First index of a table whose entry is not above `clock`; `count` when none.
inline ULONG sd_clock_step(const ULONG* table, ULONG count, ULONG clock)
{
    ULONG i = 0;
    while (i < count && table[i] > clock)
        ++i;
    return i;
}
