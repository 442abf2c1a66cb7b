// Card registers as the bus carries them: most significant byte first, so
// bit b of an n-byte register lives in byte n-1-b/8. Field accessors, the
// CID/CSD CRC byte, and the CSD capacity encodings (SD versions 1, 2 and 3
// and MMC).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace hwsim::cards {

using Reg128 = std::array<uint8_t, 16>; // CID, CSD
using Scr = std::array<uint8_t, 8>;
using Block64 = std::array<uint8_t, 64>; // SD status, CMD6 status
using ExtCsd = std::array<uint8_t, 512>;

uint32_t get_bits(const uint8_t* reg, size_t len, unsigned hi, unsigned lo);
void set_bits(uint8_t* reg, size_t len, unsigned hi, unsigned lo, uint32_t value);

template <size_t N> uint32_t field(const std::array<uint8_t, N>& r, unsigned hi, unsigned lo) { return get_bits(r.data(), N, hi, lo); }
template <size_t N> void set_field(std::array<uint8_t, N>& r, unsigned hi, unsigned lo, uint32_t v) { set_bits(r.data(), N, hi, lo, v); }

// Byte 15 of a CID or CSD: CRC7 of bytes 0..14 and the end bit.
void seal_crc(Reg128& reg);

// CSD fields the card itself acts on.
namespace csd {
constexpr unsigned kStructureHi = 127, kStructureLo = 126;
constexpr unsigned kSpecVersHi = 125, kSpecVersLo = 122; // MMC
constexpr unsigned kTranSpeedHi = 103, kTranSpeedLo = 96;
constexpr unsigned kCccHi = 95, kCccLo = 84;
constexpr unsigned kFileFormatGrp = 15, kCopy = 14, kPermWriteProtect = 13, kTmpWriteProtect = 12;
constexpr unsigned kFileFormatHi = 11, kFileFormatLo = 10;
} // namespace csd

enum class CsdKind : uint8_t { SdV1, SdV2, SdV3, Mmc };

// Capacity in bytes that a CSD describes. For MMC this is the byte-mode
// formula (sector-mode MMC takes its size from EXT_CSD SEC_COUNT).
uint64_t csd_capacity(const Reg128& csd, CsdKind kind);

// A CSD of the given kind for a card of `capacity` bytes with the given
// TRAN_SPEED and command classes. Version 1 and MMC capacities are rounded
// down to what C_SIZE/C_SIZE_MULT/READ_BL_LEN can express; versions 2 and 3
// to 512 KiB units. MMC gets SPEC_VERS `mmc_spec`.
Reg128 make_csd(CsdKind kind, uint64_t capacity, uint8_t tran_speed, uint16_t ccc, unsigned mmc_spec = 0);

// EXT_CSD byte offsets the card acts on.
namespace ext_csd {
constexpr unsigned kCmdqModeEn = 15;
constexpr unsigned kFlushCache = 32;
constexpr unsigned kCacheCtrl = 33;
constexpr unsigned kBusWidth = 183;
constexpr unsigned kHsTiming = 185;
constexpr unsigned kRev = 192;
constexpr unsigned kCsdStructure = 194;
constexpr unsigned kDeviceType = 196;
constexpr unsigned kSecCount = 212; // 4 bytes, little-endian
constexpr unsigned kCacheSize = 249; // 4 bytes, little-endian
constexpr unsigned kCmdqDepth = 307;
constexpr unsigned kCmdqSupport = 308;
// DEVICE_TYPE bits
constexpr uint8_t kTypeHs26 = 0x01, kTypeHs52 = 0x02, kTypeDdr52 = 0x04 | 0x08, kTypeHs200 = 0x10 | 0x20;
} // namespace ext_csd

uint32_t get_le32(const uint8_t* p);
void put_le32(uint8_t* p, uint32_t v);

} // namespace hwsim::cards
