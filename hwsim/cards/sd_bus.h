// The legacy SD/MMC bus as a chip model's SD engine sees a card.
//
// A chip model owns the host side of the bus: it powers the slot, sets the
// clock, bus width, signalling voltage, timing mode and its sampling/driving
// phases, then sends commands and moves data blocks. The card answers with the
// bytes a host would latch and with how long each phase occupied the bus, so
// the chip schedules its own completion on hwsim::Scheduler.
//
// Time: the card never schedules events. It reads the virtual clock it was
// built with (Scheduler::now()) at each call, and keeps its internal busy time
// (programming, erase, switch) as a deadline on that clock: DAT0 reads low and
// commands that need the card idle see it busy until the deadline passes. A
// chip calls the card at the moment a phase starts on the bus; the returned
// durations say when it ends.
//
// A UHS-II card also exposes its packet-level interface (uhs2_bus.h) through uhs2();
// the same card object keeps answering here on the legacy bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "hwsim/sched.h"

namespace hwsim::cards {

// Response formats on the CMD line.
enum class ResponseType : uint8_t {
    None,
    R1,  // 48 bits: index, card status, CRC7
    R1b, // R1 followed by busy on DAT0
    R2,  // 136 bits: CID or CSD
    R3,  // 48 bits: OCR, no CRC (all ones in place of it, index field 0x3F)
    R6,  // 48 bits: published RCA and a part of the status
    R7,  // 48 bits: interface condition echo
};

// Supply and signalling levels.
enum class Voltage : uint8_t { V3_3, V1_8 };

// Bus timing the host runs. SD default speed and MMC's legacy timing share
// DefaultSpeed; HighSpeed stands for SD high speed and MMC HS26/HS52.
enum class Timing : uint8_t {
    DefaultSpeed,
    HighSpeed,
    Sdr12,
    Sdr25,
    Sdr50,
    Sdr104,
    Ddr50,  // SD DDR50 and MMC DDR52: data on both clock edges
    Ddr200, // SD DDR200 (1.8 V, both edges)
    Hs200,  // MMC HS200
};
constexpr unsigned kTimingCount = 9;

// True for the timings that move data on both clock edges.
constexpr bool is_ddr(Timing t) { return t == Timing::Ddr50 || t == Timing::Ddr200; }

// The host's sampling (receive) and driving (transmit) phases are each one of
// this many steps of the card clock period.
constexpr unsigned kPhaseCount = 32;

// What the host configured on its side of the bus.
struct BusConditions {
    bool powered = false;
    Voltage vdd = Voltage::V3_3;        // card supply
    Voltage signalling = Voltage::V3_3; // I/O level of CMD/DAT
    uint32_t clock_hz = 0;              // 0: clock stopped
    unsigned width = 1;                 // 1, 4 or 8 DAT lines
    Timing timing = Timing::DefaultSpeed;
    unsigned sample_phase = 0; // 0 .. kPhaseCount-1
    unsigned drive_phase = 0;  // 0 .. kPhaseCount-1
};

enum class CommandStatus : uint8_t {
    Ok,       // response bytes valid (or no response expected and none sent)
    Timeout,  // no start bit on CMD within the response window
    CrcError, // a response arrived but its CRC7 (or end bit) is wrong
};

// A command's outcome on the bus.
struct CommandResult {
    CommandStatus status = CommandStatus::Timeout;
    ResponseType type = ResponseType::None;
    // As latched from the CMD line, first bit first. 48-bit responses fill
    // bytes 0..5: byte 0 holds start bit, transmission bit and index (0x3F for
    // R3), bytes 1..4 the payload most significant byte first, byte 5 CRC7 and
    // end bit (0xFF for R3). R2 fills bytes 0..16: byte 0 is 0x3F, bytes
    // 1..16 the register from its byte 0 (bits 127..120) to byte 15 (CRC7 and
    // end bit).
    uint8_t bytes[17] = {};
    size_t length = 0;
    // With CrcError: the fault struck a UHS-II response packet's header, not its CRC.
    bool header_garbled = false;
    // Command bits plus the card's response delay and response bits.
    Nanoseconds bus_time = 0;
    // After the response: how long DAT0 stays low (R1b) from the response's
    // end; kForever for a card that never releases it.
    Nanoseconds busy_time = 0;

    // Payload of a 48-bit response as the 32-bit word it carries.
    uint32_t word() const
    {
        return uint32_t(bytes[1]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 8 | bytes[4];
    }
};

constexpr Nanoseconds kForever = std::numeric_limits<Nanoseconds>::max();

enum class DataStatus : uint8_t {
    Ok,
    Timeout,  // read: no start bit (nothing to send); write: no CRC status token
    CrcError, // read: CRC16 wrong; write: the card answered a negative CRC status
};

struct DataResult {
    DataStatus status = DataStatus::Timeout;
    // Access latency (reads) plus the block, its CRC and, for writes, the CRC
    // status token.
    Nanoseconds bus_time = 0;
    // Writes: programming busy on DAT0 after the CRC status token.
    Nanoseconds busy_time = 0;
};

// Levels the host samples on its pins (true = high).
struct LineLevels {
    bool cmd = true;
    uint8_t dat = 0xFF; // bit n = DATn
};

class SdBus {
public:
    virtual ~SdBus() = default;

    // Slot switches, sampled by the chip's card-detect and write-protect logic.
    virtual bool present() const = 0;
    virtual bool write_protect_switch() const = 0;

    // Host side of the bus. A card keeps every setting it is told; what it
    // does with a setting it cannot follow (clock above its limit, width or
    // timing it was not switched to, a phase outside its window) shows up as
    // CRC errors or time-outs on later commands and data.
    // Powering off loses all the card's state; powering on starts it idle.
    virtual void set_power(bool on, Voltage vdd) = 0;
    // The card leaves its slot: every supply goes with the contacts, whatever state the
    // card was told to keep (a UHS-II card in hibernate included).
    virtual void leave_slot() { set_power(false, Voltage::V3_3); }
    virtual void set_clock(uint32_t hz) = 0;
    virtual void set_bus_width(unsigned width) = 0;
    virtual void set_signalling(Voltage v) = 0;
    virtual void set_timing(Timing t) = 0;
    virtual void set_sample_phase(unsigned phase) = 0;
    virtual void set_drive_phase(unsigned phase) = 0;
    virtual const BusConditions& conditions() const = 0;

    // One command frame (index 0..63, 32-bit argument). The host always sends
    // CMD55 itself before an application command.
    virtual CommandResult command(uint8_t index, uint32_t argument) = 0;

    // One data block in the direction the last command opened. `len` is the
    // block length the host is set for; a mismatch with the card's own block
    // length is a CRC error. Reads fill buf[0..len).
    virtual DataResult read_block(uint8_t* buf, size_t len) = 0;
    virtual DataResult write_block(const uint8_t* buf, size_t len) = 0;

    // Current CMD and DAT levels (busy, voltage switch, idle high).
    virtual LineLevels lines() const = 0;

    // SD Express: the host starts the PCI Express link. An Express card that
    // offered PCI Express in its last CMD8 answer, or has had no CMD8 since it was
    // powered, takes the link and from then on no longer answers on the SD bus,
    // until it loses power; it returns true. Any other card stays on the SD bus
    // and returns false.
    virtual bool start_pcie() { return false; }

    // The card's UHS-II lanes; nullptr for a card without them.
    virtual class Uhs2Bus* uhs2() { return nullptr; }
};

} // namespace hwsim::cards
