// Time on the UHS-II lanes. A symbol is ten bits on a lane (8b/10b): range A runs a lane
// at 1.56 Gbit/s, range B at 3.12 Gbit/s, range C at 4.68 Gbit/s and range D at
// 6.24 Gbit/s (the speed range byte's bits 7:6 in that order). One lane carries each
// direction in full duplex; in two-lane half duplex (ranges A and B only) both lanes
// carry the data direction.
//
// Framing adopted by the model (the host and the card agree on it):
// - a packet is SOP, header (2), argument (2), payload, CRC (2) and EOP: 8 symbols
//   beside its payload;
// - a data packet carries one block: SOP, the block, CRC (2), EOP and the configured
//   data gap;
// - before each burst of N_FCU blocks the receiver grants the burst (FCREQ and FCRDY,
//   4 symbols each) and the lanes turn round once (kTurnaround);
// - the card answers a command packet kTurnaround after it.
#pragma once

#include <cstdint>

#include "hwsim/sched.h"

namespace hwsim::cards {

enum class Uhs2Range : uint8_t { A, B, C, D };

struct Uhs2LaneSetup {
    Uhs2Range range = Uhs2Range::A;
    bool two_lane_hd = false; // data direction on both lanes
    unsigned n_fcu = 1;       // blocks per flow-control burst (1..256)
    unsigned data_gap = 0;    // symbols after each data packet
};

constexpr unsigned kUhs2PacketFraming = 8;
constexpr unsigned kUhs2DataFraming = 6;
constexpr unsigned kUhs2FlowControl = 8;
constexpr Nanoseconds kUhs2Turnaround = 200;
constexpr unsigned kUhs2Block = 512;

// Lane rate in Mbit/s: 1.56 Gbit/s times the range's number (A 1 .. D 4).
constexpr uint32_t uhs2_lane_mbps(Uhs2Range r) { return 1560 * (unsigned(r) + 1); }
// The range from the speed range byte (bits 7:6) and back.
constexpr Uhs2Range uhs2_range(uint8_t byte) { return Uhs2Range(byte >> 6 & 3); }
constexpr uint8_t uhs2_range_byte(Uhs2Range r) { return uint8_t(unsigned(r) << 6); }
constexpr char uhs2_range_name(Uhs2Range r) { return char('A' + unsigned(r)); }

// Time of `symbols` on `lanes` lanes.
Nanoseconds uhs2_symbols_time(uint64_t symbols, Uhs2Range range, unsigned lanes = 1);
// A packet with `payload` bytes one way.
Nanoseconds uhs2_packet_time(unsigned payload, Uhs2Range range);
// Block `index` (0-based) of a data transfer: its data packet, and the flow-control
// exchange when it opens a burst.
Nanoseconds uhs2_block_time(const Uhs2LaneSetup& s, unsigned index, unsigned block_len = kUhs2Block);
// Bytes a second of 512-byte blocks in an endless stream: the link's payload limit.
double uhs2_payload_limit(const Uhs2LaneSetup& s);

} // namespace hwsim::cards
