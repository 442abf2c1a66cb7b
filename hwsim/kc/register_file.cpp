/*
 * Models registers whose accesses have side effects: a write applies read-only and
 * write-1-to-clear masks and may arm a countdown, which later reads run down until the busy bits
 * drop.
 */
#include "register_file.h"

namespace hwsim::kc {

RegisterFile::RegisterFile()
{
    for (size_t i = 0; i < kSize; i++)
        behaviour_[i].addr = uint16_t(0xC000 | i);
    busy_reads_.fill(1);
}

void RegisterFile::define(const RegBehaviour& b)
{
    behaviour_[reg_index(b.addr)] = b;
    regs_[reg_index(b.addr)] = b.reset;
}

void RegisterFile::set_bits(uint16_t addr, uint8_t bits, bool on)
{
    uint8_t& r = regs_[reg_index(addr)];
    r = on ? uint8_t(r | bits) : uint8_t(r & ~bits);
}

uint8_t RegisterFile::write(uint16_t addr, uint8_t mask, uint8_t value)
{
    const uint16_t i = reg_index(addr);
    const RegBehaviour& b = behaviour_[i];
    uint8_t r = regs_[i];
    const uint8_t plain = uint8_t(mask & ~b.readonly & ~b.w1c);
    r = uint8_t((r & ~plain) | (value & plain));
    // Bits in w1c were kept out of the plain store above, so stored 0x06 written with 0x02 becomes
    // 0x04, and writing 0 changes nothing.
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

uint8_t RegisterFile::read(uint16_t addr)
{
    const uint16_t i = reg_index(addr);
    const uint8_t v = regs_[i];
    // The value was taken before the countdown, so with the default count of 1 the first read
    // still shows busy and the second shows it clear.
    if (busy_left_[i] != 0 && busy_left_[i] != kNeverClears && --busy_left_[i] == 0)
        regs_[i] = uint8_t(regs_[i] & ~behaviour_[i].busy);
    return v;
}

void RegisterFile::power_cycle(bool keep_aux)
{
    for (size_t i = 0; i < kSize; i++) {
        if (keep_aux && is_aux(uint16_t(i)))
            continue;
        regs_[i] = behaviour_[i].reset;
        busy_left_[i] = 0;
    }
}

} // namespace hwsim::kc
