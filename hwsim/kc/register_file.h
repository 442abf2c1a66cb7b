// The kc chip's 8-bit register space (hwsim/register_bank.h): 14-bit
// addresses (the port carries address & 0x3FFF; the chip code names them
// 0xC000 | index), with the aux-retained domain at 0xFF00..0xFF7F.
#pragma once

#include <cstdint>

#include "hwsim/register_bank.h"

namespace hwsim::kc {

using hwsim::RegBehaviour;

constexpr uint16_t reg_index(uint16_t addr) { return addr & 0x3FFF; }

class RegisterFile : public hwsim::RegisterBank {
public:
    static constexpr uint16_t kAuxFirst = 0xFF00; // aux-retained domain: 0xFF00..0xFF7F
    static constexpr uint16_t kAuxLast = 0xFF7F;

    RegisterFile() : hwsim::RegisterBank(0x4000, kAuxFirst, kAuxLast) {}
};

} // namespace hwsim::kc
