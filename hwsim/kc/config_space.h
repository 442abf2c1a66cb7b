// What the kc chip sees of its own PCI configuration space: the configuration
// window (0xFE35..0xFE3B) reaches the same bytes the host reaches through the
// bus interface, ECAM and the configuration ports. The machine's PCI function
// provides them; ArrayConfigSpace stands alone for register-level tests.
#pragma once

#include <array>
#include <cstdint>

namespace hwsim::kc {

class ConfigSpace {
public:
    virtual ~ConfigSpace() = default;
    // `fn` is the PCI function number carried by the window (bits 5:4 of 0xFE3B).
    virtual uint32_t read32(unsigned fn, uint16_t offset) = 0;
    // Writes the bytes whose bit is set in `byte_enables` (bit 0 = lowest byte).
    virtual void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) = 0;
    // The ASPM states the port at the other end of the link enables (its Link Control
    // bits 1:0: bit 0 L0s, bit 1 L1).
    virtual uint8_t upstream_aspm() const = 0;
};

// Four functions of 4 KiB each, absent bytes reading as zero, below a port that enables
// L0s and L1 unless the test says otherwise.
class ArrayConfigSpace final : public ConfigSpace {
public:
    uint32_t read32(unsigned fn, uint16_t offset) override
    {
        const uint8_t* p = &bytes_[fn & 3][offset & 0xFFC];
        return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }
    void write32(unsigned fn, uint16_t offset, uint32_t value, uint8_t byte_enables) override
    {
        for (unsigned i = 0; i < 4; i++)
            if (byte_enables & (1u << i))
                bytes_[fn & 3][(offset & 0xFFC) + i] = uint8_t(value >> (8 * i));
    }

    uint8_t upstream_aspm() const override { return upstream_aspm_; }
    void set_upstream_aspm(uint8_t aspm) { upstream_aspm_ = aspm; }

private:
    std::array<std::array<uint8_t, 4096>, 4> bytes_{};
    uint8_t upstream_aspm_ = 0x03;
};

} // namespace hwsim::kc
