// The extension-register commands' shared vocabulary: function numbers and the argument
// of CMD48/CMD49 (one page: MIO bit 31, FNO bits 30:27, mask write bit 26, address bits
// 25:9, length - 1 or the mask in bits 8:0) and of CMD58/CMD59 (the same, with bit 26
// choosing 32 KiB units instead of 512-byte ones and bits 8:0 the unit count - 1).
#pragma once

#include <cstdint>

namespace hwsim::cards::extr {

constexpr unsigned kFnoGeneral = 0;
constexpr unsigned kFnoPower = 1;
constexpr unsigned kFnoPerformance = 2;
constexpr unsigned kFnoSecurity = 3; // the vendor security function, when the card has it
constexpr char kSecurityFunctionName[] = "GAMMAEMIDMEDIA";

constexpr uint32_t kArgMio = 1u << 31;
constexpr uint32_t kArgMaskWrite = 1u << 26; // single page: mask write
constexpr uint32_t kArgLargeUnits = 1u << 26; // multi-block: 32 KiB units
constexpr unsigned kArgAddrShift = 9;
constexpr uint32_t kArgAddrMask = 0x1FFFF;
constexpr uint32_t kLargeUnit = 32768;
constexpr uint32_t kSmallUnit = 512;

inline unsigned arg_fno(uint32_t arg) { return (arg >> 27) & 0xF; }
inline unsigned arg_addr(uint32_t arg) { return (arg >> kArgAddrShift) & kArgAddrMask; }
inline unsigned arg_len(uint32_t arg) { return (arg & 0x1FF) + 1; }
// Bytes a CMD58/CMD59 argument moves.
inline uint32_t multi_bytes(uint32_t arg) { return arg_len(arg) * (arg & kArgLargeUnits ? kLargeUnit : kSmallUnit); }

} // namespace hwsim::cards::extr
