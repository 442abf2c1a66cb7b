#include "clock.h"

#include "registers.h"

namespace hwsim::pq {

namespace {

// The fixed sources of every chip, and the one pq10 and pq20 have in place of
// the PLL.
constexpr uint32_t kCrystal48Hz = 48000000, kSource50Hz = 50000000, kSource150Hz = 150000000;
constexpr uint32_t kFixedHighHz = 400000000;

uint16_t reg16(const RegisterBank& r, uint32_t at) { return uint16_t(r.peek(at) | r.peek(at + 1) << 8); }

} // namespace

uint32_t pll_hz(const Profile& p, const RegisterBank& r)
{
    if (!p.pll)
        return 0;
    const uint8_t mode = r.peek(reg::kPllUpdnCtrl);
    if (mode != reg::kPllSpreadSpectrum && mode != reg::kPllNoSpreadSpectrum)
        return 0;
    // Spread spectrum moves the frequency around its mean; the card is
    // clocked at the mean.
    const uint16_t init = reg16(r, reg::kPllInit);
    const uint8_t sdm = r.peek(reg::kPllSdmSel);
    for (const PllPoint& point : kPllPoints)
        if (point.init_count == init && point.sdm_select == sdm)
            return point.hz;
    return 0;
}

// On a pq50 sources 0x30 and 0xB0 both take the PLL's output (bit 7 picks its
// high-speed path); pq10 and pq20 do not decode bit 7, and their 0x30 is a
// fixed 400 MHz source.
uint32_t card_clock_hz(const Profile& p, const RegisterBank& r)
{
    const uint16_t v = reg16(r, reg::kClockSelect);
    if (!(v & reg::kClockOn))
        return 0;
    uint8_t source = uint8_t(v & reg::kClockSourceMask);
    if (!p.pll && source == reg::kSourcePllHigh)
        source = reg::kSourcePll;
    uint32_t hz = 0;
    switch (source) {
    case reg::kSourceCrystal48: hz = kCrystal48Hz; break;
    case reg::kSource50: hz = kSource50Hz; break;
    case reg::kSource150: hz = kSource150Hz; break;
    case reg::kSourcePll:
    case reg::kSourcePllHigh: hz = p.pll ? pll_hz(p, r) : kFixedHighHz; break;
    default: return 0;
    }
    return hz / ((v >> reg::kClockDividerShift) + 1u);
}

Nanoseconds hw_timeout(const RegisterBank& r) { return Nanoseconds(r.peek(reg::kHwTimeout)) * kHwTimeoutUnit; }

} // namespace hwsim::pq
