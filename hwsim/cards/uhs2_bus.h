// The UHS-II packet interface of a card, beside its legacy SdBus (sd_bus.h): the lanes
// as a host's UHS-II block sees them.
//
// A host starts the link (STB.L with the reference clock), sends one packet at a time
// (native CCMD to the card's configuration and command registers, SD-TRAN CCMD and DCMD
// carrying SD commands) and, after a DCMD, moves the data blocks one by one. Each call
// says how long it occupied the lanes; the chip schedules its own completion on the
// virtual clock, as with SdBus. Times follow the lane rate of the speed range in force,
// the lanes in the data direction (one in full duplex, two in two-lane half duplex),
// the packet framing, the data gap and one flow-control exchange per N_FCU blocks
// (uhs2_timing.h).
#pragma once

#include <cstdint>

#include "sd_bus.h"

namespace hwsim::cards {

// Packet header and argument in wire order (bytes 0-3) and the payload, most
// significant byte first.
struct Uhs2Packet {
    uint8_t header[2] = {};
    uint8_t arg[2] = {};
    uint8_t payload[16] = {};
    unsigned payload_len = 0;

    bool native() const { return header[0] & 0x80; }
    unsigned type() const { return (header[0] >> 4) & 7; } // 0 CCMD, 1 DCMD
    unsigned did() const { return header[0] & 0x0F; }
    bool write() const { return arg[0] & 0x80; }
    // Native CCMD: configuration or command register address.
    unsigned address() const { return unsigned(arg[0] & 0x0F) << 8 | arg[1]; }
    // SD-TRAN: SD command index and the application-command flag.
    uint8_t sd_index() const { return arg[1] & 0x3F; }
    bool sd_app() const { return arg[1] & 0x40; }
    uint32_t word(unsigned i) const
    {
        return uint32_t(payload[4 * i]) << 24 | uint32_t(payload[4 * i + 1]) << 16 | uint32_t(payload[4 * i + 2]) << 8 |
               payload[4 * i + 3];
    }
};

constexpr unsigned kUhs2PacketCcmd = 0, kUhs2PacketDcmd = 1;
// DCMD TMODE bits (argument byte 0).
constexpr uint8_t kUhs2Tmode2lHd = 0x40, kUhs2TmodeLength = 0x20;

// The host's own copy of the link settings (its configuration image), as its PHY and link
// layer run the lanes with them. The card holds them against what it was told.
struct Uhs2HostSettings {
    uint8_t range = 0;      // speed range byte: bits 7:6
    uint8_t lss = 0;        // N_LSS_DIR (high nibble), N_LSS_SYN (low nibble)
    uint8_t eidl = 0;       // N_EIDL recovery/gap
    uint8_t power_mode = 0; // generic settings bit 0: 1 low-power mode
    unsigned n_fcu = 1;     // 1..256
    uint8_t data_gap = 0;   // symbols the host leaves after each data packet it sends
};

enum class PacketStatus : uint8_t {
    Ok,       // the response arrived
    Nak,      // the card answered with NAK (response argument byte 0 bit 7)
    Timeout,  // nothing came back within the response time-out
    CrcError, // a response arrived with a bad CRC or frame
    HeaderError, // a response arrived with a garbled header
};

struct Uhs2Response {
    PacketStatus status = PacketStatus::Timeout;
    uint8_t header[2] = {};
    uint8_t arg[2] = {};
    uint8_t payload[16] = {};
    unsigned payload_len = 0;
    Nanoseconds bus_time = 0; // command and response packets with the card's turnaround
    Nanoseconds busy_time = 0; // SD-TRAN R1b: the card is busy this long after its response
};

class Uhs2Bus {
public:
    virtual ~Uhs2Bus() = default;

    // The host drives STB.L with its reference clock running. True when the card
    // answers and the link reaches its active state, after *time; false when the card
    // never synchronises (the host sees no SYN).
    virtual bool link_start(Nanoseconds* time) = 0;
    // The host stops its lanes (block reset, slot off); the card's configuration
    // stays until it loses power, its link drops.
    virtual void link_stop() = 0;
    virtual bool link_up() const = 0;

    // One CCMD, or the command packet of a DCMD. A DCMD accepted opens its data phase:
    // `blocks` blocks (the host's length, or the payload's in length mode) of
    // `block_len` bytes each.
    virtual Uhs2Response packet(const Uhs2Packet& p, uint32_t blocks, uint32_t block_len) = 0;

    // One data block of the open DCMD in its direction, with its share of the
    // flow-control exchanges. Reads fill buf[0..block_len).
    virtual DataResult data_block(uint8_t* buf) = 0;
    // True while the open DCMD has blocks left.
    virtual bool data_open() const = 0;

    // The host's settings image as it stands; the host block hands it over before each
    // packet and wake-up.
    virtual void host_settings(const Uhs2HostSettings& h) = 0;

    // The host stops its lanes after a GO_DORMANT_STATE the card accepted: the link
    // sleeps. False when the card had not been told to.
    virtual bool enter_dormant() = 0;
    // The host wakes the lanes: true and the link back up after *time.
    virtual bool wake(Nanoseconds* time) = 0;
    // The last wake's synchronisation met a symbol error the host's PHY saw (a CRC error
    // on the first SYN); the link came up all the same.
    virtual bool wake_had_errors() const = 0;
};

} // namespace hwsim::cards
