/*
 * Turns bus figures into short phrases and looks up the drive letter and Explorer label of a child
 * disk. The four formatters work only on their arguments, while drive_text waits in virtual time
 * and reads the registry. Frequencies arrive in Hz and are divided by 1e6, so 49,000,000 prints as
 * 49.0 MHz.
 */
#include <cstdio>

#include <ntsim/registry.h>

#include "card_info.h"

namespace readersim {

std::string bus_description(const hwsim::cards::BusConditions& bus)
{
    char text[64];
    // Any signalling other than V1_8 is printed as 3.3 V.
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

std::string ms_bus_description(const hwsim::cards::BusConditions& bus)
{
    char text[48];
    std::snprintf(text, sizeof text, "%u-bit bus at %.1f MHz", bus.width, bus.clock_hz / 1e6);
    return text;
}

std::string ms_mode_text(const hwsim::cards::BusConditions& bus)
{
    char text[48];
    std::snprintf(text, sizeof text, "%u-bit %.1f MHz", bus.width, bus.clock_hz / 1e6);
    return text;
}

std::string drive_text(const std::function<WCHAR()>& letter)
{
    // Ten tries with a wait before all but the first make at most nine waits, 90 ms of virtual
    // time. A letter without a label does not end the loop, since the label may follow later; it
    // is kept in `found` as the answer if no label turns up.
    constexpr int TRIES = 10;
    constexpr LONGLONG WAIT_100NS = 10 * 10000; // 10 ms
    std::string found = "none";
    for (int tries = 0; tries < TRIES; tries++) {
        if (tries != 0) {
            LARGE_INTEGER wait;
            // A negative value is a relative wait in 100 ns units; a positive one would be an
            // absolute time.
            wait.QuadPart = -WAIT_100NS;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        const WCHAR l = letter();
        if (l < 'A' || l > 'Z')
            continue;
        const std::string drive = std::string(1, char(l)) + ":";
        const std::optional<std::u16string> label = ntsim::registry::read_string(
            "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons\\" +
                std::string(1, char(l)) + "\\DefaultLabel",
            "");
        if (label)
            return drive + " \"" + std::string(label->begin(), label->end()) + "\"";
        found = drive + " (no label)";
    }
    return found;
}

} // namespace readersim
