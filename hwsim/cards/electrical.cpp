#include "electrical.h"

namespace hwsim::cards {

namespace {
// Clock cycles around a frame: response delay (NCR) and the gap to the next
// command (NRC); CRC status token with its delay.
constexpr uint64_t kResponseDelay = 8;
constexpr uint64_t kCommandGap = 8;
constexpr uint64_t kCrcStatus = 2 + 5 + 1;
} // namespace

uint32_t mode_clock_limit(Timing t, bool sd)
{
    switch (t) {
    case Timing::DefaultSpeed: return sd ? 25'000'000 : 26'000'000; // MMC legacy 26 MHz
    case Timing::Sdr12: return 25'000'000;
    case Timing::HighSpeed: return sd ? 50'000'000 : 52'000'000;
    case Timing::Sdr25: return 50'000'000;
    case Timing::Sdr50: return 100'000'000;
    case Timing::Sdr104: return 208'000'000;
    case Timing::Ddr50: return sd ? 50'000'000 : 52'000'000; // SD DDR50, MMC DDR52
    case Timing::Ddr200: return 208'000'000;
    case Timing::Hs200: return 200'000'000;
    }
    return 0;
}

Nanoseconds clock_time(uint64_t clocks, uint32_t hz)
{
    if (hz == 0)
        return 0; // no legacy clock: the command or block ran on the UHS-II lanes
    return (clocks * 1'000'000'000ull + hz - 1) / hz;
}

Nanoseconds command_time(ResponseType response, uint32_t hz)
{
    uint64_t bits = 48 + kCommandGap;
    if (response == ResponseType::R2)
        bits += kResponseDelay + 136;
    else if (response != ResponseType::None)
        bits += kResponseDelay + 48;
    return clock_time(bits, hz);
}

Nanoseconds block_time(size_t len, unsigned width, bool ddr, uint32_t hz)
{
    const uint64_t bits_per_line = (uint64_t(len) * 8 + width - 1) / width;
    const uint64_t clocks = ddr ? (bits_per_line + 1) / 2 + 16 : bits_per_line + 16;
    return clock_time(clocks + 2, hz);
}

Nanoseconds crc_status_time(uint32_t hz)
{
    return clock_time(kCrcStatus, hz);
}

Nanoseconds media_read_time(const BusConditions& bus)
{
    return block_time(512, bus.width, is_ddr(bus.timing), bus.clock_hz);
}

Nanoseconds media_write_time(const BusConditions& bus)
{
    return media_read_time(bus) + crc_status_time(bus.clock_hz);
}

} // namespace hwsim::cards
