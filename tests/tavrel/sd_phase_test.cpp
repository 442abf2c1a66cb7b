// The phase window and the final phase: wrapping runs, ties, full and empty maps, the
// minimum window of the transmit side and the shifts of the modes.
#include <gtest/gtest.h>

#include "tavrel/core/cards/sd.h"
#include "tavrel/core/cards/sd_phase.h"

namespace {

TEST(SdPhaseWindow, LongestCircularRun)
{
    struct row {
        ULONGLONG map;
        int start, length;
    } rows[] = {
        {0xE0000007, 29, 6},  // wraps from 31 to 0
        {0xF000000F, 28, 8},  // wraps, found when the scan reaches its start
        {0x0F0F0000, 16, 4},  // two equal runs: the first wins
        {0xFFFFFFFF, 0, 32},  // every phase
        {0x00000000, -1, 0},  // none
        {0x0FFF0000, 16, 12},
        {0x00000001, 0, 1},
        {0x80000000, 31, 1},
        {0x000F00FF, 0, 8},
    };
    for (const row& r : rows) {
        int start = 99, length = 99;
        EXPECT_EQ(find_longest_phase_window(r.map, 32, &start, &length), 0);
        EXPECT_EQ(start, r.start) << std::hex << r.map;
        EXPECT_EQ(length, r.length) << std::hex << r.map;
    }
}

sd_phase_rules rules(ULONG sd_type, ULONG min_count, UCHAR stored = 7)
{
    sd_phase_rules r = {};
    r.sd_type = sd_type;
    r.count = 32;
    r.stored = stored;
    r.min_count = min_count;
    r.ddr200_rx_sft = 2;
    r.ddr200_tx_sft = 4;
    return r;
}

TEST(SdFinalPhase, MiddleOfTheLongestRun)
{
    // Without a minimum the middle is taken unshifted: wrapping run 28..3 -> (28 + 4) % 32.
    EXPECT_EQ(sd_choose_final_phase(0xF000000F, SD_PHASE_RX, rules(SD_TYPE_SDR104, 0)), 0);
    EXPECT_EQ(sd_choose_final_phase(0x0FFF0000, SD_PHASE_TX, rules(SD_TYPE_SDR104, 0)), 22);
    EXPECT_LT(sd_choose_final_phase(0, SD_PHASE_RX, rules(SD_TYPE_SDR104, 0)), 0);
    // A map where every phase passed keeps the stored phase.
    EXPECT_EQ(sd_choose_final_phase(0xFFFFFFFF, SD_PHASE_TX, rules(SD_TYPE_SDR104, 10, 27)), 27);
}

// A transmit window shorter than the minimum fails the tuning; a receive window of the
// same length is accepted and shifted.
TEST(SdFinalPhase, TooNarrowTransmitWindowFails)
{
    const ULONG narrow = 0x000000F0; // phases 4..7: middle 6, length 4
    EXPECT_LT(sd_choose_final_phase(narrow, SD_PHASE_TX, rules(SD_TYPE_SDR104, 5)), 0);
    EXPECT_EQ(sd_choose_final_phase(narrow, SD_PHASE_RX, rules(SD_TYPE_SDR104, 5)), 6);
    EXPECT_EQ(sd_choose_final_phase(narrow, SD_PHASE_RX, rules(SD_TYPE_SDR50, 5)), 9);
}

TEST(SdFinalPhase, ShiftsByMode)
{
    const ULONG run20 = 0x000FFFFF; // phases 0..19: middle 10, length 20
    struct row {
        ULONG sd_type;
        int direction;
        int phase;
    } rows[] = {
        {SD_TYPE_SDR104, SD_PHASE_RX, 14},                    // 10 + 10 - 6
        {SD_TYPE_SDR104, SD_PHASE_TX, 8},                     // 10 - 10 + 8
        {SD_TYPE_MMC | SD_TYPE_MMC_HS200, SD_PHASE_RX, 14},
        {SD_TYPE_SDR50, SD_PHASE_TX, 7},                      // 10 - 3
        {SD_TYPE_DDR50, SD_PHASE_TX, 15},                     // 10 - 3 + 8
        {SD_TYPE_DDR50, SD_PHASE_RX, 13},                     // 10 + 3
        {SD_TYPE_DDR200, SD_PHASE_RX, 12},                    // + ddr200_rx_sft
        {SD_TYPE_DDR200, SD_PHASE_TX, 14},                    // + ddr200_tx_sft
        {SD_TYPE_HS, SD_PHASE_RX, 10},
    };
    for (const row& r : rows)
        EXPECT_EQ(sd_choose_final_phase(run20, r.direction, rules(r.sd_type, 1)), r.phase) << std::hex << r.sd_type;

    // A shift that goes below phase 0 wraps to the top.
    EXPECT_EQ(sd_choose_final_phase(0x00000007, SD_PHASE_TX, rules(SD_TYPE_SDR50, 1)), 30); // 1 - 3 + 32
    sd_phase_rules split = rules(SD_TYPE_DDR200, 1);
    split.rx_ddr200_split = true;
    EXPECT_EQ(sd_choose_final_phase(run20, SD_PHASE_RX, split), 14); // 10 + (10 - 6)
}

} // namespace
