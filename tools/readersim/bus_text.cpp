#include <cstdio>

#include "card_info.h"

namespace readersim {

std::string bus_description(const hwsim::cards::BusConditions& bus)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u-bit at %.1f MHz, %s", bus.width, bus.clock_hz / 1e6,
                  bus.signalling == hwsim::cards::Voltage::V1_8 ? "1.8 V" : "3.3 V");
    return text;
}

std::string lanes_description(const hwsim::cards::Uhs2LaneSetup& lanes)
{
    char text[96];
    std::snprintf(text, sizeof text, "UHS-II lanes at %.2f Gbit/s (range %c), %s, N_FCU %u",
                  hwsim::cards::uhs2_lane_mbps(lanes.range) / 1000.0, hwsim::cards::uhs2_range_name(lanes.range),
                  lanes.two_lane_hd ? "two-lane half duplex" : "full duplex", lanes.n_fcu);
    return text;
}

} // namespace readersim
