/*
 * Passes xD card operations to the attached card and records in busy_ the time each one takes.
 * Every operation sets busy_ first, then asks reachable() for the card, and returns false when
 * there is none or the card reports failure.
 */
#include "xd_slot.h"

#include "chip.h"

namespace hwsim::kc {

bool XdSlot::gated_on() const
{
    const RegisterFile& r = chip_.regs();
    // Only the low three bits of the select register are compared, so its upper bits don't matter.
    return chip_.sd_slot_powered() && (r.peek(xdreg::kCardSelect) & 0x07) == xdreg::kSelect &&
           (r.peek(xdreg::kClockEnable) & xdreg::kClock);
}

void XdSlot::reset_bus()
{
    timing_ = 0;
    busy_ = 0;
    // Tests card_ itself, not reachable(), so the power cycle doesn't depend on the gating
    // registers.
    if (card_ != nullptr)
        card_->power_cycle();
}

bool XdSlot::read_id(uint8_t command, uint8_t out[4])
{
    // Six byte times: the four ID bytes plus two more, charged even if the read fails.
    busy_ = 6 * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->read_id(command, timing_, out);
}

bool XdSlot::read_spare(uint32_t page, uint8_t spare[cards::XdCard::kSpare])
{
    busy_ = kPageRead + (5 + cards::XdCard::kSpare) * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->read_spare(page, spare);
}

bool XdSlot::read_page(uint32_t page, uint8_t* data, uint8_t spare[cards::XdCard::kSpare])
{
    busy_ = kPageRead + (5 + cards::XdCard::kPage + cards::XdCard::kSpare) * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->read_page(page, data, spare);
}

bool XdSlot::program(uint32_t page, const uint8_t* data, const uint8_t spare[cards::XdCard::kSpare])
{
    busy_ = kProgram + (5 + cards::XdCard::kPage + cards::XdCard::kSpare) * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->program(page, data, spare);
}

// The address, the column of the spare bytes and the spare bytes, then the program.
bool XdSlot::program_spare(uint32_t page, const uint8_t spare[cards::XdCard::kSpare])
{
    // kPage is left out because no page data is sent, but the full kProgram time still applies.
    busy_ = kProgram + (5 + cards::XdCard::kSpare) * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->program_spare(page, spare);
}

bool XdSlot::erase(uint32_t block)
{
    busy_ = kErase + 4 * kByte;
    cards::XdCard* c = reachable();
    return c != nullptr && c->erase(block);
}

} // namespace hwsim::kc
