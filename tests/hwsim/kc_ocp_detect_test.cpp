// Over-current detection of kc31, kc31a, kc32 and kc53: an over-current latches only while
// the slot is powered, the OCP circuit is on (0xFC00 bit 1 clear), detection is enabled
// (0xFD6A bits 3:2; kc32/kc53 also 0xFF72 bits 1 and 4), the current reaches the
// threshold (400 mA + 100 mA per code step: 0xFD6D bits 2:0, kc32/kc53 0xFF72 bits 7:5)
// and a glitch outlasts the filter (50 us per step of 0xFD6C bits 3:0).
#include "kc_fixture.h"

namespace kctest {
namespace {

struct OcpChip {
    ChipId chip;
    RegCond second_enable; // mask 0: none
    uint16_t threshold;
    uint8_t threshold_shift;
};

const OcpChip ocp_chips[] = {
    {ChipId::kc31, {}, 0xFD6D, 0},
    {ChipId::kc31a, {}, 0xFD6D, 0},
    {ChipId::kc32, {0xFF72, 0x12, 0x12}, 0xFF72, 5},
    {ChipId::kc53, {0xFF72, 0x12, 0x12}, 0xFF72, 5},
};

constexpr uint8_t kSdOver = 0x06;
constexpr uint8_t kGlitchCode = 4; // 200 us
constexpr uint8_t kThresholdCode = 2; // 600 mA

struct OcpCase {
    const char* name;
    unsigned milliamps;
    Nanoseconds duration = 0; // 0: lasting
    uint8_t threshold_code = kThresholdCode;
    bool circuit_off = false;
    bool detect_off = false;
    bool second_enable_off = false;
    bool slot_off = false;
    bool latched = false;
};

const OcpCase ocp_cases[] = {
    {.name = "short_with_everything_on", .milliamps = 3000, .latched = true},
    {.name = "ocp_circuit_powered_down", .milliamps = 3000, .circuit_off = true},
    {.name = "detection_not_enabled", .milliamps = 3000, .detect_off = true},
    {.name = "second_enable_clear", .milliamps = 3000, .second_enable_off = true},
    {.name = "slot_unpowered", .milliamps = 3000, .slot_off = true},
    {.name = "below_the_threshold", .milliamps = 599},
    {.name = "at_the_threshold", .milliamps = 600, .latched = true},
    {.name = "below_a_higher_threshold", .milliamps = 900, .threshold_code = 6},
    {.name = "glitch_within_the_filter", .milliamps = 3000, .duration = 200'000},
    {.name = "glitch_outlasting_the_filter", .milliamps = 3000, .duration = 201'000, .latched = true},
    {.name = "glitch_below_the_threshold", .milliamps = 500, .duration = 1'000'000},
};

class KcOcpDetect : public KcTest, public ::testing::WithParamInterface<std::tuple<OcpChip, OcpCase>> {
protected:
    KcOcpDetect() : KcTest(std::get<0>(GetParam()).chip) {}
    const OcpChip& oc() const { return std::get<0>(GetParam()); }
    void threshold(uint8_t code)
    {
        port_write(oc().threshold, uint8_t(0x07 << oc().threshold_shift), uint8_t(code << oc().threshold_shift));
    }
    void second_enable(bool on)
    {
        const RegCond& e = oc().second_enable;
        if (e.mask)
            port_write(e.reg, e.mask, on ? e.value : uint8_t(~e.value));
    }
    // Slot powered, OCP circuit on, detection enabled, threshold and glitch filter set.
    void detection_on()
    {
        power_chip_slot();
        port_write(0xFC00, 0x02, 0x00);
        port_write(0xFD6A, 0x0C, 0x0C);
        second_enable(true);
        threshold(kThresholdCode);
        port_write(0xFD6C, 0x0F, kGlitchCode);
    }
};

TEST_P(KcOcpDetect, LatchesOnlyWhatTheDetectionSees)
{
    const OcpCase& c = std::get<1>(GetParam());
    if (c.second_enable_off && !oc().second_enable.mask)
        GTEST_SKIP() << "the chip has no second enable";
    detection_on();
    threshold(c.threshold_code);
    if (c.circuit_off)
        port_write(0xFC00, 0x02, 0x02);
    if (c.detect_off)
        port_write(0xFD6A, 0x0C, 0x00);
    if (c.second_enable_off)
        second_enable(false);
    if (c.slot_off) {
        const RegCond& on = chip.profile().slot_power[1];
        port_write(on.reg, on.mask, uint8_t(~on.value));
    }
    chip.inject_over_current(true, {c.milliamps, c.duration});
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, c.latched ? kSdOver : 0);
    EXPECT_EQ((bipr() & irq::kOverCurrent) != 0, c.latched);
}

INSTANTIATE_TEST_SUITE_P(Cases, KcOcpDetect, ::testing::Combine(::testing::ValuesIn(ocp_chips), ::testing::ValuesIn(ocp_cases)),
                         [](const auto& info) {
                             return std::string(profile(std::get<0>(info.param).chip).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class KcOcpLasting : public KcOcpDetect {};

// A lasting over-current waits for what kept it unseen: the OCP circuit powered up, then a
// threshold lowered below its current. A glitch that came while the circuit was off is gone.
TEST_P(KcOcpLasting, WaitsUntilTheDetectionSeesIt)
{
    detection_on();
    port_write(0xFC00, 0x02, 0x02);
    chip.inject_over_current(true, {3000, 1'000'000});
    chip.inject_over_current(true, {3000, 0});
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, 0);
    port_write(0xFC00, 0x02, 0x00);
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, kSdOver);
    port_write(0xFD6A, 0x03, 0x03);
    port_write(0xFD6A, 0x03, 0x00);
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, 0) << "one event, latched once; the glitch was not seen";

    threshold(6);
    chip.inject_over_current(true, {800, 0});
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, 0);
    threshold(3);
    EXPECT_EQ(port_read(0xFD6E) & kSdOver, kSdOver);
}

INSTANTIATE_TEST_SUITE_P(Chips, KcOcpLasting, ::testing::Combine(::testing::ValuesIn(ocp_chips), ::testing::Values(ocp_cases[0])),
                         [](const auto& info) { return std::string(profile(std::get<0>(info.param).chip).name); });

} // namespace
} // namespace kctest
