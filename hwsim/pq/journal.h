// The kinds of access the pq chip records in its journal (hwsim/journal.h).
#pragma once

#include <cstdint>

#include "hwsim/journal.h"

namespace hwsim::pq {

enum class Access : uint8_t {
    read,       // memory-window read (addr = offset, value = what software saw)
    write,      // memory-window write (addr = offset, value = what software wrote)
    sd_command, // command sent to the card (addr = index, value = argument)
    dma,        // bytes moved by a DMA engine (addr = bus address, value = length)
    config_write, // configuration write (addr = offset, value = what software wrote)
    ms_tpc,     // TPC started by the Memory Stick engine (addr = TPC code, value = byte count)
    led,        // the LED changed (addr 0, value = the Led it shows now, led.h)
};

using JournalEntry = hwsim::JournalRecord<Access>;
using Journal = hwsim::AccessJournal<Access>;

} // namespace hwsim::pq
