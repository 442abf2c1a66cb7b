// What tells the pq chips and their steps apart, as data: one profile per
// (chip code, step). The identification register reads these codes; every
// register a chip lacks reads 0 and ignores writes.
#pragma once

#include <cstdint>

#include "ids/pq_chips.h"

namespace hwsim::pq {

// A reader as it comes off the line: chip code and step (version).
struct Variant {
    uint8_t chip_code;
    uint8_t step;
};

constexpr Variant kPq10{ids::PQ10_CHIP_CODE, ids::PQ10_STEP};
constexpr Variant kPq20{ids::PQ20_CHIP_CODE, ids::PQ20_STEP};
constexpr Variant kPq50Shuttle{ids::PQ50_CHIP_CODE, ids::PQ50_STEP_SHUTTLE};
constexpr Variant kPq50Mp{ids::PQ50_CHIP_CODE, ids::PQ50_STEP_MP};
constexpr Variant kPq50B8{ids::PQ50_CHIP_CODE, ids::PQ50_STEP_B8};
constexpr Variant kPq50C8{ids::PQ50_CHIP_CODE, ids::PQ50_STEP_C8};

struct Profile {
    Variant variant;
    uint16_t device_id;
    bool adma;            // ADMA engine: 0x0C enable, table at 0x10
    bool page_count;      // 0x05 as the 16-bit page count of a mapped chunk
    bool auto_led;        // 0x51
    bool power_down;      // 0x52
    bool pll;             // 0x1A5..0x1AA, and clock source 0xB0
    bool wp_active_low;   // 0x74 bit0 reads 0 when the card is write-protected
    bool pulls;           // 0x5A
    bool function_options; // 0xF1
    bool cd_mirror;       // 0xF8: card detect mirrored into configuration space
    bool wake_enables;    // 0x52 bits 0/1 and 5/6: PME only for the enabled card changes
    uint8_t capability;   // 0xF0 and 0xF2 (0: absent)
    bool ltr;             // 0x53..0x57 and the LTR capability
    uint16_t l1ss_control; // the reader's L1 substate control byte in configuration space (0: none)
};

// The profile of a variant. An unknown chip code gets pq10's registers.
Profile profile(Variant v);

} // namespace hwsim::pq
