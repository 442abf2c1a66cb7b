// The CMD6 decisions: argument, what a status confirms, the access mode and current limit
// chosen by the priority words, and the step-down between tries.
#include <gtest/gtest.h>

#include "tavrel/core/cards/sd_switch.h"

namespace {

TEST(SdSwitch, Argument)
{
    EXPECT_EQ(sd_switch_argument(SD_SWITCH_CHECK, 0, 0), 0x00FFFFFFu);
    EXPECT_EQ(sd_switch_argument(SD_SWITCH_SET, 1, 3), 0x80FFFFF3u);
    EXPECT_EQ(sd_switch_argument(SD_SWITCH_CHECK, 4, 1), 0x00FF1FFFu);
    EXPECT_EQ(sd_switch_argument(SD_SWITCH_SET, 2, 14), 0x80FFFFEFu);
}

// A status that supports SDR104 in group 1 and reports it switched.
void group1_status(UCHAR* s, int result)
{
    s[13] = 0x0F; // functions 0..3
    s[16] = UCHAR(result);
}

TEST(SdSwitch, StatusConfirmation)
{
    UCHAR s[64] = {};
    group1_status(s, 3);
    EXPECT_EQ(sd_switch_status_accepts(1, 3, s), 0);
    EXPECT_EQ(sd_switch_status_accepts(1, 4, s), 1); // not supported
    group1_status(s, 0x0F);
    EXPECT_EQ(sd_switch_status_accepts(1, 3, s), 1); // the card did not switch

    // Busy bits count only with data-structure version 1.
    group1_status(s, 3);
    s[29] = 1 << 3;
    EXPECT_EQ(sd_switch_status_accepts(1, 3, s), 0);
    s[17] = 1;
    EXPECT_EQ(sd_switch_status_accepts(1, 3, s), 1);

    // Groups 3 and 4: another function in the result nibble still counts as done.
    UCHAR g4[64] = {};
    g4[15] = 0xF0;
    EXPECT_EQ(sd_switch_status_accepts(4, 2, g4), 0);
    EXPECT_EQ(sd_switch_status_accepts(4, 0, g4), 1);
    EXPECT_EQ(sd_switch_status_accepts(5, 1, g4), 1);
}

TEST(SdSwitch, AccessModeByPriority)
{
    const ULONG all_caps = 0xF00;
    struct row {
        UCHAR mask;
        ULONG prior, caps;
        bool barred;
        int function;
    } rows[] = {
        {0x1E, 0x01020304, all_caps, false, 4}, // lowest byte first: DDR50
        {0x0E, 0x01020304, all_caps, false, 3}, // no DDR50: SDR104
        {0x0E, 0x01020304, all_caps, true, 2},  // SDR104 barred: SDR50
        {0x1E, 0x01020304, 0x100, false, 1},    // chip offers high speed only
        {0x1E, 0x04030201, all_caps, false, 1},
        {0x01, 0x01020304, all_caps, false, 0}, // default speed only
        {0x1E, 0x09080706, all_caps, false, 0}, // no valid priority byte
    };
    for (const row& r : rows)
        EXPECT_EQ(sd_pick_access_mode(r.mask, r.prior, r.caps, r.barred), r.function) << std::hex << r.prior;
}

TEST(SdSwitch, CurrentLimitAndStepDown)
{
    EXPECT_EQ(sd_pick_current_limit(0x0F, 0x00010203), 3);
    EXPECT_EQ(sd_pick_current_limit(0x03, 0x00010203), 1);
    EXPECT_EQ(sd_pick_current_limit(0x00, 0x00010203), -1);

    // Legacy current limit 3 -> 2 -> 1; UHS-II power limit 4 -> 1 -> 0; group 1 stops at 1.
    EXPECT_EQ(sd_switch_step_down(4, 3, false), 2);
    EXPECT_EQ(sd_switch_step_down(4, 4, true), 1);
    EXPECT_EQ(sd_switch_step_down(4, 1, true), 0);
    EXPECT_EQ(sd_switch_step_down(1, 3, false), 2);
    EXPECT_EQ(sd_switch_step_down(1, 1, false), 1);
    EXPECT_EQ(sd_switch_step_down(3, 2, false), 2);
}

} // namespace
