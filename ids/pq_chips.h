// PCI identities and identification codes of the pq reader chips.
//
// One table that both the driver (orlune/) and the simulated machine (hwsim/)
// include. Plain constexpr data and freestanding headers only: this file must
// compile in driver code of both builds.
//
// The vendor identifier 0x1F7A and the device identifiers below are this
// project's own choice: to our knowledge none of them belongs to a real
// product. The driver tells the chips apart by the identification register
// (chip code and step), not by the device identifier.
#pragma once

#include <cstdint>

namespace ids {

constexpr uint16_t PQ_VENDOR_ID = 0x1F7A;

// Device identifiers, one per chip; the low digits follow the chip name.
constexpr uint16_t PQ10_DEVICE_ID = 0x9010;
constexpr uint16_t PQ20_DEVICE_ID = 0x9020;
constexpr uint16_t PQ50_DEVICE_ID = 0x9050;

// "No defined class", as for the kc readers; revision as the header reports it.
constexpr uint32_t PQ_READER_CLASS_CODE = 0xFF0000;
constexpr uint8_t PQ_REVISION_ID = 0x01;

// Chip codes read from the identification register with selector 1.
constexpr uint8_t PQ10_CHIP_CODE = 0x0A;
constexpr uint8_t PQ20_CHIP_CODE = 0x21;
constexpr uint8_t PQ50_CHIP_CODE = 0x25;

// Steps (versions) read with selector 0. pq50: the first step, the mp step,
// mp with the card status wired to the embedded controller, and the first of
// the steps that also carry the chip capability register (any later value
// behaves like it). pq10 and pq20 have one step each.
constexpr uint8_t PQ50_STEP_SHUTTLE = 0x28;
constexpr uint8_t PQ50_STEP_MP = 0xA8;
constexpr uint8_t PQ50_STEP_B8 = 0xB8;
constexpr uint8_t PQ50_STEP_C8 = 0xC8;
constexpr uint8_t PQ10_STEP = 0x01;
constexpr uint8_t PQ20_STEP = 0x01;

} // namespace ids
