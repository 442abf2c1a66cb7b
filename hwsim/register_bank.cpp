/*
 * Keeps four parallel arrays indexed by the masked address. A write that sets a busy bit loads a
 * countdown, which later reads run down until the bit drops; peek and poke bypass this.
 */
#include "register_bank.h"

namespace hwsim {

// Emptiness is judged on the unmasked bounds: with size 0x100, 0x100..0xFF is empty but would mask
// to 0..0xFF, the whole bank.
RegisterBank::RegisterBank(size_t size, uint32_t aux_first, uint32_t aux_last)
    : regs_(size), behaviour_(size), busy_left_(size), busy_reads_(size, 1), aux_first_(aux_first & (size - 1)),
      aux_last_(aux_last & (size - 1)), has_aux_(aux_first <= aux_last)
{
    for (size_t i = 0; i < size; i++)
        behaviour_[i].addr = uint32_t(i);
}

void RegisterBank::define(const RegBehaviour& b)
{
    behaviour_[index(b.addr)] = b;
    regs_[index(b.addr)] = b.reset;
}

void RegisterBank::set_bits(uint32_t addr, uint8_t bits, bool on)
{
    uint8_t& r = regs_[index(addr)];
    r = on ? uint8_t(r | bits) : uint8_t(r & ~bits);
}

uint8_t RegisterBank::write(uint32_t addr, uint8_t mask, uint8_t value)
{
    const size_t i = index(addr);
    const RegBehaviour& b = behaviour_[i];
    uint8_t r = regs_[i];
    // Write-one-to-clear bits are left out here, so writing 0 keeps them.
    const uint8_t plain = uint8_t(mask & ~b.readonly & ~b.w1c);
    r = uint8_t((r & ~plain) | (value & plain));
    r = uint8_t(r & ~(value & mask & b.w1c));
    regs_[i] = r;
    if (value & mask & b.busy) {
        const unsigned n = busy_reads_[i];
        busy_left_[i] = n;
        if (n == 0)
            regs_[i] = uint8_t(regs_[i] & ~b.busy);
    }
    return regs_[i]; // with busy reads left, the write echoes the busy bit
}

uint8_t RegisterBank::read(uint32_t addr)
{
    const size_t i = index(addr);
    const uint8_t v = regs_[i];
    // The value was taken beforehand, so with a count of 1 the first read still shows busy.
    if (busy_left_[i] != 0 && busy_left_[i] != kNeverClears && --busy_left_[i] == 0)
        regs_[i] = uint8_t(regs_[i] & ~behaviour_[i].busy);
    return v;
}

void RegisterBank::power_cycle(bool keep_aux)
{
    for (size_t i = 0; i < regs_.size(); i++) {
        if (keep_aux && is_aux(uint32_t(i)))
            continue;
        regs_[i] = behaviour_[i].reset;
        // The configured busy_reads_ survive.
        busy_left_[i] = 0;
    }
}

} // namespace hwsim
