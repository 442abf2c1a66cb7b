// The final-phase choice of the tuning traces every run of good phases as a path and the
// longest path beside the chosen window. Through an SDR104 card's insertion: the receive
// window 26..3 wraps past the last phase and is traced as one path from 26 to 3, ten
// phases long, its middle 31; the transmit window 8..21 as one path of 14 with middle 15.
// Both choices agree with the window search, and the trace changes no phase.
#include <string>

#include "e2e_sd_fixture.h"
#include "memlog_text.h"

#include "tavrel/frame/trace.h"

namespace {

struct path_case {
    const char* map;      // the direction's phase map as traced
    const char* lines[6]; // what follows, in order
};

const path_case paths[] = {
    {"TX(FST) phase_map = 0x003fff00",
     {"path[0].start = 8", "path[0].end = 21", "path[0].len = 14", "path[0].mid = 15",
      "\tNEW - phase_map:0x3fff00, max_len:14 final_phase:15", "\tOLD - phase_map:0x3fff00, max_len:14 final_phase:15"}},
    {"RX phase_map = 0xfc00000f",
     {"path[0].start = 26", "path[0].end = 3", "path[0].len = 10", "path[0].mid = 31",
      "\tNEW - phase_map:0xfc00000f, max_len:10 final_phase:31",
      "\tOLD - phase_map:0xfc00000f, max_len:10 final_phase:31"}},
};

class E2eSdPhasePaths : public e2e_sd::SdReaderTest {};

TEST_F(E2eSdPhasePaths, EachWindowIsTracedAsOnePath)
{
    MaskScope masks;
    reader_test::ReaderSetup setup;
    hwsim::cards::CardProfile sdr104;
    ASSERT_TRUE(hwsim::cards::builtin_profile("uhs-sdr104", &sdr104));
    setup.card_profile = sdr104;
    run_sd(
        setup,
        [&] {
            const std::string log = memlog_text();
            for (const path_case& c : paths) {
                const size_t from = log.find(c.map);
                ASSERT_NE(from, std::string::npos) << c.map << "\n" << log;
                size_t at = from;
                for (const char* line : c.lines) {
                    const size_t next = log.find(std::string(" : ") + line + "\n", at);
                    ASSERT_NE(next, std::string::npos) << c.map << ": " << line << "\n" << log.substr(from, 2000);
                    at = next + 1;
                }
                // One path only: no second run is traced before the choice.
                EXPECT_EQ(log.substr(from, at - from).find("path[1]"), std::string::npos) << c.map;
            }
            // The middle 31 moves by 10 / 2 - 3 to 1, the middle 15 by -14 / 2 + 5 to 13.
            EXPECT_EQ(int(card().conditions().sample_phase), 1);
            EXPECT_EQ(int(card().conditions().drive_phase), 13);
            write_and_read_back(64, 5, 16);
        },
        [](cr*) {
            dbg |= TAV_DBG_MEMLOG;
            dbgmem = TAV_DBG_SD;
        });
}

} // namespace
