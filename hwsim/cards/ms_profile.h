// What makes one Memory Stick PRO-family card: its identification registers,
// its attribute area (system information and model name), its bus and its
// timing. The built-in cards are PRO (4-bit), PRO-HG (8-bit) and XC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwsim/sched.h"

namespace hwsim::cards {

enum class MsKind : uint8_t { Pro, ProHg, Xc };

// What the card's controller reports when its start-up ends (INT after power-up).
enum class MsStartup : uint8_t {
    Ok,       // CED
    ReadOnly, // CED | ERR | CMDNK: a card that works read-only
    Failed,   // CED | ERR: the controller did not start
};

struct MsProfile {
    std::string name;
    MsKind kind = MsKind::Pro;
    // Identification registers 0x04 type, 0x05 interface mode (7: 8-bit bus),
    // 0x06 category, 0x07 class (0 writable, 1-3 read-only).
    uint8_t type = 1, if_mode = 0, category = 0, class_reg = 0;
    bool wp_switch = false; // status register 0 bit 0
    // System information: capacity in 512-byte sectors is block size x total
    // blocks (16-bit fields on PRO, 32-bit on XC).
    uint32_t block_size = 0;
    uint32_t total_blocks = 0;
    uint8_t device_type = 0;      // byte 56: 0 writable, 1-3 read-only
    uint8_t power_class_mode = 0; // byte 46 bits 3-4: highest power class offered (XC)
    uint8_t card_id[16] = {};     // bytes 64-79
    std::string model_name;       // 48 bytes, blank padded
    MsStartup startup = MsStartup::Ok;
    Nanoseconds startup_time = 0; // INT shows the start-up outcome this long after power-up
    uint32_t max_clock_hz = 40000000;
    bool bus8_broken = false; // accepts the 8-bit bus but its upper lines garble every TPC
    // Card limits: a page of 512 bytes read from or programmed into flash. The
    // card works on the next page while the bus moves the current one.
    Nanoseconds page_read = 0;
    Nanoseconds page_write = 0;
    // Format: progress steps reported by READ_SHORT_DATA, each this long (0
    // steps: the format ends at once).
    uint32_t format_steps = 0;
    Nanoseconds format_step_time = 0;

    uint64_t capacity_sectors() const { return uint64_t(block_size) * total_blocks; }
    bool read_only() const { return class_reg != 0 || device_type != 0 || startup == MsStartup::ReadOnly; }
    // The 32768-byte attribute area the card serves after READ_ATRB.
    std::vector<uint8_t> attribute_area() const;
};

// The built-in cards: "ms-pro", "ms-pro-hg", "ms-xc"; false for another name.
bool builtin_ms_profile(const std::string& name, MsProfile* out);
// Their names, in that order.
const std::vector<std::string>& builtin_ms_profile_names();

} // namespace hwsim::cards
