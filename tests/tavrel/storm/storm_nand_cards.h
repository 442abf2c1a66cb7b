// The storm's raw NAND cards of one scenario: an xD card in the test chip's xD slot or a
// legacy Memory Stick in the Memory Stick slot, and each card exchanged for it (a blank one
// of the same kind, as it leaves the factory). The last one made is the one the slot takes.
#pragma once

#include <memory>
#include <vector>

#include <hwsim/cards/ms_legacy_card.h>
#include <hwsim/cards/xd_card.h>
#include <hwsim/kc/chip.h>

#include "storm_scenario.h"

namespace tavrel_storm {

class NandCards {
public:
    static constexpr uint8_t kXdDevice = 0x75; // 32 MB, two zones: the storm's hot sectors and the far ones

    NandCards(const Kind& kind, hwsim::Scheduler& clock) : kind_(kind), clock_(clock) { another(); }

    // A blank card of the kind instead of the last one (the slot takes it at the next insert).
    void another()
    {
        if (kind_.nand == Nand::xd) {
            xd_.push_back(std::make_unique<hwsim::cards::XdCard>(kXdDevice));
            return;
        }
        hwsim::cards::MsLegacyProfile profile;
        hwsim::cards::builtin_ms_legacy_profile(kind_.card, &profile);
        legacy_.push_back(std::make_unique<hwsim::cards::MsLegacyCard>(profile, clock_));
    }
    // The card into its slot, or out of it (the caller holds the chip's lock).
    void insert(hwsim::kc::Chip& chip)
    {
        if (kind_.nand == Nand::xd)
            chip.insert_xd(xd_.back().get());
        else
            chip.insert_ms(legacy_.back().get());
    }
    void remove(hwsim::kc::Chip& chip)
    {
        if (kind_.nand == Nand::xd)
            chip.remove_xd();
        else
            chip.remove_ms();
    }

private:
    const Kind kind_;
    hwsim::Scheduler& clock_;
    std::vector<std::unique_ptr<hwsim::cards::XdCard>> xd_;
    std::vector<std::unique_ptr<hwsim::cards::MsLegacyCard>> legacy_;
};

} // namespace tavrel_storm
