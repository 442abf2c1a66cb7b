// UHS-I: the choice of the sampling phase among the 16, a card whose window
// wraps from the last phase to the first, and the fall-backs when the voltage
// switch or tuning fails.
#include <orlune/sd/sd_card.h>

#include "pq_sd_fixture.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::FaultPhase;
using hwsim::cards::Timing;

// Windows run from phase 0 to 15 without wrapping; the longest wins, the
// earlier one on a tie; the middle is rounded down.
TEST(PqTuningWindow, LongestWindowWithoutWrap)
{
    struct Case {
        std::vector<int> passing;
        UCHAR phase;
    };
    const Case cases[] = {
        {{3, 4, 5, 6, 9, 10, 11, 12, 13, 14}, 11},
        {{2, 3, 4, 5, 8, 9, 10, 11}, 3},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 7},
        {{14, 15, 0, 1}, 0},
        {{5}, 5},
        {{}, 0xFF},
    };
    for (const Case& c : cases) {
        UCHAR passed[16] = {};
        for (int p : c.passing)
            passed[p] = 1;
        EXPECT_EQ(sd30_choose_phase(passed), c.phase) << ::testing::PrintToString(c.passing);
    }
}

class PqUhs : public pq_test::PqSdTest {
protected:
    UCHAR sampling_phase() { return reader->regs().peek(hwsim::pq::reg::kSdClockDelay) & 0x0F; }
};

// The SDR104 card's window wraps (card phases 26..3, the chip's 13..15 and
// 0..1): the driver takes 13..15 and samples at 14; data then moves cleanly.
TEST_F(PqUhs, WindowThatWrapsIsTakenWithoutTheWrap)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::cards::SdCard* card = make_card("uhs-sdr104");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(card->mode(), Timing::Sdr104);
        EXPECT_EQ(sampling_phase(), 14);
        EXPECT_EQ(disk->write(10, pattern(64, 4), 512).status, STATUS_SUCCESS);
        std::vector<UCHAR> back;
        EXPECT_EQ(disk->read(10, 64, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(64, 4));
        stop_disk();
    });
}

// A failed voltage switch re-initialises the card at once without UHS-I;
// tuning that never passes steps the UHS clock down and then gives UHS-I up;
// CMD19 failing while ACMD13 passes still tunes.
TEST_F(PqUhs, FallBacks)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        Timing mode;
        ULONG clock;
    };
    Fault lines_high;
    lines_high.kind = FaultKind::SwitchLinesStayHigh;
    lines_high.command = 11;
    Fault lines_low = lines_high;
    lines_low.kind = FaultKind::SwitchLinesHeldLow;
    Fault cmd19 = {};
    cmd19.kind = FaultKind::DataCrc;
    cmd19.command = 19;
    cmd19.phase = FaultPhase::Data;
    cmd19.times = 0;
    Fault acmd13 = cmd19;
    acmd13.command = 13;
    acmd13.app = true;
    const Case cases[] = {
        {"CMD11 lines stay high", {lines_high}, Timing::HighSpeed, 50000},
        {"CMD11 lines held low", {lines_low}, Timing::HighSpeed, 50000},
        {"CMD19 fails, ACMD13 passes", {cmd19}, Timing::Sdr104, 208000},
        {"no probe passes", {cmd19, acmd13}, Timing::HighSpeed, 50000},
    };
    plug(hwsim::pq::kPq20);
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            hwsim::cards::SdCard* card = make_card("uhs-sdr104");
            for (const Fault& f : c.faults)
                card->faults().add(f);
            reader->insert_sd(card);
            ntsim_test::StandInDisk* disk = start_disk();
            ASSERT_NE(disk, nullptr);
            EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, MEDIA_CARD_PRESENT);
            EXPECT_EQ(card->mode(), c.mode);
            EXPECT_EQ(pdx()->sd->clock, c.clock);
            std::vector<UCHAR> back;
            EXPECT_EQ(disk->read(0, 8, 512, &back).status, STATUS_SUCCESS);
            stop_disk();
            reader->remove_sd();
        }
    });
}

// A 416 MHz PLL setting from the registry that the pq50's PLL cannot lock
// to leaves 208 MHz without a clock: tuning gets no answer and the driver
// steps down to 194 MHz, which the PLL makes at its 400 MHz point; the card
// keeps SDR104 and moves data there.
TEST_F(PqUhs, PllSettingTheChipCannotLockToCostsOnlyTheTopClock)
{
    plug(hwsim::pq::kPq50C8);
    hwsim::cards::SdCard* card = make_card("uhs-sdr104");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk({{u"uExtPllSdmSel416", 0x51}});
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(card->mode(), Timing::Sdr104);
        EXPECT_EQ(pdx()->sd->clock, 194000u);
        EXPECT_EQ(reader->card_clock_hz(), 200000000u);
        EXPECT_EQ(disk->write(10, pattern(64, 5), 512).status, STATUS_SUCCESS);
        std::vector<UCHAR> back;
        EXPECT_EQ(disk->read(10, 64, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(64, 5));
        stop_disk();
    });
}

} // namespace
