// The stop rules of open-ended transfers and the rungs of the legacy read/write recovery.
#include <gtest/gtest.h>

#include "tavrel/core/cards/sd_ladder.h"
#include "tavrel/core/cards/sd_stop_rules.h"

namespace {

sd_card last(ULONG sd_type, ULONG dir, ULONG count)
{
    sd_card sd = {};
    sd.sd_type = sd_type;
    sd.last_dir = dir;
    sd.last_sec_cnt = count;
    sd.last_lba = 100;
    return sd;
}

TEST(SdStopRules, StatusAroundTheStop)
{
    // Bus mode, direction and length together decide on the CMD13 checks. HS, SDR104 and HS52 skip
    // both even for 8 sectors, a short default-speed write skips just the one before the stop, and
    // a 128-sector read skips both.
    struct row {
        ULONG sd_type, dir, count;
        bool before, after;
    } rows[] = {
        {0, SD_DIR_READ, 64, true, true},    // default speed short read: CMD13, CMD12, CMD13
        {0, SD_DIR_READ, 128, false, false}, // 128 sectors: CMD12 only
        {0, SD_DIR_WRITE, 8, false, true},   // short write: CMD12, CMD13
        {SD_TYPE_HS, SD_DIR_READ, 8, false, false},
        {SD_TYPE_SDR104, SD_DIR_READ, 8, false, false},
        {SD_TYPE_MMC, SD_DIR_READ, 8, true, true},
        {SD_TYPE_MMC | SD_TYPE_MMC_HS52, SD_DIR_READ, 8, false, false},
    };
    for (const row& r : rows) {
        const sd_card sd = last(r.sd_type, r.dir, r.count);
        EXPECT_EQ(sd_stop_status_before(&sd), r.before) << r.sd_type << " " << r.dir << " " << r.count;
        EXPECT_EQ(sd_stop_status_after(&sd), r.after) << r.sd_type << " " << r.dir << " " << r.count;
    }
}

TEST(SdStopRules, ContinuationNeedsSameDirectionAndNextSector)
{
    const sd_card sd = last(SD_TYPE_SDR104, SD_DIR_READ, 8); // sectors 100..107
    // The expected sector is last_lba + last_sec_cnt = 100 + 8 = 108.
    EXPECT_TRUE(sd_continues(&sd, SD_DIR_READ, 108));
    EXPECT_FALSE(sd_continues(&sd, SD_DIR_WRITE, 108)); // direction change
    EXPECT_FALSE(sd_continues(&sd, SD_DIR_READ, 200));  // jump
    EXPECT_FALSE(sd_continues(&sd, SD_DIR_READ, 100));  // re-read
}

TEST(SdLegacyLadder, CrcErrorsClimbOneRungPerAttempt)
{
    // The caller passes the attempt number, so the rows don't depend on each other. A time-out on
    // SDR50 goes at attempt 0 to the rung that CRC errors on SDR104 reach at attempt 2. At attempt
    // 3 SDR104 and HS have no rung left, while default speed still resets.
    struct row {
        ULONG sd_type;
        UCHAR err;
        ULONG attempt;
        sd_rung rung;
    } rows[] = {
        {SD_TYPE_SDR104, SD_ERR_CRC, 0, sd_rung::retune},
        {SD_TYPE_SDR104, SD_ERR_CRC, 1, sd_rung::reset},
        {SD_TYPE_SDR104, SD_ERR_CRC, 2, sd_rung::no_uhs1_reset},
        {SD_TYPE_SDR104, SD_ERR_CRC, 3, sd_rung::none},
        {SD_TYPE_HS, SD_ERR_CRC, 0, sd_rung::hs_retune},
        {SD_TYPE_HS, SD_ERR_CRC, 1, sd_rung::reset},
        {SD_TYPE_HS, SD_ERR_CRC, 2, sd_rung::retune_reset},
        {SD_TYPE_HS, SD_ERR_CRC, 3, sd_rung::none},
        {0, SD_ERR_CRC, 3, sd_rung::reset},
        {SD_TYPE_MMC | SD_TYPE_MMC_4BIT, SD_ERR_CRC, 2, sd_rung::mmc_reidentify},
        {SD_TYPE_MMC, SD_ERR_CRC, 0, sd_rung::reset},
        {SD_TYPE_SDR50, SD_ERR_TIMEOUT, 0, sd_rung::no_uhs1_reset},
        {SD_TYPE_HS, SD_ERR_TIMEOUT, 0, sd_rung::reset},
    };
    for (const row& r : rows)
        EXPECT_EQ(sd_legacy_rung(r.sd_type, r.err, r.attempt, 100, false), r.rung)
            << std::hex << r.sd_type << " attempt " << r.attempt;
}

TEST(SdLegacyLadder, Ddr200RetunesWhileTheClockIsHigh)
{
    // With no error flag passed, the clock (fourth argument), the attempt and the last argument
    // decide. At 400 the ladder retunes at attempt 1 and leaves DDR200 at attempt 2, but with the
    // last argument true it still retunes at attempt 3. At 320 it leaves DDR200 even at attempt 0
    // with that argument true.
    EXPECT_EQ(sd_legacy_rung(SD_TYPE_DDR200, 0, 1, 400, false), sd_rung::ddr200_retune);
    EXPECT_EQ(sd_legacy_rung(SD_TYPE_DDR200, 0, 2, 400, false), sd_rung::ddr200_exit);
    EXPECT_EQ(sd_legacy_rung(SD_TYPE_DDR200, 0, 3, 400, true), sd_rung::ddr200_retune);
    EXPECT_EQ(sd_legacy_rung(SD_TYPE_DDR200, 0, 0, 320, true), sd_rung::ddr200_exit);
}

} // namespace
