// An xD card's NAND at the level of the chip's xD hooks: no chip model exposes xD
// registers, so a chip module for tests drives this model directly. Zones of 1024 blocks,
// pages of 512 data bytes and 16 spare bytes, programs that only clear bits, erases.
//
// Rules chosen (README.md, "xD"): READ ID (0x90) answers {0x98, device code, 0xA5, 0x40},
// the second ID (0x9A) {0x00, 0x00, 0xB5, 0x00}; a timing marked unstable, or one faster
// than the card's fastest (`fastest_timing`: the access timings go from 0, the shortest
// cycle, to 3), answers the device code with its lowest bit flipped every second read. Power loss after n operations
// cuts the n-th: a cut program leaves the page torn (uncorrectable, spare as sent), a cut
// erase does nothing; the card then answers nothing until `power_cycle`. A spare-only
// program (a partial program of the page's spare bytes, as NAND allows a few times between
// erases) only clears spare bits: it is no second program of the data, and a cut one leaves
// the spare as sent and the data readable. Faults (`faults()`, keyed by `Op`): a Removal
// takes the card out of the slot before the operation answers; DataCrc on a page read is
// an error its ECC cannot correct (the bytes are given, the read answers uncorrectable);
// CardError on a program or an erase is the NAND status FAIL (the page left torn, as a
// cut program leaves it; the block left as it was).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "faults.h"

namespace hwsim::cards {

class XdCard {
public:
    static constexpr std::size_t kPage = 512, kSpare = 16;
    // The operations as a fault's `command` names them.
    enum Op : uint8_t { kOpReadId, kOpReadSpare, kOpReadPage, kOpProgram, kOpProgramSpare, kOpErase };

    explicit XdCard(uint8_t dev_code);

    uint8_t dev_code() const { return dev_code_; }
    // The shortest access timing the card samples cleanly: the old 16-page cards need a
    // longer cycle (1) than the others (0).
    unsigned fastest_timing() const { return fastest_timing_; }
    unsigned pages_per_block() const { return pages_; }
    unsigned blocks() const { return blocks_; }
    bool present = true;

    // --- what the hooks do ---
    bool read_id(uint8_t command, unsigned timing, uint8_t out[4]);
    bool read_spare(uint32_t page, uint8_t spare[kSpare]);
    // False when the page is uncorrectable (the bytes are still given).
    bool read_page(uint32_t page, uint8_t* data, uint8_t spare[kSpare]);
    bool program(uint32_t page, const uint8_t* data, const uint8_t spare[kSpare]);
    bool program_spare(uint32_t page, const uint8_t spare[kSpare]);
    bool erase(uint32_t block);

    // --- test side ---
    void make_unstable(unsigned timing) { unstable_.insert(timing); }
    void mark_bad(uint32_t block);
    void lose_power_after(unsigned operations) { countdown_ = operations; }
    FaultPlan& faults() { return faults_; }
    bool lost_power() const { return dead_; }
    void power_cycle() { dead_ = false; }
    struct Stats {
        unsigned programs = 0, erases = 0, double_programs = 0, spare_programs = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    struct Page {
        std::array<uint8_t, kPage> data;
        std::array<uint8_t, kSpare> spare;
        bool programmed = false, torn = false;
    };
    uint8_t dev_code_;
    unsigned pages_ = 32, blocks_ = 1024;
    unsigned fastest_timing_ = 0;
    std::vector<Page> pages_store_;
    std::set<unsigned> unstable_;
    unsigned id_reads_ = 0;
    unsigned countdown_ = 0;
    bool dead_ = false;
    Stats stats_;
    FaultPlan faults_;

    bool alive() const { return present && !dead_; }
    // Counts one more `op` and gives the fault armed for it: a Removal has struck already
    // (the card is out), any other kind is the operation's to carry out.
    const Fault* fault(Op op);
    // One more operation; false when it is the one the power loss cuts.
    bool tick();
    Page& page(uint32_t p) { return pages_store_[p]; }
};

} // namespace hwsim::cards
