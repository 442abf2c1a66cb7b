// The chip's 8-bit register space: 14-bit addresses (the port carries
// address & 0x3FFF; the chip code names them 0xC000 | index), masked writes,
// read-only, write-one-to-clear and busy bits, and two power domains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace hwsim::kc {

constexpr uint16_t reg_index(uint16_t addr) { return addr & 0x3FFF; }

// How a register's bits behave; addresses without an entry are plain storage.
struct RegBehaviour {
    uint16_t addr;
    uint8_t readonly = 0; // writes leave these bits alone
    uint8_t w1c = 0;      // writing 1 clears them (pending-status style)
    uint8_t busy = 0;     // a write setting them echoes them, then they clear after N reads
    uint8_t reset = 0;    // value after power-on
};

class RegisterFile {
public:
    static constexpr unsigned kNeverClears = std::numeric_limits<unsigned>::max();
    static constexpr uint16_t kAuxFirst = 0xFF00; // aux-retained domain: 0xFF00..0xFF7F
    static constexpr uint16_t kAuxLast = 0xFF7F;

    RegisterFile();

    // Declares bit behaviour for a register (later entries replace earlier ones).
    void define(const RegBehaviour& b);

    // The stored byte, without side effects.
    uint8_t peek(uint16_t addr) const { return regs_[reg_index(addr)]; }
    void poke(uint16_t addr, uint8_t v) { regs_[reg_index(addr)] = v; }
    void set_bits(uint16_t addr, uint8_t bits, bool on);

    // A masked write as the port and batches do it; returns the new stored value.
    uint8_t write(uint16_t addr, uint8_t mask, uint8_t value);
    // A read as the port and batches do it: counts down busy bits.
    uint8_t read(uint16_t addr);

    // Busy bits of a register stay set for this many reads after a write sets them.
    // kNeverClears injects a busy bit that never clears.
    void set_busy_reads(uint16_t addr, unsigned reads) { busy_reads_[reg_index(addr)] = reads; }
    bool busy(uint16_t addr) const { return busy_left_[reg_index(addr)] != 0; }

    // Power loss: main registers return to their reset values; aux-retained
    // ones too unless `keep_aux`.
    void power_cycle(bool keep_aux);

    static bool is_aux(uint16_t addr)
    {
        const uint16_t a = reg_index(addr);
        return a >= reg_index(kAuxFirst) && a <= reg_index(kAuxLast);
    }

private:
    static constexpr size_t kSize = 0x4000;
    std::array<uint8_t, kSize> regs_{};
    std::array<RegBehaviour, kSize> behaviour_{};
    std::array<unsigned, kSize> busy_left_{};
    std::array<unsigned, kSize> busy_reads_{};
};

} // namespace hwsim::kc
