// The link's ASPM as the chip model keeps it: a state is entered only where both ends
// enable it (the chip's Link Control, unless 0xFE57 forces it, and 0xFE59 bit 3 keeping
// the chip out), 0xFE7A shows it, a link that may no longer enter L1 takes its exit time
// to leave (kc31/kc31a cannot read 0xFD66 meanwhile), and a data transfer started while
// the link may enter L0s or L1 is counted on the chips that must keep ASPM off for I/O.
#include "kc_fixture.h"

namespace kctest {
namespace {

constexpr uint16_t kLinkControl = 0x80;
constexpr uint8_t kL0Idle = 0x11, kL0Armed = 0x21, kLeavingL1Idle = 0x14;

class KcLinkPower : public KcTest {
protected:
    explicit KcLinkPower(ChipId id = ChipId::kc31) : KcTest(id) {}
    // The chip's Link Control low byte through its configuration window.
    void link_control(uint8_t value)
    {
        port_write(0xFE35, 0xFF, uint8_t(kLinkControl));
        port_write(0xFE36, 0xFF, uint8_t(kLinkControl >> 8));
        port_write(0xFE37, 0xFF, value);
        port_write(0xFE3B, 0xFF, 0x81);
    }
    // A port read that may not complete: false while bit 31 stays set.
    bool port_answers(uint16_t addr)
    {
        chip.host_write(host::kPort, 4, 0x80000000u | uint32_t(addr & 0x3FFF) << 16);
        return !(chip.host_read(host::kPort) & 0x80000000u);
    }
};

struct AspmCase {
    const char* name;
    uint8_t upstream;  // the port's Link Control bits 1:0
    uint8_t force_ctl; // 0xFE57
    uint8_t block;     // 0xFE59
    uint8_t own;       // the chip's Link Control bits 1:0
    uint8_t aspm;      // states the link may enter
};

const AspmCase aspm_cases[] = {
    {"l1_at_both_ends", 3, 0x00, 0x00, 2, 2},
    {"port_enables_l0s_only", 1, 0x00, 0x00, 3, 1},
    {"port_enables_nothing", 0, 0x00, 0x00, 3, 0},
    {"chip_enables_nothing", 3, 0x00, 0x00, 0, 0},
    {"forced_off_over_link_control", 3, 0x30, 0x00, 3, 0},
    {"forced_l1_without_link_control", 3, 0x32, 0x00, 0, 2},
    {"l0s_forced_off_l1_from_link_control", 3, 0x10, 0x00, 3, 2},
    {"kept_out_by_fe59_bit_3", 3, 0x00, 0x08, 3, 0},
    {"fe59_bits_2_1_leave_it", 3, 0x00, 0x06, 3, 3},
};

class KcLinkAspm : public KcLinkPower, public ::testing::WithParamInterface<AspmCase> {};

TEST_P(KcLinkAspm, BothEndsAndTheChipsRegistersDecide)
{
    const AspmCase& c = GetParam();
    cfg.set_upstream_aspm(c.upstream);
    port_write(0xFE59, 0xFF, c.block);
    port_write(0xFE57, 0xFF, c.force_ctl);
    link_control(c.own);
    EXPECT_EQ(chip.link_aspm(), c.aspm);
    EXPECT_EQ(port_read(0xFE7A), c.aspm ? kL0Armed : kL0Idle);
}

INSTANTIATE_TEST_SUITE_P(Cases, KcLinkAspm, ::testing::ValuesIn(aspm_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChipCase {
    ChipId chip;
    bool fd66_unreadable_leaving_l1;
    bool aspm_off_for_io;
};

class KcLinkChips : public KcLinkPower, public ::testing::WithParamInterface<ChipCase> {
protected:
    KcLinkChips() : KcLinkPower(GetParam().chip) {}
};

// Taking L1 away (here the chip's Link Control) starts the exit: 0xFE7A shows the link
// leaving L1 and, on kc31/kc31a, the port cannot read 0xFD66 until the exit time is over.
// Taking it away again while it is away starts nothing.
TEST_P(KcLinkChips, LeavingL1TakesTheExitTime)
{
    chip.set_l1_exit_time(100'000);
    link_control(0x02);
    EXPECT_TRUE(port_answers(0xFD66)) << "a link in L1 wakes for the access";
    link_control(0x00);
    EXPECT_EQ(port_read(0xFE7A), kLeavingL1Idle);
    EXPECT_EQ(port_answers(0xFD66), !GetParam().fd66_unreadable_leaving_l1);
    sched.advance_by(99'000);
    EXPECT_EQ(port_answers(0xFD66), !GetParam().fd66_unreadable_leaving_l1);
    sched.advance_by(1'000);
    EXPECT_TRUE(port_answers(0xFD66));
    EXPECT_EQ(port_read(0xFE7A), kL0Idle);
    port_write(0xFE57, 0x33, 0x30);
    EXPECT_EQ(port_read(0xFE7A), kL0Idle);
}

// A DMA start while the link may enter L1 is counted where ASPM must be off for I/O;
// one with ASPM off is not.
TEST_P(KcLinkChips, TransfersStartedWithAspmOnAreCounted)
{
    link_control(0x02);
    chip.host_write(host::kDataAddr, 4, uint32_t(mem.base()));
    chip.host_write(host::kDataCtrl, 4, 0x80000000u | 512);
    EXPECT_EQ(chip.transfers_started_with_aspm(), GetParam().aspm_off_for_io ? 1u : 0u);
    chip.host_write(host::kDataCtrl, 4, host::kStop);
    link_control(0x00);
    chip.host_write(host::kDataCtrl, 4, 0x80000000u | 512);
    EXPECT_EQ(chip.transfers_started_with_aspm(), GetParam().aspm_off_for_io ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Chips, KcLinkChips,
                         ::testing::Values(ChipCase{ChipId::kc31, true, true}, ChipCase{ChipId::kc31a, true, true},
                                           ChipCase{ChipId::kc32, false, true}, ChipCase{ChipId::kc53, false, true},
                                           ChipCase{ChipId::kc41, false, false}),
                         [](const auto& info) { return std::string(profile(info.param.chip).name); });

} // namespace
} // namespace kctest
