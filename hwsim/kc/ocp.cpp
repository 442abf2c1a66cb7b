// Over-current protection: status bits 1-2 (SD) and 5-6 (Memory Stick) of the
// profile's status register, BIPR bit 22, the clear pulses of the control
// register, and on chips with gated detection the conditions under which an
// over-current is seen at all: power, enables, threshold and glitch filter.
#include "chip.h"

#include <bit>

namespace hwsim::kc {

namespace {
constexpr uint8_t kSdOver = 0x06, kMsOver = 0x60;
constexpr uint8_t kDetectSd = 0x0C; // control register's SD enables (the Memory Stick's: the profile's)
constexpr uint8_t kClearSd = 0x03, kClearMs = 0x30;   // control register clear pulses
constexpr uint16_t kPowerDown = 0xFC00;
constexpr uint8_t kOcpCircuitOff = 0x02;
} // namespace

void Chip::inject_over_current(bool sd, OverCurrent oc)
{
    const uint8_t side = sd ? kSdOver : kMsOver;
    if (oc.duration != 0) {
        if (!profile_.ocp_gated || ocp_sees(side, oc.milliamps, oc.duration))
            latch_over_current(side);
        return;
    }
    ocp_pending_ |= side;
    ocp_milliamps_[sd ? 0 : 1] = oc.milliamps;
    detect_over_current();
}

void Chip::ocp_status_read(uint16_t addr)
{
    if (!ocp_after_read_ || addr != profile_.ocp_status[0])
        return;
    const bool sd = ocp_after_read_ == kSdOver;
    ocp_after_read_ = 0;
    inject_over_current(sd);
}

void Chip::inject_second_supply_over_current()
{
    ocp2_pending_ |= kSdOver;
    detect_over_current();
}

// The detection sees an over-current while the card side draws current (slot powered),
// the OCP circuit is powered and the side's detection is enabled, the current reaches the
// threshold (400 mA + 100 mA per step of the code) and a glitch outlasts the filter
// (50 us per step of bits 3:0; a lasting over-current passes any filter).
bool Chip::ocp_sees(uint8_t side, unsigned milliamps, Nanoseconds duration) const
{
    constexpr unsigned kBaseMa = 400, kStepMa = 100;
    constexpr Nanoseconds kGlitchStep = 50'000;
    const OcpDetect& d = profile_.ocp_detect;
    const uint8_t ctl = regs_.peek(profile_.ocp_clear);
    const uint8_t enable = side == kSdOver ? kDetectSd : d.ms_enable;
    if (!sd_slot_powered() || (regs_.peek(kPowerDown) & kOcpCircuitOff) || !(ctl & enable) || !holds(regs_, d.enable))
        return false;
    if (d.threshold_mask) {
        const unsigned code =
            unsigned(regs_.peek(d.threshold) & d.threshold_mask) >> std::countr_zero(d.threshold_mask);
        if (milliamps < kBaseMa + kStepMa * code)
            return false;
    }
    return duration == 0 || !d.glitch || duration > kGlitchStep * (regs_.peek(d.glitch) & 0x0F);
}

void Chip::latch_over_current(uint8_t side)
{
    regs_.set_bits(profile_.ocp_status[0], side, true);
    bipr_ |= irq::kOverCurrent;
    update_irq();
}

// A lasting over-current is one event. Without gating it latches at once; with gating it
// waits until the chip sees it (ocp_sees), then latches.
void Chip::detect_over_current()
{
    if (ocp2_pending_ && profile_.ocp_status[1]) {
        regs_.set_bits(profile_.ocp_status[1], ocp2_pending_, true);
        ocp2_pending_ = 0;
        bipr_ |= irq::kOverCurrent;
        update_irq();
    }
    uint8_t latch = 0;
    for (const uint8_t side : {kSdOver, kMsOver})
        if ((ocp_pending_ & side) &&
            (!profile_.ocp_gated || ocp_sees(side, ocp_milliamps_[side == kSdOver ? 0 : 1], 0)))
            latch |= side;
    if (!latch)
        return;
    ocp_pending_ = uint8_t(ocp_pending_ & ~latch);
    latch_over_current(latch);
}

// A clear pulse: chips with a Memory Stick clear (bits 5:4) clear each side
// with its own bits; the others clear every status with bits 1:0. BIPR bit 22
// drops once no over-current is left.
void Chip::ocp_cleared(uint8_t written)
{
    uint8_t clear = 0xFF;
    if (profile_.ocp_clear_bits & kClearMs)
        clear = uint8_t((written & kClearSd ? kSdOver : 0) | (written & kClearMs ? kMsOver : 0));
    bool left = false;
    for (uint16_t s : profile_.ocp_status)
        if (s && !(profile_.ocp_clear2 && s == profile_.ocp_status[1])) {
            regs_.set_bits(s, clear, false);
            left = left || (regs_.peek(s) & (kSdOver | kMsOver));
        }
    if (!left && !(profile_.ocp_clear2 && (regs_.peek(profile_.ocp_status[1]) & kSdOver)))
        bipr_ &= ~irq::kOverCurrent;
    update_irq();
}

// kc51's second control clears the second status register alone.
void Chip::ocp2_cleared()
{
    regs_.set_bits(profile_.ocp_status[1], 0xFF, false);
    if (!(regs_.peek(profile_.ocp_status[0]) & (kSdOver | kMsOver)))
        bipr_ &= ~irq::kOverCurrent;
    update_irq();
}

} // namespace hwsim::kc
