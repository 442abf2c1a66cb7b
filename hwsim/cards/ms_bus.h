// The Memory Stick bus as a chip model's Memory Stick engine sees a card.
//
// A chip owns the host side: it powers the slot, sets the bus clock and the
// number of data lines it drives (1 serial, 4 or 8 parallel), and runs one
// transfer protocol command (TPC) at a time: the TPC code and, for a write
// TPC, its data go to the card; a read TPC brings data back. After a TPC the
// card raises its INT (command end, error, data request, command not
// acknowledged), which a chip shows in parallel form on its own register and
// reads with GET_INT too.
//
// Time: as on the SD bus, the card never schedules events. Each TPC result
// says how long it held the bus and, after that, how long until the card
// raised INT (kForever: never). The card's INT as read at any moment
// (`int_reg`) follows the same clock: 0 while the card is still busy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sd_bus.h" // kForever, Nanoseconds

namespace hwsim::cards {

// TPC codes. A code with bit 3 set sends data to the card (a write TPC).
namespace tpc {
constexpr uint8_t kReadLongData = 0x02, kReadShortData = 0x03, kReadReg = 0x04, kRead2k = 0x05, kGetInt = 0x07,
                  kSetRwRegAdrs = 0x08, kExSetCmd = 0x09, kWrite2k = 0x0A, kWriteReg = 0x0B,
                  kWriteShortData = 0x0C, kWriteLongData = 0x0D, kSetCmd = 0x0E;
constexpr bool is_write(uint8_t t) { return (t & 0x08) != 0; }
} // namespace tpc

// The card's INT register as GET_INT returns it.
namespace msint {
constexpr uint8_t kCed = 0x80, kErr = 0x40, kBreq = 0x20, kCmdnk = 0x01;
} // namespace msint

// The clock each Memory Stick bus takes at most: the serial bus 20 MHz and the 4-bit
// parallel bus 40 MHz on every card, the PRO-HG 8-bit bus up to the card's own maximum
// (60 MHz). Above it the card samples wrong and the TPC arrives with a bad CRC.
constexpr uint32_t kMsSerialMaxClockHz = 20'000'000;
constexpr uint32_t kMsParallel4MaxClockHz = 40'000'000;

// The highest clock a card whose own maximum is `card_max_hz` runs on `width` lines.
constexpr uint32_t ms_clock_limit(unsigned width, uint32_t card_max_hz)
{
    const uint32_t bus_max = width == 1 ? kMsSerialMaxClockHz : width == 4 ? kMsParallel4MaxClockHz : card_max_hz;
    return bus_max < card_max_hz ? bus_max : card_max_hz;
}

enum class MsStatus : uint8_t {
    Ok,
    CrcError, // the data (or handshake) of the TPC arrived with a bad CRC
    Timeout,  // the card never answered the TPC's handshake (no card, no power, a hung card)
};

struct MsResult {
    MsStatus status = MsStatus::Timeout;
    // The TPC code, its data and CRC, and the handshake.
    Nanoseconds bus_time = 0;
    // From the end of the TPC until the card raises INT; kForever: never.
    Nanoseconds int_time = 0;
    // The part of bus_time the card kept the bus busy before its data moved
    // (a page not yet read from flash, a buffer still programming).
    Nanoseconds ready_time = 0;
};

class MsBus {
public:
    virtual ~MsBus() = default;

    // The slot's card-detect switch.
    virtual bool present() const = 0;

    // Host side. Powering off loses every volatile state; powering on starts
    // the card's controller, which signals the end of its start-up in INT.
    virtual void set_power(bool on) = 0;
    virtual void set_clock(uint32_t hz) = 0;
    // Data lines the host drives and samples: 1 (serial), 4 or 8.
    virtual void set_bus_width(unsigned width) = 0;

    // One TPC of `len` bytes: a write TPC carries data[0..len) to the card, a
    // read TPC fills it.
    virtual MsResult run_tpc(uint8_t code, uint8_t* data, size_t len) = 0;

    // INT as the card drives it now (0 while the card is still busy).
    virtual uint8_t int_reg() const = 0;
};

} // namespace hwsim::cards
