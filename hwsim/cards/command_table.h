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

// A tuning block of `len` bytes; hosts check only its CRC.
inline std::vector<uint8_t> tuning_block(std::size_t len)
{
    std::vector<uint8_t> b(len);
    for (std::size_t i = 0; i < len; ++i)
        b[i] = uint8_t((i * 0x9D) ^ (i >> 2) ^ 0xF0);
    return b;
}

} // namespace hwsim::cards::table
