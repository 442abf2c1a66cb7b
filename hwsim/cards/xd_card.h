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
// the spare as sent and the data readable.
// The pages live in a Media in the NAND layout (nand_layout.h), so an image file holds the
// whole card, spare areas included; each program and erase is one command and reaches the
// store (Media::flush) when it ends. Which pages were programmed or torn is known only for
// as long as the card object lives.
// Faults (`faults()`, keyed by `Op`): a Removal
// takes the card out of the slot before the operation answers; DataCrc on a page read is
// an error its ECC cannot correct (the bytes are given, the read answers uncorrectable);
// CardError on a program or an erase is the NAND status FAIL (the page left torn, as a
// cut program leaves it; the block left as it was).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "media.h"
#include "nand_layout.h"
#include "faults.h"

namespace hwsim::cards {

// The capacities the model makes, by device code: 16 MB (0x73) to 2 GB (0xD5), doubling,
// each 16 MB one zone of 1024 blocks of 32 pages. False for another size.
bool xd_code_for_capacity(uint64_t bytes, uint8_t* code);

class XdCard {
public:
    static constexpr std::size_t kPage = nand::kData, kSpare = nand::kSpare;
    // The operations as a fault's `command` names them.
    enum Op : uint8_t { kOpReadId, kOpReadSpare, kOpReadPage, kOpProgram, kOpProgramSpare, kOpErase };

    // An erased card of the device code's geometry, or the card `media` holds (at least
    // media_bytes() long).
    explicit XdCard(uint8_t dev_code, std::unique_ptr<Media> media = nullptr);
    // The data bytes of its pages (its capacity) and the bytes its Media takes.
    uint64_t capacity() const { return uint64_t(blocks_) * pages_ * kPage; }
    uint64_t media_bytes() const { return nand::media_bytes(uint64_t(blocks_) * pages_); }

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
    enum : uint8_t { kProgrammed = 0x01, kTorn = 0x02 };
    uint8_t dev_code_;
    unsigned pages_ = 32, blocks_ = 1024;
    unsigned fastest_timing_ = 0;
    std::unique_ptr<Media> media_;
    std::vector<uint8_t> page_flags_; // kProgrammed, kTorn per page
    std::set<unsigned> unstable_;
    unsigned id_reads_ = 0;
    unsigned countdown_ = 0;
    bool dead_ = false;
    Stats stats_;
    FaultPlan faults_;

    bool alive() const { return present && !dead_; }
    bool in_card(uint32_t p) const { return p < page_flags_.size(); }
    // Counts one more `op` and gives the fault armed for it: a Removal has struck already
    // (the card is out), any other kind is the operation's to carry out.
    const Fault* fault(Op op);
    // One more operation; false when it is the one the power loss cuts.
    bool tick();
    // ANDs `len` bytes into the store at `offset` (a program only clears bits).
    bool clear_bits(uint64_t offset, const uint8_t* bits, size_t len);
};

} // namespace hwsim::cards
