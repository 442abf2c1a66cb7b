// The kinds of access the kc chip records in its journal (hwsim/journal.h).
#pragma once

#include <cstdint>

#include "hwsim/journal.h"

namespace hwsim::kc {

enum class Access : uint8_t {
    host_read,   // host window dword read (addr = offset)
    host_write,  // host window write
    port_read,   // chip register read through the register port
    port_write,  // chip register write through the register port (value = read-back)
    batch_read,  // read entry of a command batch
    batch_write, // write entry of a command batch
    batch_check, // check entry of a command batch (value = register value seen)
    cfg_read,    // configuration dword through the configuration window
    cfg_write,
    phy_read,    // PHY register through the PHY window (addr = PHY register as coded)
    phy_write,
    dma,         // bytes moved by a DMA engine (addr = low 32 bits of the address, value = length)
    sd_command,  // command sent to the card (addr = index, value = argument)
    autoload_cfg, // configuration bytes loaded at link-up (addr = dword | lanes << 16, value = data)
    autoload_reg, // register entry applied at link-up (value = read-back)
    ms_tpc,       // Memory Stick TPC (addr = TPC code, value = its first four data bytes, first byte highest)
};

using JournalEntry = hwsim::JournalRecord<Access>;
using Journal = hwsim::AccessJournal<Access>;

} // namespace hwsim::kc
