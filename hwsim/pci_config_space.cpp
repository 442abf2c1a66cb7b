/*
 * Holds a function's configuration bytes beside masks and reset values indexed by the same offset.
 * Software writes pass through the masks, hardware stores bypass them, and a power-up rebuilds
 * each byte from its reset value and sticky bits. Reset values are zero until store_permanent or
 * capture_reset_values sets them.
 */
#include "pci_config_space.h"

namespace hwsim {

ConfigSpace::ConfigSpace() = default;

uint32_t ConfigSpace::read(uint16_t offset, unsigned size) const
{
    uint32_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        const unsigned at = unsigned(offset) + i;
        const uint32_t byte = at < data_.size() ? data_[at] : 0xFF;
        value |= byte << (8 * i);
    }
    return value;
}

void ConfigSpace::write(uint16_t offset, unsigned size, uint32_t value)
{
    for (unsigned i = 0; i < size; i++) {
        const unsigned at = unsigned(offset) + i;
        if (at >= data_.size())
            return;
        const uint8_t byte = uint8_t(value >> (8 * i));
        // Old byte 0x0F, write mask 0xF0 and written 0xA5 give 0x0F | 0xA0 = 0xAF.
        uint8_t next = uint8_t((data_[at] & ~write_mask_[at]) | (byte & write_mask_[at]));
        // Runs after the masked write, so a one written to a bit in both masks still leaves it 0.
        next = uint8_t(next & ~(byte & w1c_mask_[at]));
        data_[at] = next;
    }
}

void ConfigSpace::store(uint16_t offset, unsigned size, uint32_t value)
{
    for (unsigned i = 0; i < size; i++) {
        const unsigned at = unsigned(offset) + i;
        if (at < data_.size())
            data_[at] = uint8_t(value >> (8 * i));
    }
}

void ConfigSpace::store_permanent(uint16_t offset, unsigned size, uint32_t value)
{
    store(offset, size, value);
    for (unsigned i = 0; i < size; i++) {
        const unsigned at = unsigned(offset) + i;
        // Only these bytes get a new reset value; capture_reset_values replaces them all.
        if (at < reset_.size())
            reset_[at] = data_[at];
    }
}

void ConfigSpace::set_mask(Bytes& mask, uint16_t offset, unsigned size, uint32_t value)
{
    for (unsigned i = 0; i < size; i++) {
        const unsigned at = unsigned(offset) + i;
        if (at < mask.size())
            mask[at] = uint8_t(value >> (8 * i));
    }
}

void ConfigSpace::set_write_mask(uint16_t offset, unsigned size, uint32_t mask) { set_mask(write_mask_, offset, size, mask); }
void ConfigSpace::set_w1c_mask(uint16_t offset, unsigned size, uint32_t mask) { set_mask(w1c_mask_, offset, size, mask); }
void ConfigSpace::set_sticky_mask(uint16_t offset, unsigned size, uint32_t mask) { set_mask(sticky_mask_, offset, size, mask); }

void ConfigSpace::capture_reset_values() { reset_ = data_; }

void ConfigSpace::reset_keeping_sticky()
{
    // Held 0x83, reset 0x00 and sticky mask 0x80 give 0x80.
    for (size_t at = 0; at < data_.size(); at++)
        data_[at] = uint8_t((reset_[at] & ~sticky_mask_[at]) | (data_[at] & sticky_mask_[at]));
}

} // namespace hwsim
