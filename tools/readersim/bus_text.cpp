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

} // namespace readersim
