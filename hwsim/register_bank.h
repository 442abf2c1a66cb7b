// A chip's 8-bit register space: masked writes, read-only, write-one-to-clear
// and busy bits, reset values and two power domains (main, and an
// aux-retained range that survives D3cold). Addresses are reduced modulo the
// size (a power of two), so a family may name its registers with high address
// bits the chip does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace hwsim {

// How a register's bits behave; addresses without an entry are plain storage.
struct RegBehaviour {
    uint32_t addr;
    uint8_t readonly = 0; // writes leave these bits alone
    uint8_t w1c = 0;      // writing 1 clears them (pending-status style)
    uint8_t busy = 0;     // a write setting them echoes them, then they clear after N reads
    uint8_t reset = 0;    // value after power-on
};

class RegisterBank {
public:
    static constexpr unsigned kNeverClears = std::numeric_limits<unsigned>::max();

    // `size` registers (a power of two); [aux_first, aux_last] is the
    // aux-retained domain (none when aux_first > aux_last).
    RegisterBank(size_t size, uint32_t aux_first, uint32_t aux_last);

    size_t size() const { return regs_.size(); }
    size_t index(uint32_t addr) const { return addr & (regs_.size() - 1); }

    // Declares bit behaviour for a register (later entries replace earlier ones).
    void define(const RegBehaviour& b);

    // The stored byte, without side effects.
    uint8_t peek(uint32_t addr) const { return regs_[index(addr)]; }
    void poke(uint32_t addr, uint8_t v) { regs_[index(addr)] = v; }
    void set_bits(uint32_t addr, uint8_t bits, bool on);

    // A masked write as software does it; returns the new stored value.
    uint8_t write(uint32_t addr, uint8_t mask, uint8_t value);
    // A read as software does it: counts down busy bits.
    uint8_t read(uint32_t addr);

    // Busy bits of a register stay set for this many reads after a write sets them.
    // kNeverClears injects a busy bit that never clears.
    void set_busy_reads(uint32_t addr, unsigned reads) { busy_reads_[index(addr)] = reads; }
    bool busy(uint32_t addr) const { return busy_left_[index(addr)] != 0; }

    // Power loss: main registers return to their reset values; aux-retained
    // ones too unless `keep_aux`.
    void power_cycle(bool keep_aux);

    bool is_aux(uint32_t addr) const
    {
        const size_t a = index(addr);
        return has_aux_ && a >= aux_first_ && a <= aux_last_;
    }

private:
    std::vector<uint8_t> regs_;
    std::vector<RegBehaviour> behaviour_;
    std::vector<unsigned> busy_left_;
    std::vector<unsigned> busy_reads_;
    size_t aux_first_;
    size_t aux_last_;
    bool has_aux_;
};

} // namespace hwsim
