// The 4 KiB configuration space of one PCI function: its bytes, which bits
// software may write, which bits clear when software writes one, and which
// bits survive a loss of main power (sticky, kept on auxiliary power).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pci_regs.h"

namespace hwsim {

class ConfigSpace {
public:
    ConfigSpace();

    // Little-endian access of 1, 2 or 4 bytes; bytes past the end read as 0xFF
    // and ignore writes.
    uint32_t read(uint16_t offset, unsigned size) const;
    // Software write: only bits in the write mask change; a one written to a
    // write-one-to-clear bit clears it.
    void write(uint16_t offset, unsigned size, uint32_t value);
    // Hardware store: sets the bytes regardless of the masks.
    void store(uint16_t offset, unsigned size, uint32_t value);

    // Masks cover `size` bytes from `offset`, little-endian like the data.
    void set_write_mask(uint16_t offset, unsigned size, uint32_t mask);
    void set_w1c_mask(uint16_t offset, unsigned size, uint32_t mask);
    void set_sticky_mask(uint16_t offset, unsigned size, uint32_t mask);

    // Hardware store that also becomes the value after a power-up.
    void store_permanent(uint16_t offset, unsigned size, uint32_t value);
    // Remembers the present bytes as the values after a power-up.
    void capture_reset_values();
    // Power-up after a loss of main power: every byte back to its reset value,
    // except sticky bits, which keep what they held.
    void reset_keeping_sticky();

private:
    using Bytes = std::array<uint8_t, pci::CONFIG_SPACE_SIZE>;
    Bytes data_{};
    Bytes write_mask_{};
    Bytes w1c_mask_{};
    Bytes sticky_mask_{};
    Bytes reset_{};

    static void set_mask(Bytes& mask, uint16_t offset, unsigned size, uint32_t value);
};

} // namespace hwsim
