// Electrical side of the legacy bus: which clock a card's mode can carry,
// the host phase windows that work, and how long frames take on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sd_bus.h"

namespace hwsim::cards {

// A run of `count` good phases starting at `first`, wrapping from
// kPhaseCount-1 to 0. count kPhaseCount: every phase works.
struct PhaseWindow {
    uint8_t first = 0;
    uint8_t count = kPhaseCount;
    bool contains(unsigned phase) const { return (phase + kPhaseCount - first) % kPhaseCount < count; }
    bool operator==(const PhaseWindow&) const = default;
};

using PhaseWindows = std::array<PhaseWindow, kTimingCount>;

// Highest clock the standard allows a card in mode `t` to run at: SD (`sd`) or MMC, whose
// default, high-speed and DDR modes differ (25/50/50 MHz against 26/52/52).
uint32_t mode_clock_limit(Timing t, bool sd);

// Bus time of one 512-byte media block under `bus` (clock running): a read, and a write
// with its CRC status token.
Nanoseconds media_read_time(const BusConditions& bus);
Nanoseconds media_write_time(const BusConditions& bus);

// Time of `clocks` card clock cycles at `hz` (hz > 0).
Nanoseconds clock_time(uint64_t clocks, uint32_t hz);

// Command frame, the card's response delay and its response, and the gap
// before the next command.
Nanoseconds command_time(ResponseType response, uint32_t hz);

// One data block of `len` bytes with its start bit, CRC16 and end bit on
// `width` lines; DDR timings carry two bits per line and clock.
Nanoseconds block_time(size_t len, unsigned width, bool ddr, uint32_t hz);

// The CRC status token and its gap after a written block.
Nanoseconds crc_status_time(uint32_t hz);

} // namespace hwsim::cards
