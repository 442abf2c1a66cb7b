/*
 * Turns symbol counts into lane time: packets and blocks add their framing, and the payload limit
 * averages over one flow-control burst of blocks.
 */
#include "uhs2_timing.h"

namespace hwsim::cards {

Nanoseconds uhs2_symbols_time(uint64_t symbols, Uhs2Range range, unsigned lanes)
{
    const uint64_t rate = uint64_t(uhs2_lane_mbps(range)) * (lanes ? lanes : 1);
    // Ten bits per symbol over Mbit/s, rounded up to whole nanoseconds: one symbol at 390 takes
    // 26.
    return Nanoseconds((symbols * 10 * 1000 + rate - 1) / rate);
}

Nanoseconds uhs2_packet_time(unsigned payload, Uhs2Range range)
{
    return uhs2_symbols_time(kUhs2PacketFraming + payload, range);
}

Nanoseconds uhs2_block_time(const Uhs2LaneSetup& s, unsigned index, unsigned block_len)
{
    const unsigned lanes = s.two_lane_hd ? 2 : 1;
    Nanoseconds t = uhs2_symbols_time(block_len + kUhs2DataFraming + s.data_gap, s.range, lanes);
    const unsigned burst = s.n_fcu ? s.n_fcu : 1;
    // Blocks 0, burst, 2 * burst and so on pay for the exchange that opens their burst.
    if (index % burst == 0)
        t += uhs2_symbols_time(2 * kUhs2FlowControl, s.range) + kUhs2Turnaround;
    return t;
}

double uhs2_payload_limit(const Uhs2LaneSetup& s)
{
    const unsigned burst = s.n_fcu ? s.n_fcu : 1;
    Nanoseconds t = 0;
    for (unsigned i = 0; i < burst; i++)
        t += uhs2_block_time(s, i);
    return double(burst) * kUhs2Block * 1e9 / double(t);
}

} // namespace hwsim::cards
