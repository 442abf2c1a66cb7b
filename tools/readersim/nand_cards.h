// The raw NAND cards readersim seats instead of the SD card: a legacy Memory Stick
// ("ms-legacy", in the Memory Stick slot) and an xD card ("xd", in the xD slot of
// Tavrel's test chip: kc41 with the slot on, since no supported chip exposes xD). The
// driver keeps their flash translation itself. Their contents live in memory, or in an
// image file (--image) in the NAND layout (hwsim/cards/nand_layout.h: per physical page,
// its 512 data bytes and then its 16 spare bytes, in physical block order), whose length
// gives the card's capacity. Both readersims share them: each driver's reader setup says
// which chips take which card and the sectors its driver reports, its session puts the
// card into the slot (Tavrel's makes the kc41 descriptor the xD test chip,
// tests/tavrel/xd_test_chip.h; Orlune's pq chips take the legacy Memory Stick).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hwsim/cards/ms_legacy_card.h>
#include <hwsim/cards/xd_card.h>
#include <hwsim/kc/xd_slot.h>

#include "options.h"

namespace readersim {

struct ReaderSetup;

// Whether --card names a raw NAND card.
bool is_nand_card(const std::string& kind);
// The raw NAND kinds, in order: "ms-legacy", "xd".
std::vector<std::string> nand_card_kinds();
// The setup of a raw NAND card, alone in the reader (the caller has checked that the chip
// has its slot): its capacity (--size, the image's, or 32 MB) and its image, opened (made
// erased at the capacity when it is missing or empty). The caller then sets the sectors
// its driver reports. False with a one-line reason for a card profile, a capacity the kind
// does not take, or an image that cannot hold the card.
bool make_nand_card_setup(const Options& o, ReaderSetup* out, std::string* error);
// The capacities (data bytes) the kind takes, smallest first.
std::vector<uint64_t> nand_capacities(const std::string& kind);
// The legacy Memory Stick of a capacity the kind takes.
hwsim::cards::MsLegacyProfile legacy_ms_profile(uint64_t bytes);
// Whether the chip can take the card (its slot, or the xD test chip).
bool nand_card_fits(const std::string& kind, const std::string& chip);

class NandCard {
public:
    // The card of the setup, with its contents (in memory when `media` is null; a card
    // from the factory when `fresh`).
    NandCard(const std::string& kind, uint64_t bytes, std::unique_ptr<hwsim::cards::Media> media, bool fresh,
             hwsim::Scheduler& clock);
    // The reader is the test chip with the xD slot on.
    bool needs_xd_slot() const { return xd_ != nullptr; }
    // The card for the Memory Stick slot (null for xD) and for the xD slot (null for a
    // Memory Stick).
    hwsim::cards::MsLegacyCard* legacy_ms() const { return ms_.get(); }
    hwsim::cards::XdCard* xd() const { return xd_.get(); }
    std::string description() const;
    // The bus the card runs at, in words.
    std::string bus_text() const;
    // The bench's mode name of the card.
    std::string mode() const { return xd_ ? "xD (test chip)" : "legacy MS"; }
    // Sectors (pages) in one of the card's erase blocks: the unit the driver's tables map.
    unsigned block_sectors() const { return xd_ ? xd_->pages_per_block() : ms_->profile().pages_per_block; }
    // Bytes per second: the card's bus at its clock, and what the card sustains for the
    // bench's reads and writes with the work its format requires (nand_cards.cpp): page
    // reads each with its transfer; writes replacing the blocks the driver's tables give
    // every logical block (xD: the old block marked superseded and erased; a legacy Memory
    // Stick: the old block flagged and erased).
    struct Rates {
        double bus = 0, card_read = 0, card_write = 0;
    };
    Rates rates() const;

private:
    std::string kind_;
    uint64_t bytes_;
    Rates xd_rates() const;
    Rates ms_rates() const;
    std::unique_ptr<hwsim::cards::MsLegacyCard> ms_;
    std::unique_ptr<hwsim::cards::XdCard> xd_;
};

} // namespace readersim
