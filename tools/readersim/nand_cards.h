// The raw NAND cards readersim seats instead of the SD card: a legacy Memory Stick
// ("ms-legacy", in the Memory Stick slot) and an xD card ("xd", in the xD slot of
// Tavrel's test chip: kc41 with the slot on, since no supported chip exposes xD). The
// driver keeps their flash translation itself; their contents live in memory. Both
// readersims share them: each driver's reader setup says which chips take which card, its
// session puts the card into the slot (Tavrel's makes the kc41 descriptor the xD test
// chip, tests/tavrel/xd_test_chip.h; Orlune's pq chips take the legacy Memory Stick).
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
// has its slot), with the sectors its driver reports for it (each driver's own capacity
// rule): the card takes no image, size or card profile. False with the reason otherwise.
bool make_nand_card_setup(const Options& o, uint64_t sectors, ReaderSetup* out, std::string* error);
// Whether the chip can take the card (its slot, or the xD test chip).
bool nand_card_fits(const std::string& kind, const std::string& chip);

class NandCard {
public:
    NandCard(const std::string& kind, hwsim::Scheduler& clock);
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
    Rates xd_rates() const;
    Rates ms_rates() const;
    std::unique_ptr<hwsim::cards::MsLegacyCard> ms_;
    std::unique_ptr<hwsim::cards::XdCard> xd_;
};

} // namespace readersim
