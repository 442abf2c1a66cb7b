// The SD bus clock and timing the chip gives the card: halved in the legacy and DDR
// timings (SD_CFG1 bits 3:2), passed through in SDR, divided for identification,
// stopped by SD_BUS_STAT.
#include "kc_fixture.h"

namespace kctest {
namespace {

using KcSdClock = KcTest;

struct clock_case {
    const char* name;
    uint8_t div, source, cfg1, bus_stat;
    uint32_t hz;
    cards::Timing timing;
};

// 0xFC03/0xFC04 0x26/1 is a 50 MHz card clock, 0x14/4 200 MHz, 0x15/1 100 MHz.
const clock_case kClockCases[] = {
    {"LegacyHalves", 0x26, 1, 0x01, 0x00, 25000000, cards::Timing::DefaultSpeed},
    {"HighSpeedAbove25", 0x15, 1, 0x01, 0x00, 50000000, cards::Timing::HighSpeed},
    {"IdentificationDivider128", 0x26, 1, 0x81, 0x00, 25000000 / 128, cards::Timing::DefaultSpeed},
    {"IdentificationDivider256", 0x26, 1, 0xC1, 0x00, 25000000 / 256, cards::Timing::DefaultSpeed},
    {"SdrPassesThrough", 0x14, 4, 0x19, 0x00, 200000000, cards::Timing::Sdr104},
    {"Sdr50", 0x15, 1, 0x19, 0x00, 100000000, cards::Timing::Sdr50},
    {"FifoResetBitLeavesTheTiming", 0x14, 4, 0x09, 0x00, 200000000, cards::Timing::Sdr104},
    {"DdrHalves", 0x15, 1, 0x15, 0x00, 50000000, cards::Timing::Ddr50},
    {"ClockToggleKeepsTheClock", 0x26, 1, 0x01, 0x80, 25000000, cards::Timing::DefaultSpeed},
    {"ForceStopStopsIt", 0x26, 1, 0x01, 0x40, 0, cards::Timing::DefaultSpeed},
};

class KcSdClockTable : public KcSdClock, public ::testing::WithParamInterface<clock_case> {};

TEST_P(KcSdClockTable, BusClockAndTiming)
{
    const clock_case& c = GetParam();
    power_sd();
    send({wr(0xFC03, 0xFF, c.div), wr(0xFC04, 0xFF, c.source), wr(0xFDA0, 0xFF, c.cfg1),
          wr(0xFDA5, 0xC0, c.bus_stat)});
    sched.run_all();
    EXPECT_EQ(card.conditions().clock_hz, c.hz);
    if (c.hz != 0) {
        EXPECT_EQ(card.conditions().timing, c.timing);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KcSdClockTable, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<clock_case>& info) { return info.param.name; });

// SD_BUS_STAT keeps the clock bits written and shows the live line levels below them.
TEST_F(KcSdClock, BusStatKeepsClockBitsOverLiveLines)
{
    power_sd();
    EXPECT_EQ(port_write(0xFDA5, 0xC0, 0x80) & 0xC0, 0x80);
    EXPECT_EQ(port_write(0xFDA5, 0xFF, 0x40) & 0xC0, 0x40) << "line bits are not written";
    EXPECT_EQ(port_read(0xFDA5) & 0x1F, 0x1F) << "idle card: CMD and DAT high";
}

} // namespace
} // namespace kctest
