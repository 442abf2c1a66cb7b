// A hostile or broken SD/MMC card for the fuzz targets: the card model built from a
// profile whose registers the fuzzer edited, with faults armed on its commands, and
// seen through a layer on the bus that alters its responses and the blocks it sends.
// The driver meets it only as a chip meets a card: through SdBus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <hwsim/cards/sd_card.h>

#include "fuzz_input.h"

namespace fuzz {

// A change the layer makes to what the card sends for one command (index, application
// command or not), on its `occurrence`-th frame (0: on every one).
struct ResponseEdit {
    uint8_t command = 0;
    bool app = false;
    unsigned occurrence = 0;
    bool data = false;           // a block the command opened, else its response
    size_t offset = 0;           // byte of the response or the block
    uint8_t flip = 0;            // XORed into it
    bool lost = false;           // response: no answer at all (data: a CRC error)
};

class HostileCard final : public hwsim::cards::SdBus {
public:
    HostileCard(const hwsim::Scheduler& clock, const hwsim::cards::CardProfile& profile);

    // Reads register edits, faults and response edits from the input.
    static hwsim::cards::CardProfile read_profile(Input& in);
    void read_faults(Input& in);
    void read_edits(Input& in);

    hwsim::cards::SdCard& card() { return card_; }

    // SdBus: the card's, with the edits applied.
    bool present() const override { return card_.present(); }
    bool write_protect_switch() const override { return card_.write_protect_switch(); }
    void set_power(bool on, hwsim::cards::Voltage vdd) override { card_.set_power(on, vdd); }
    void set_clock(uint32_t hz) override { card_.set_clock(hz); }
    void set_bus_width(unsigned width) override { card_.set_bus_width(width); }
    void set_signalling(hwsim::cards::Voltage v) override { card_.set_signalling(v); }
    void set_timing(hwsim::cards::Timing t) override { card_.set_timing(t); }
    void set_sample_phase(unsigned phase) override { card_.set_sample_phase(phase); }
    void set_drive_phase(unsigned phase) override { card_.set_drive_phase(phase); }
    const hwsim::cards::BusConditions& conditions() const override { return card_.conditions(); }
    hwsim::cards::CommandResult command(uint8_t index, uint32_t argument) override;
    hwsim::cards::DataResult read_block(uint8_t* buf, size_t len) override;
    hwsim::cards::DataResult write_block(const uint8_t* buf, size_t len) override
    {
        return card_.write_block(buf, len);
    }
    hwsim::cards::LineLevels lines() const override { return card_.lines(); }

private:
    const ResponseEdit* edit_for(bool data) const;

    hwsim::cards::SdCard card_;
    std::vector<ResponseEdit> edits_;
    std::map<std::pair<uint8_t, bool>, unsigned> seen_; // frames per (command, app)
    bool app_next_ = false;                              // the last frame was an answered CMD55
    uint8_t last_command_ = 0;
    bool last_app_ = false;
    unsigned last_occurrence_ = 0;
};

} // namespace fuzz
