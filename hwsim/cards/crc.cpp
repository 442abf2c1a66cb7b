/*
 * Computes the CRC bit by bit, most significant bit first, from zero, so empty input gives 0.
 */
#include "crc.h"

namespace hwsim::cards {

uint8_t crc7(const uint8_t* data, size_t len)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = (data[i] >> bit) & 1;
            const bool top = (crc >> 6) & 1;
            crc = uint8_t((crc << 1) & 0x7F);
            // 0x09 is x^3 + 1; the shift already dropped x^7.
            if (in != top)
                crc ^= 0x09;
        }
    }
    return crc;
}

} // namespace hwsim::cards
