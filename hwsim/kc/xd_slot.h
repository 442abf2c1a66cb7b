// The xD slot of a kc chip profile made for tests (no shipped chip has one): card
// presence, the change event, and the card reached only while the slot is gated on.
//
// No register interface of an xD engine is known, so the slot offers the NAND operations
// a chip module's xD hooks ask for (README.md, rule 35); each answers only while the
// slot is powered, CARD_SELECT is 1 (xD) and CARD_CLK_EN bit 1 (xD clock) is set, as the
// class code's clock switch and the hooks' reset leave it. Otherwise it fails as a card
// that does not answer.
//
// The operations take no virtual time themselves; each says how long the card was busy
// (`busy_time`: the byte bus at 50 ns a byte, a page read 25 us, a program 200 us, an erase
// 2 ms), which the hooks wait out as a chip module polls the engine's busy bit.
#pragma once

#include <cstdint>

#include "hwsim/cards/xd_card.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

namespace xdreg {
constexpr uint16_t kCardSelect = 0xFD5C, kClockEnable = 0xFD69;
constexpr uint8_t kSelect = 1, kClock = 0x02;
// kc41 family: the class-2 card's presence bit.
constexpr uint16_t kClass2Present = 0xFD66;
constexpr uint8_t kPresent = 0x10;
} // namespace xdreg

class XdSlot {
public:
    explicit XdSlot(Chip& chip) : chip_(chip) {}

    void insert(cards::XdCard* card) { card_ = card; }
    cards::XdCard* card() const { return card_; }
    bool present() const { return card_ != nullptr && card_->present; }
    bool gated_on() const;
    // Main power lost (D3cold, power loss): the access timing is the chip's and goes with
    // it, and the card loses power with the slot (a card cut by an injected power loss
    // answers again once power returns).
    void reset_bus();

    // --- what the chip's xD hooks reach ---
    // The access timing the hooks chose (index 0-3); READ ID answers by it.
    void set_timing(unsigned timing)
    {
        timing_ = timing;
        busy_ = 0;
    }
    bool read_id(uint8_t command, uint8_t out[4]);
    bool read_spare(uint32_t page, uint8_t spare[cards::XdCard::kSpare]);
    bool read_page(uint32_t page, uint8_t* data, uint8_t spare[cards::XdCard::kSpare]);
    bool program(uint32_t page, const uint8_t* data, const uint8_t spare[cards::XdCard::kSpare]);
    bool program_spare(uint32_t page, const uint8_t spare[cards::XdCard::kSpare]);
    bool erase(uint32_t block);
    // How long the card was busy with the last operation.
    Nanoseconds busy_time() const { return busy_; }

    static constexpr Nanoseconds kByte = 50, kPageRead = 25000, kProgram = 200000, kErase = 2000000;

private:
    Chip& chip_;
    cards::XdCard* card_ = nullptr;
    unsigned timing_ = 0;
    Nanoseconds busy_ = 0;

    cards::XdCard* reachable() const { return present() && gated_on() ? card_ : nullptr; }
};

} // namespace hwsim::kc
