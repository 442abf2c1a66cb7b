// The card clock as the chip makes it: the fixed sources, the pq50's PLL set
// by 0x1A5..0x1AA (a setting it cannot lock to gives no clock), the chips
// without a PLL ignoring its registers, and the clock the SD and Memory Stick
// cards are given.
#include "hwsim/cards/ms_card.h"
#include "pq_fixture.h"

namespace pqtest {
namespace {

struct PllSetting {
    uint8_t mode;  // 0x1A5
    uint16_t init; // 0x1A6
    uint8_t sdm;   // 0x1AA
};
constexpr PllSetting kPll400{reg::kPllNoSpreadSpectrum, 0x5E35, 0x40};
constexpr PllSetting kPll416{reg::kPllSpreadSpectrum, 0x1FBE, 0x50};
constexpr PllSetting kPllMismatched{reg::kPllNoSpreadSpectrum, 0x1FBE, 0x40}; // the 416 count, the 400 selection
constexpr PllSetting kPllStopped{0, 0x5E35, 0x40};

struct ClockCase {
    const char* what;
    Variant v;
    const PllSetting* pll; // nullptr: as the chip came out of reset
    uint16_t select;       // 0x72
    uint32_t hz;           // the card clock that results
};

const ClockCase kCases[] = {
    {"crystal / 200", kPq50Mp, nullptr, 0xC701, 240000},
    {"50 MHz source", kPq10, nullptr, 0x0011, 50000000},
    {"150 MHz / 7", kPq20, nullptr, 0x0621, 21428571},
    {"pq50 PLL out of reset: 400 MHz / 4", kPq50Mp, nullptr, 0x0331, 100000000},
    {"pq50 PLL at 400 MHz, 0xB0 / 2", kPq50Shuttle, &kPll400, 0x01B1, 200000000},
    {"pq50 PLL at 416 MHz / 2", kPq50C8, &kPll416, 0x01B1, 208000000},
    {"pq50 PLL left at 416 MHz for 100 MHz", kPq50Mp, &kPll416, 0x0331, 104000000},
    {"pq50 PLL count of 416 with the selection of 400", kPq50Mp, &kPllMismatched, 0x0331, 0},
    {"pq50 PLL stopped", kPq50B8, &kPllStopped, 0x0331, 0},
    {"X2 leaves the clock alone", kPq50Mp, &kPll416, 0x01B3, 208000000},
    {"pq20 has no PLL: fixed 400 MHz", kPq20, &kPll416, 0x0331, 100000000},
    {"pq20 does not decode 0xB0", kPq20, &kPll416, 0x01B1, 200000000},
    {"pq10 fixed 400 MHz", kPq10, &kPll416, 0x0333, 100000000},
    {"no such source", kPq50Mp, nullptr, 0x0141, 0},
    {"clock off", kPq50Mp, nullptr, 0x0330, 0},
};

class PqClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(PqClock, SourcePllAndDividerMakeTheCardClock)
{
    const ClockCase& c = GetParam();
    PqMachine m(c.v);
    cards::MsProfile ms_profile;
    ASSERT_TRUE(cards::builtin_ms_profile("ms-pro", &ms_profile));
    cards::MsCard stick(ms_profile, m.sched);
    m.fn.insert_sd(&m.card);
    m.fn.insert_ms(&stick);
    m.wr(reg::kSlotPower1, reg::kSdSlot | reg::kMsSlot);
    m.wr(reg::kSlotPower2, reg::kSdSlot | reg::kMsSlot);
    m.wr(reg::kCardSelect, reg::kSdSlot);
    m.wr(reg::kSdXferCtrl, reg::kXferWrite); // the SD clock runs freely
    m.wr(reg::kClockSelect, 0xC701, 2);
    if (c.pll) {
        m.wr(reg::kPllUpdnCtrl, c.pll->mode);
        m.wr(reg::kPllInit, c.pll->init, 2);
        m.wr(reg::kPllSdmSel, c.pll->sdm);
    }
    m.wr(reg::kClockSelect, c.select, 2);
    EXPECT_EQ(m.fn.card_clock_hz(), c.hz);
    EXPECT_EQ(m.card.conditions().clock_hz, c.hz) << "the SD card runs at the clock the chip makes";

    // A clock that does not run reaches no card: the command gets no response.
    m.wr(reg::kSdStatus, 0xFFFFFFFF, 4);
    m.wr(reg::kSdEnable, 0x007F01FB, 4);
    m.wr(reg::kSdCommand, 0x40 | 13);
    m.wr(reg::kSdCmdControl, 0x60);
    m.sched.run_all();
    EXPECT_EQ(m.rd(reg::kSdStatus, 4), c.hz ? irq::kCommandDone : irq::kCommandDone | irq::kNoResponse);

    m.wr(reg::kCardSelect, reg::kMsSlot);
    EXPECT_EQ(stick.clock_hz(), c.hz) << "the Memory Stick runs at the same clock";
}

INSTANTIATE_TEST_SUITE_P(Table, PqClock, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClockCase>& i) { return case_name(i.param.what); });

// D3cold returns the PLL to its reset point (400 MHz, no spread spectrum):
// a clock set up at 416 MHz comes back at 400 until software sets the PLL again.
TEST(PqPll, D3coldReturnsThePllToItsResetPoint)
{
    PqMachine m(kPq50C8);
    const PhysAddr bar = m.fn.bar_address(0);
    m.wr(reg::kPllInit, kPll416.init, 2);
    m.wr(reg::kPllSdmSel, kPll416.sdm);
    m.wr(reg::kClockSelect, 0x01B1, 2);
    EXPECT_EQ(m.fn.card_clock_hz(), 208000000u);
    m.machine.set_main_power(PqMachine::kBus, 0, 0, false);
    m.machine.set_main_power(PqMachine::kBus, 0, 0, true);
    m.set_cfg(pci::BAR0, 4, uint32_t(bar));
    m.set_cfg(pci::COMMAND, 2, pci::COMMAND_MEMORY_SPACE | pci::COMMAND_BUS_MASTER);
    EXPECT_EQ(m.rd(reg::kPllUpdnCtrl), reg::kPllNoSpreadSpectrum);
    EXPECT_EQ(m.rd(reg::kPllInit, 2), 0x5E35u);
    EXPECT_EQ(m.rd(reg::kPllSdmSel), 0x40u);
    m.wr(reg::kClockSelect, 0x01B1, 2);
    EXPECT_EQ(m.fn.card_clock_hz(), 200000000u);
}

} // namespace
} // namespace pqtest
