// The pq chips' card clock and hardware time-out, as the registers make them:
// the clock sources of 0x72 (the pq50's PLL set by 0x1A5..0x1AA, fixed
// sources on the chips without one) with the divider, and the bound 0x69 puts
// on the engines' data and busy waits.
#pragma once

#include <cstdint>

#include "hwsim/register_bank.h"
#include "hwsim/sched.h"
#include "profile.h"

namespace hwsim::pq {

// The PLL's operating points: the up/down count's initial value (0x1A6) that
// lets it lock at the frequency the sigma-delta selection (0x1AA) asks for.
struct PllPoint {
    uint16_t init_count;
    uint8_t sdm_select;
    uint32_t hz;
};
constexpr PllPoint kPllPoints[] = {{0x5E35, 0x40, 400000000}, {0x1FBE, 0x50, 416000000}};
// Where the PLL comes out of reset: locked at 400 MHz, no spread spectrum.
constexpr PllPoint kPllResetPoint = kPllPoints[0];

// The frequency the PLL of a pq50 runs at: 0 while it is stopped (0x1A5 not
// one of its two run modes) or cannot lock (0x1A6 and 0x1AA not one of its
// operating points). Chips without a PLL: 0.
uint32_t pll_hz(const Profile& p, const RegisterBank& r);

// The card clock 0x72 selects, in Hz: 0 while bit 0 is clear, for a source
// the chip does not have, or for a PLL that does not run.
uint32_t card_clock_hz(const Profile& p, const RegisterBank& r);

// One count of 0x69.
constexpr Nanoseconds kHwTimeoutUnit = 2'000'000;
// How long the engines wait for a card's data or for it to release DAT0:
// 0x69 counts of kHwTimeoutUnit; 0 (the reset value) leaves them unbounded.
Nanoseconds hw_timeout(const RegisterBank& r);

} // namespace hwsim::pq
