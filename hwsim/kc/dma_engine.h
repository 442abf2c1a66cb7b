// The host-side DMA engine: single buffer (chunk by chunk, chunk-done and
// transfer-done), ADMA2 tables in the chip's length layout, and ADMA3 chains
// (command descriptors run through the SD engine, each followed by its
// scatter/gather entries). Bytes meet the card engines in the chip's ring
// buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "hwsim/platform.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

class DmaEngine {
public:
    static constexpr Nanoseconds kStartDelay = 2000;
    static constexpr size_t kMaxAdma2Descriptors = 384; // the descriptor area
    // The reset bits of a chip whose DMA engine halts on an error (Profile::dma_error_reset):
    // bit 7 the data path of every mode, bit 6 the ADMA3 chain's command side.
    static constexpr uint8_t kResetPlain = 0x80, kResetChain = 0x40;

    explicit DmaEngine(Chip& chip) : chip_(chip) {}
    void start(uint32_t addr, uint32_t ctrl);
    void stop();
    // Moves what can move between memory and the ring buffer.
    void pump();
    // The card side failed: the transfer ends with a data error.
    void fail();
    bool running() const { return active_; }
    // The reset register written (Profile::dma_error_reset): a halt whose bits all came
    // ends; main power lost ends it too (0xFF).
    void reset_written(uint8_t bits);
    // Halted by a failed transfer (the reset bits it waits for; 0: not halted).
    uint8_t halted() const { return halted_; }
    uint64_t moved() const { return moved_; }

    struct Segment {
        uint32_t addr;
        uint32_t len;
    };
    // ADMA3: the scatter/gather entries of the current command descriptor.
    void feed(std::vector<Segment> segs, bool from_card);
    // ADMA3: the layout-A entries at `base` up to the end attribute, with the bytes they
    // carry. False when an entry is outside memory, lacks the valid bit or lies past the
    // descriptor area's 384.
    bool read_entries(uint32_t base, std::vector<Segment>* segs, uint64_t* total) const;
    // ADMA3: the chain ended (fail_bits 0 on success).
    void chain_finished(uint32_t fail_bits) { end(fail_bits); }
    // True when every fed segment has moved and, towards the card, the card took it.
    bool drained() const;
    // Bytes the running transfer from the card still wants (0 towards the card or idle).
    uint64_t wanted() const;

private:
    enum class Mode : uint8_t { single, adma2, adma3 };

    Chip& chip_;
    bool active_ = false;   // a transfer is in progress (between chunks too)
    bool from_card_ = false;
    Mode mode_ = Mode::single;
    uint64_t total_ = 0;    // single buffer: the card-side length (0xFE28..0xFE2B)
    uint64_t moved_ = 0;
    std::vector<Segment> segs_;
    size_t seg_ = 0;
    uint32_t seg_done_ = 0;
    bool chunk_reported_ = false;
    uint8_t halted_ = 0;
    Scheduler::EventId event_ = 0;

    void begin(uint32_t addr, uint32_t ctrl, bool next_chunk);
    bool walk_adma2(uint32_t table);
    void segment_finished();
    void end(uint32_t fail_bits);
};

} // namespace hwsim::kc
