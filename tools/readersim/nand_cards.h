// The raw NAND cards readersim seats instead of the SD card: a legacy Memory Stick
// ("ms-legacy", in the Memory Stick slot) and an xD card ("xd", in the xD slot of the
// test chip: kc41 with the slot on, since no supported chip exposes xD). The driver keeps
// their flash translation itself; their contents live in memory. Shared with the 32-bit
// readersim, whose pq chips take none of them; Tavrel's session makes the kc41
// descriptor the xD test chip (tests/tavrel/xd_test_chip.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <hwsim/cards/ms_legacy_card.h>
#include <hwsim/cards/xd_card.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/kc/xd_slot.h>

#include "options.h"

namespace readersim {

struct ReaderSetup;

// Whether --card names a raw NAND card.
bool is_nand_card(const std::string& kind);
// The setup of a raw NAND card: the chip must have its slot; the card takes no image,
// size or card profile. False with the reason otherwise.
bool make_nand_card_setup(const Options& o, ReaderSetup* out, std::string* error);
// Whether the chip can take the card (its slot, or the xD test chip).
bool nand_card_fits(const std::string& kind, const std::string& chip);
// The sectors the driver reports for the card.
uint64_t nand_card_sectors(const std::string& kind);

class NandCard {
public:
    NandCard(const std::string& kind, hwsim::Scheduler& clock);
    // The reader is the test chip with the xD slot on.
    bool needs_xd_slot() const { return xd_ != nullptr; }
    void insert(hwsim::kc::Chip& chip);
    void remove(hwsim::kc::Chip& chip);
    std::string description() const;
    // The bus the card runs at, in words.
    std::string bus_text() const;
    // The bench's mode name of the card.
    std::string mode() const { return xd_ ? "xD (test chip)" : "legacy MS"; }
    // Bytes per second: 512-byte pages back to back on the bus at its clock, and what the
    // card sustains: page reads each followed by its transfer, page programs each after
    // their transfer with one block erase per block.
    struct Rates {
        double bus = 0, card_read = 0, card_write = 0;
    };
    Rates rates() const;

private:
    std::string kind_;
    std::unique_ptr<hwsim::cards::MsLegacyCard> ms_;
    std::unique_ptr<hwsim::cards::XdCard> xd_;
};

} // namespace readersim
