// The bus mode a card ends in after its insertion, through the core's reset attempts:
// the tuned phases of the UHS-I modes (the middle of the card's window, moved by the
// mode's rule), and the fall-backs when a step of the way up does not hold.
#include <hwsim/cards/faults.h>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::cards::CardProfile;
using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using hwsim::cards::Timing;

CardProfile builtin(const char* name)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile(name, &p)) << name;
    return p;
}

struct mode_case {
    const char* name;
    CardProfile (*profile)();
    Fault fault;         // armed before the insertion when `faulty`
    bool faulty;
    ULONG speed_prior;   // 0: the chip's
    // expected
    ULONG mode;          // sd_type mode bits
    uint32_t bus_hz;
    int sample_phase;    // -1: not checked
    int drive_phase;
    bool no_uhs1;        // the card was barred from UHS-I
    UCHAR current_limit;
};

const mode_case cases[] = {
    // Tuning. SDR104 windows: receive 26..3 (wraps), transmit 8..21. The receive middle
    // 31 moves by 10 / 2 - 3 to 1; the transmit middle 15 by -14 / 2 + 5 to 13.
    {"Sdr104WrappingWindow", [] { return builtin("uhs-sdr104"); }, {}, false, 0, SD_TYPE_SDR104, 203000000, 1, 13, false, 3},
    // SDR50 receive window 4..19: middle 12, moved by 3 to 15.
    {"Sdr50Window", [] { return builtin("uhs-sdr50"); }, {}, false, 0, SD_TYPE_SDR50, 98000000, 15, -1, false, 1},
    // DDR50 receive window 10..21: middle 16, moved by 3 to 19.
    {"Ddr50Window", [] { return builtin("uhs-ddr50"); }, {}, false, 0x01020304, SD_TYPE_DDR50, 49000000, 19, -1, false, 1},
    // A transmit window narrower than the ten phases asked for: the tuning fails, the
    // stored phase fails too, and the card is barred from UHS-I.
    {"TooNarrowTransmitWindow",
     [] {
         CardProfile p = builtin("uhs-sdr104");
         p.drive_windows[unsigned(Timing::Sdr104)] = {8, 6};
         return p;
     },
     {}, false, 0, SD_TYPE_HS, 49000000, -1, -1, true, 0},

    // Fall-backs. SDR104 busy in the card: the switch steps down and the card runs SDR50.
    {"Sdr104Refused",
     [] {
         CardProfile p = builtin("uhs-sdr104");
         p.switch_status[29] |= 0x08;
         return p;
     },
     {}, false, 0, SD_TYPE_SDR50, 98000000, -1, -1, false, 3},
    // CMD11 lines that do not go low, or never come back: after the alternate bank setting
    // the card is barred from 1.8 V and runs high speed.
    {"Cmd11LinesStayHigh", [] { return builtin("uhs-sdr104"); }, Fault{FaultKind::SwitchLinesStayHigh, 11, false, 1, 0},
     true, 0, SD_TYPE_HS, 49000000, -1, -1, true, 0},
    {"Cmd11LinesHeldLow", [] { return builtin("uhs-sdr104"); }, Fault{FaultKind::SwitchLinesHeldLow, 11, false, 1, 0},
     true, 0, SD_TYPE_HS, 49000000, -1, -1, true, 0},
    // A card that garbles everything at 203 MHz leaves every tuning map empty.
    {"EmptyTuningMap",
     [] {
         CardProfile p = builtin("uhs-sdr104");
         p.max_clock_hz = 150000000;
         return p;
     },
     {}, false, 0, SD_TYPE_HS, 49000000, -1, -1, true, 0},
    // Every current limit above the default busy: the card keeps SDR104 at the default.
    {"BadCurrentLimit",
     [] {
         CardProfile p = builtin("uhs-sdr104");
         p.switch_status[23] |= 0x0E;
         return p;
     },
     {}, false, 0, SD_TYPE_SDR104, 203000000, -1, -1, false, 0},
};

void PrintTo(const mode_case& c, std::ostream* os) { *os << c.name; }

class E2eSdBusMode : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(E2eSdBusMode, AfterTheInsertion)
{
    const mode_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.card_profile = c.profile();
    run_sd(
        setup,
        [&] {
            EXPECT_EQ(sd()->sd_type & 0x7F01, c.mode);
            EXPECT_EQ(card().conditions().clock_hz, c.bus_hz);
            if (c.sample_phase >= 0) {
                EXPECT_EQ(int(card().conditions().sample_phase), c.sample_phase);
            }
            if (c.drive_phase >= 0) {
                EXPECT_EQ(int(card().conditions().drive_phase), c.drive_phase);
            }
            EXPECT_EQ((sd_record()->fallback_flags & SD_FB_NO_UHS1) != 0, c.no_uhs1);
            EXPECT_EQ(sd()->sd_current_limit, c.current_limit);
            const std::vector<UCHAR> data = pattern(8192, 4);
            ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
            std::vector<UCHAR> got;
            ASSERT_EQ(read(64, 16, &got).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_EQ(got, data);
        },
        [&](cr* core) {
            if (c.speed_prior != 0)
                core->option.SdSpeedPrior = c.speed_prior;
            if (c.faulty) {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                card().faults().add(c.fault);
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdBusMode, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<mode_case>& info) { return info.param.name; });

} // namespace
