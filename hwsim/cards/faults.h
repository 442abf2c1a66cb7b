// Faults a test arms on a card, keyed by command and occurrence.
//
// A fault names a command (index, and whether it is an application command)
// and a window of its occurrences counted from when the fault was added:
// occurrences occurrence .. occurrence + times - 1 (times 0: every one from
// `occurrence` on). Command-phase faults strike the command frame itself;
// data-phase faults strike block `block` of each transfer that such a
// command opened. A transfer of the command still open when a data-phase
// fault is armed, and short of block `block`, is the fault's first
// occurrence: the block fails whichever command carries it, as a card's
// would (an open-ended stream that began before the fault is struck too).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sd_bus.h"

namespace hwsim::cards {

enum class FaultKind : uint8_t {
    ResponseCrc,         // the response arrives with a bad CRC7 (the command still acts)
    ResponseHeader,      // UHS-II: the response packet's header arrives garbled (the command
                         // still acts); on the legacy bus as ResponseCrc
    NoResponse,          // the card ignores the command: time-out
    DataCrc,             // read: bad CRC16; write: negative CRC status
    Busy,                // R1b or write busy lasts `busy` (kForever: never ends)
    NotReadyForData,     // CMD13 reports READY_FOR_DATA clear
    Removal,             // the card leaves the slot before it answers
    PowerLoss,           // the card loses power and comes back idle, all state gone
    SwitchLinesStayHigh, // CMD11: the card never drives CMD/DAT low
    SwitchLinesHeldLow,  // CMD11: the card never releases CMD/DAT after the switch
    // Memory Stick TPCs (the fault's `command` is the TPC code): ResponseCrc, NoResponse
    // (ready time-out), Removal and PowerLoss strike the TPC as above, Busy (Memory Stick
    // PRO family) hangs the card's controller: the TPC does nothing and INT stays low for
    // `busy`; and:
    CommandNotAcknowledged, // the card ends the TPC with CMDNK and does nothing
    CardError,              // the card ends the TPC with ERR; an open data command ends
};

enum class FaultPhase : uint8_t { Command, Data };

struct Fault {
    FaultKind kind = FaultKind::NoResponse;
    uint8_t command = 0;
    bool app = false;
    unsigned occurrence = 1;
    unsigned times = 1;
    FaultPhase phase = FaultPhase::Command;
    unsigned block = 0;
    Nanoseconds busy = kForever;
};

class FaultPlan {
public:
    // What the card says of its open data transfer: true when one of `command` is open,
    // with the occurrence that opened it and the blocks it has moved.
    using OpenTransfer = std::function<bool(uint8_t command, bool app, unsigned* occurrence, unsigned* moved)>;
    void set_open_transfer(OpenTransfer probe) { open_transfer_ = std::move(probe); }

    void add(const Fault& f);
    void clear();

    // Counts one more frame of the command and returns its occurrence number.
    unsigned count(uint8_t command, bool app);
    // The command-phase fault armed for this occurrence.
    const Fault* command_fault(uint8_t command, bool app, unsigned occurrence) const;
    // The data-phase fault armed for block `block` of the transfer opened by
    // that occurrence.
    const Fault* data_fault(uint8_t command, bool app, unsigned occurrence, unsigned block) const;

private:
    struct Armed {
        Fault fault;
        unsigned base; // occurrences of the command seen when it was added
    };
    std::vector<Armed> armed_;
    unsigned seen_[2][64] = {};
    OpenTransfer open_transfer_;

    const Fault* find(uint8_t command, bool app, unsigned occurrence, FaultPhase phase, unsigned block) const;
};

} // namespace hwsim::cards
