// CRC7 of the SD/MMC bus: it closes command and response frames and the
// CID and CSD registers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwsim::cards {

// CRC7 with polynomial x^7 + x^3 + 1 over whole bytes, as the 7-bit value.
uint8_t crc7(const uint8_t* data, size_t len);

} // namespace hwsim::cards
