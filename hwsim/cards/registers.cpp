/*
 * Packs and unpacks bit fields in card registers held most significant byte first, and builds and
 * decodes the CSD on top of that. Field access in both directions goes through the same
 * bit-to-byte mapping, so the capacity decoder reads back what the builder wrote. The builder
 * starts from zeros, picks a size encoding by kind and computes the CRC last. No state is kept
 * between calls; callers own the buffers.
 */
#include "registers.h"

#include "crc.h"

namespace hwsim::cards {

uint32_t get_bits(const uint8_t* reg, size_t len, unsigned hi, unsigned lo)
{
    // Testing b before the decrement lets the unsigned loop end at lo = 0. A field wider than 32
    // bits would lose its top bits.
    uint32_t v = 0;
    for (unsigned b = hi + 1; b-- > lo;)
        v = v << 1 | ((reg[len - 1 - b / 8] >> (b % 8)) & 1u);
    return v;
}

void set_bits(uint8_t* reg, size_t len, unsigned hi, unsigned lo, uint32_t value)
{
    // Bits of `value` above the field's width are dropped, and neighbouring bits in shared bytes
    // are kept.
    for (unsigned b = lo; b <= hi; ++b) {
        uint8_t& byte = reg[len - 1 - b / 8];
        const uint8_t mask = uint8_t(1u << (b % 8));
        byte = ((value >> (b - lo)) & 1) ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
    }
}

void seal_crc(Reg128& reg)
{
    // Covers bytes 0..14 as they are now, so any later field change needs a new seal.
    reg[15] = uint8_t(crc7(reg.data(), 15) << 1 | 1);
}

namespace {

// C_SIZE/C_SIZE_MULT/READ_BL_LEN layout of SD version 1 and MMC.
uint64_t legacy_capacity(const Reg128& c)
{
    const uint64_t c_size = field(c, 73, 62);
    const unsigned mult = field(c, 49, 47);
    const unsigned bl_len = field(c, 83, 80);
    // For example, C_SIZE 4095, multiplier 7 and block length 9 give 4096 << 9 << 9, or 1 GiB.
    return (c_size + 1) << (mult + 2) << bl_len;
}

} // namespace

uint64_t csd_capacity(const Reg128& c, CsdKind kind)
{
    switch (kind) {
    case CsdKind::SdV2:
        // Widened first: 65536 units are 32 GiB, past 32 bits.
        return (uint64_t(field(c, 69, 48)) + 1) * 512 * 1024;
    case CsdKind::SdV3:
        return (uint64_t(field(c, 75, 48)) + 1) * 512 * 1024;
    case CsdKind::SdV1:
    case CsdKind::Mmc:
        break;
    }
    return legacy_capacity(c);
}

Reg128 make_csd(CsdKind kind, uint64_t capacity, uint8_t tran_speed, uint16_t ccc, unsigned mmc_spec)
{
    Reg128 c{};
    const unsigned structure = kind == CsdKind::SdV2 ? 1 : kind == CsdKind::SdV3 ? 2 : kind == CsdKind::Mmc ? 3 : 0;
    set_field(c, csd::kStructureHi, csd::kStructureLo, structure);
    if (kind == CsdKind::Mmc)
        set_field(c, csd::kSpecVersHi, csd::kSpecVersLo, mmc_spec);
    set_field(c, 119, 112, 0x0E); // TAAC 1 ms
    set_field(c, csd::kTranSpeedHi, csd::kTranSpeedLo, tran_speed);
    set_field(c, csd::kCccHi, csd::kCccLo, ccc);
    set_field(c, 83, 80, 9);          // READ_BL_LEN 512
    set_field(c, 79, 79, kind != CsdKind::Mmc ? 1 : 0); // READ_BL_PARTIAL
    set_field(c, 25, 22, 9);          // WRITE_BL_LEN 512
    set_field(c, 46, 46, 1);          // ERASE_BLK_EN
    set_field(c, 45, 39, 0x7F);       // SECTOR_SIZE
    set_field(c, 28, 26, 2);          // R2W_FACTOR
    if (kind == CsdKind::SdV2 || kind == CsdKind::SdV3) {
        const uint64_t units = capacity / (512 * 1024);
        // C_SIZE holds units minus one; a capacity under one unit also stores 0, which decodes as
        // 512 KiB.
        const uint32_t c_size = units ? uint32_t(units - 1) : 0;
        if (kind == CsdKind::SdV2)
            set_field(c, 69, 48, c_size);
        else
            set_field(c, 75, 48, c_size);
    } else {
        // Largest C_SIZE_MULT and READ_BL_LEN first, C_SIZE up to 4095.
        unsigned bl_len = 9, mult = 0;
        // The unit starts at 2048 bytes and doubles until at most 4096 fit: 64 MiB stops at
        // multiplier 3, with 16 KiB units. Block length grows only once the multiplier reaches 7.
        uint64_t unit = uint64_t(1) << (mult + 2) << bl_len;
        while (capacity / unit > 4096 && mult < 7)
            unit = uint64_t(1) << (++mult + 2) << bl_len;
        while (capacity / unit > 4096 && bl_len < 11)
            unit = uint64_t(1) << (mult + 2) << ++bl_len;
        uint64_t count = capacity / unit;
        // Units end at 1 MiB, so larger cards are described as 4 GiB.
        if (count > 4096)
            count = 4096;
        // Replaces the READ_BL_LEN of 9 set above.
        set_field(c, 83, 80, bl_len);
        set_field(c, 73, 62, count ? uint32_t(count - 1) : 0);
        set_field(c, 49, 47, mult);
    }
    seal_crc(c);
    return c;
}

uint32_t get_le32(const uint8_t* p)
{
    // Widening each byte first keeps the shift by 24 out of a signed int's sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace hwsim::cards
