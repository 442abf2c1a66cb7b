// Over-current protection: status bits 1-2 (SD) and 5-6 (Memory Stick) of the
// profile's status register, BIPR bit 22, the clear pulses of the control
// register, and on chips with gated detection (the kc41 family) the conditions
// under which an over-current is seen at all.
#include "chip.h"

namespace hwsim::kc {

namespace {
constexpr uint8_t kSdOver = 0x06, kMsOver = 0x60;
constexpr uint8_t kDetectSd = 0x0C, kDetectMs = 0xC0; // control register enables
constexpr uint8_t kClearSd = 0x03, kClearMs = 0x30;   // control register clear pulses
constexpr uint16_t kPowerDown = 0xFC00;
constexpr uint8_t kOcpCircuitOff = 0x02;
} // namespace

void Chip::inject_over_current(bool sd)
{
    ocp_pending_ |= sd ? kSdOver : kMsOver;
    detect_over_current();
}

void Chip::inject_second_supply_over_current()
{
    ocp2_pending_ |= kSdOver;
    detect_over_current();
}

// An injected over-current is one event. Without gating it latches at once;
// with gating it waits until the card side draws current (slot powered), the
// OCP circuit is powered and the side's detection is enabled, then latches.
void Chip::detect_over_current()
{
    if (ocp2_pending_ && profile_.ocp_status[1]) {
        regs_.set_bits(profile_.ocp_status[1], ocp2_pending_, true);
        ocp2_pending_ = 0;
        bipr_ |= irq::kOverCurrent;
        update_irq();
    }
    if (!ocp_pending_)
        return;
    uint8_t latch = ocp_pending_;
    if (profile_.ocp_gated) {
        const uint8_t ctl = regs_.peek(profile_.ocp_clear);
        const bool live = sd_slot_powered() && !(regs_.peek(kPowerDown) & kOcpCircuitOff);
        latch = uint8_t((live && (ctl & kDetectSd) ? kSdOver : 0) | (live && (ctl & kDetectMs) ? kMsOver : 0));
        latch &= ocp_pending_;
        if (!latch)
            return;
    }
    ocp_pending_ = uint8_t(ocp_pending_ & ~latch);
    regs_.set_bits(profile_.ocp_status[0], latch, true);
    bipr_ |= irq::kOverCurrent;
    update_irq();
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
