// The content-protection side of an SD card model: a stand-in key exchange and the
// protected area behind it.
//
// THIS IS A TOY, NOT CRYPTOGRAPHY. The exchange has the shape of the real one (the host
// sends a challenge, the card answers with its own, each side proves it can answer the
// other's) so that a host relays every message in both directions, but its functions are
// fixed rotations and XORs anyone can compute. Tests use the same functions to play the
// host's part and to check that every byte crossed the driver intact.
//
// Messages are 8 bytes, most significant byte first. The protected area and the media key
// block are non-volatile; the session (challenges, authentication) is lost at power-off
// and CMD0.
#pragma once

#include <cstdint>
#include <vector>

namespace hwsim::cards {

namespace cprm_toy {

constexpr size_t kMessageBytes = 8;
constexpr size_t kUnitBytes = 512;           // protected area and key block move in units
constexpr size_t kMediaKeyBlockUnits = 4;    // GET_MKB serves this many units
constexpr uint64_t kMaxAreaBytes = 16u << 20; // larger protected areas are cut to this

constexpr uint64_t rotl(uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }
// The card's challenge for the host's challenge `rn1`.
constexpr uint64_t card_challenge(uint64_t rn1, uint64_t media_id) { return rotl(rn1 ^ media_id, 13) ^ 0xC3A5C3A5C3A5C3A5ull; }
// The answer that proves knowledge of the (toy) secret to a challenge.
constexpr uint64_t answer(uint64_t challenge) { return rotl(challenge, 8) ^ 0x5A5A5A5A5A5A5A5Aull; }

inline uint64_t from_bytes(const uint8_t* b)
{
    uint64_t v = 0;
    for (size_t i = 0; i < kMessageBytes; ++i)
        v = v << 8 | b[i];
    return v;
}
inline std::vector<uint8_t> to_bytes(uint64_t v)
{
    std::vector<uint8_t> b(kMessageBytes);
    for (size_t i = 0; i < kMessageBytes; ++i)
        b[i] = uint8_t(v >> (56 - 8 * i));
    return b;
}
// The media key block a card carries until a host writes another.
inline std::vector<uint8_t> initial_media_key_block()
{
    std::vector<uint8_t> b(kMediaKeyBlockUnits * kUnitBytes);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 7 + (i >> 9) + 0x11);
    return b;
}

} // namespace cprm_toy

struct CprmState {
    // Non-volatile.
    std::vector<uint8_t> media_key_block = cprm_toy::initial_media_key_block();
    std::vector<uint8_t> area; // sized from the SD status at first use
    bool area_sized = false;

    // The session: lost at power-off and CMD0.
    enum class Step : uint8_t { None, HostChallenged, Authenticated };
    Step step = Step::None;
    uint64_t rn1 = 0, rn2 = 0;
    void end_session() { step = Step::None, rn1 = rn2 = 0; }
};

} // namespace hwsim::cards
