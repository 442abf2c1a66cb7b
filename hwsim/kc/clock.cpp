// The card clock as the clock registers program it.
//
// Normal path: REG_CLK_DIV 0xFC03 bits 7:4 give a power-of-two divider of the
// source selected by 0xFC04 (0..4 = 160, 200, 240, 300, 400 MHz), which
// reproduces the driver's clock table (0x37/0 = 20 MHz ... 0x14/4 = 200 MHz).
// SSC path, once 0xFC11 bit 7 released the SSC from reset: scale x (N + 2) MHz
// from SSC_DIV_N 0xFC0F, divided by 2^(div - 1) with div = 0xFC03 bits 7:4. The
// scale is the profile's: 1 for most chips (the core's N = 2N + 2 doubling per
// divider step), 2 for the kc32 family's synthesiser (its N = (f - 4) / 2, so
// 200 MHz is N 98 at divider 1 and 50 MHz N 48 at divider 2), 5/4 for kc61b's
// (its N = 4f / 5 - 2, so 200 MHz is N 158 at divider 1). The depth (0xFC12
// bits 2:0) spreads the clock around its nominal frequency, which is what the
// card is given.
// The clock stops while 0xFC02 bit 0 (clock change) is set.
#include "chip.h"

namespace hwsim::kc {

uint32_t Chip::card_clock_hz() const
{
    if (regs_.peek(0xFC02) & 0x01)
        return 0;
    const unsigned div = regs_.peek(0xFC03) >> 4;
    if (regs_.peek(0xFC11) & 0x80) {
        const uint32_t n = regs_.peek(0xFC0F);
        const unsigned shift = div ? div - 1 : 0;
        return uint32_t((uint64_t(n + 2) * profile_.ssc_scale_x4 * 250000) >> shift);
    }
    static constexpr uint32_t kSourceMhz[] = {160, 200, 240, 300, 400};
    const unsigned src = regs_.peek(0xFC04);
    if (src >= sizeof kSourceMhz / sizeof kSourceMhz[0])
        return 0;
    return (kSourceMhz[src] * 1000000u) >> div;
}

} // namespace hwsim::kc
