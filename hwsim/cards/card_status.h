// Card states and the card status word (R1) of the SD and MMC standards.
#pragma once

#include <cstdint>

namespace hwsim::cards {

// CURRENT_STATE values (status bits 12:9). Inactive is not reported: a card
// there never answers.
enum class CardState : uint8_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Stby = 3,
    Tran = 4,
    Data = 5,
    Rcv = 6,
    Prg = 7,
    Dis = 8,
    Btst = 9, // MMC bus test
    Inactive = 15,
};

constexpr uint16_t state_bit(CardState s) { return uint16_t(1u << unsigned(s)); }

namespace status {
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kAddressError = 1u << 30;
constexpr uint32_t kBlockLenError = 1u << 29;
constexpr uint32_t kEraseSeqError = 1u << 28;
constexpr uint32_t kEraseParam = 1u << 27;
constexpr uint32_t kWpViolation = 1u << 26;
constexpr uint32_t kCardIsLocked = 1u << 25;
constexpr uint32_t kLockUnlockFailed = 1u << 24;
constexpr uint32_t kComCrcError = 1u << 23;
constexpr uint32_t kIllegalCommand = 1u << 22;
constexpr uint32_t kCardEccFailed = 1u << 21;
constexpr uint32_t kCcError = 1u << 20;
constexpr uint32_t kError = 1u << 19;
constexpr uint32_t kCsdOverwrite = 1u << 16;
constexpr uint32_t kWpEraseSkip = 1u << 15;
constexpr uint32_t kEraseReset = 1u << 13;
constexpr unsigned kStateShift = 9;
constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kSwitchError = 1u << 7; // MMC
constexpr uint32_t kAppCmd = 1u << 5;
constexpr uint32_t kAkeSeqError = 1u << 3; // SD content protection: out-of-sequence exchange
} // namespace status

// The R6 response's 16 status bits: bits 23, 22, 19 and 12:0 of the card status.
constexpr uint16_t r6_status(uint32_t s)
{
    return uint16_t(((s >> 8) & 0x8000) | ((s >> 8) & 0x4000) | ((s >> 6) & 0x2000) | (s & 0x1FFF));
}

} // namespace hwsim::cards
