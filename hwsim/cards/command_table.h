// Shorthands for writing the protocols' command tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "card_status.h"

namespace hwsim::cards::table {

constexpr uint16_t states(std::initializer_list<CardState> list)
{
    uint16_t m = 0;
    for (CardState s : list)
        m = uint16_t(m | state_bit(s));
    return m;
}

using S = CardState;
constexpr uint16_t kAnyAwake = states({S::Idle, S::Ready, S::Ident, S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis, S::Btst});
constexpr uint16_t kAddressed = states({S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis, S::Btst});
constexpr uint16_t kSelected = states({S::Tran});

// A tuning block of `len` bytes: the standard's pattern of the 4-bit bus for
// 64 bytes (some hosts compare it), a filler of the same character otherwise
// (hosts of the 8-bit bus check only its CRC here).
inline std::vector<uint8_t> tuning_block(std::size_t len)
{
    static constexpr uint8_t kPattern4Bit[64] = {
        0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
        0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
        0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
        0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
    };
    if (len == sizeof(kPattern4Bit))
        return std::vector<uint8_t>(kPattern4Bit, kPattern4Bit + len);
    std::vector<uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i)
        b[i] = uint8_t((i * 0x9D) ^ (i >> 2) ^ 0xF0);
    return b;
}

} // namespace hwsim::cards::table
