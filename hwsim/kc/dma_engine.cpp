/*
 * Moves bytes between host memory and the chip's ring buffer. start() schedules begin(), which
 * decodes the mode and fills the segment list; for ADMA3 the list comes later through feed().
 * pump() works through the list and keeps its place in seg_ and seg_done_, so it can return when
 * the ring runs dry and resume on the next call. Once the list is used up, segment_finished()
 * decides between waiting, asking for another chunk and end().
 */
#include "dma_engine.h"

#include <algorithm>
#include <cstring>

#include "chip.h"
#include "layouts.h"
#include "sd_engine.h"
#include "uhs2_engine.h"

namespace hwsim::kc {

void DmaEngine::start(uint32_t addr, uint32_t ctrl)
{
    // A start with bit 27 clear during a single-buffer transfer is its next chunk: total_ and
    // moved_ carry on and the chip is not told of a new unit. Any other start ends the running
    // transfer first.
    const bool next_chunk = active_ && mode_ == Mode::single && !(ctrl & (1u << 27));
    if (!next_chunk && active_)
        stop();
    chip_.scheduler().cancel(event_);
    event_ = chip_.scheduler().schedule_in(kStartDelay, [this, addr, ctrl, next_chunk] { begin(addr, ctrl, next_chunk); });
    if (!next_chunk) {
        active_ = true;
        chip_.unit_started(Chip::kDmaUnit);
    }
}

void DmaEngine::begin(uint32_t addr, uint32_t ctrl, bool next_chunk)
{
    event_ = 0;
    if (!active_)
        return;
    // Bit 29 gives the direction, bits 27 and 26 the mode: 0x2C000000 is an ADMA3 chain from the
    // card, 0x08000000 an ADMA2 table towards it.
    from_card_ = ctrl & (1u << 29);
    segs_.clear();
    seg_ = 0;
    seg_done_ = 0;
    mode_ = !(ctrl & (1u << 27)) ? Mode::single : (ctrl & (1u << 26)) ? Mode::adma3 : Mode::adma2;
    // A halted engine takes the start and moves nothing: the transfer fails at once.
    if (halted_ != 0 || chip_.consume_dma_fault()) {
        end(irq::kDataError);
        return;
    }
    if (mode_ == Mode::single) {
        if (!next_chunk) {
            const RegisterFile& r = chip_.regs();
            total_ = r.peek(0xFE28) | r.peek(0xFE29) << 8 | r.peek(0xFE2A) << 16 | uint32_t(r.peek(0xFE2B)) << 24;
            moved_ = 0;
        }
        segs_.push_back({addr, ctrl & 0xFFFFFF});
        chunk_reported_ = false;
    } else if (mode_ == Mode::adma3) {
        moved_ = 0;
        chip_.sd().run_adma3(addr, from_card_);
        return;
    } else {
        moved_ = 0;
        if (!walk_adma2(addr)) {
            end(irq::kDataError);
            return;
        }
    }
    pump();
}

bool DmaEngine::walk_adma2(uint32_t table)
{
    for (size_t i = 0; i < kMaxAdma2Descriptors; i++) {
        const uint8_t* d = chip_.memory().host(table + 8 * i, 8);
        if (!d)
            return false;
        const uint32_t low = le32(d);
        if (!(low & kAttrValid))
            return false;
        const uint32_t len = adma2_length(chip_.profile().adma2, low);
        // An entry without the transfer attribute or with no length adds no segment, since pump()
        // would take a zero length for an empty ring and wait; its end attribute still counts.
        if ((low & kAttrTransfer) && len)
            segs_.push_back({le32(d + 4), len});
        if (low & kAttrEnd)
            return true;
    }
    return false; // no end attribute within the descriptor area
}

void DmaEngine::stop()
{
    chip_.scheduler().cancel(event_);
    event_ = 0;
    if (!active_)
        return;
    // Drops before the engines below are aborted, so a fail() or pump() coming back from them does
    // nothing.
    active_ = false;
    segs_.clear();
    // An ADMA3 chain's commands run in the SD engine: the stop ends them too
    // (a status descriptor may be repeating CMD13 for ever).
    if (mode_ == Mode::adma3) {
        chip_.sd().abort();
        if (chip_.uhs2())
            chip_.uhs2()->chain_aborted();
    }
    chip_.unit_aborted(Chip::kDmaUnit);
}

void DmaEngine::fail()
{
    if (active_)
        end(irq::kDataError);
}

void DmaEngine::reset_written(uint8_t bits)
{
    // The bits have to come in one write: after a failed chain halted_ is 0xC0, so 0x80 followed
    // by 0x40 leaves the engine halted, while 0xC0 frees it.
    if ((bits & halted_) == halted_)
        halted_ = 0;
}

void DmaEngine::end(uint32_t fail_bits)
{
    // An ADMA3 chain's failure leaves its command side to reset as well.
    if (fail_bits != 0 && chip_.profile().dma_error_reset != 0)
        halted_ = uint8_t(halted_ | kResetPlain | (mode_ == Mode::adma3 ? kResetChain : 0));
    active_ = false;
    segs_.clear();
    chip_.unit_finished(Chip::kDmaUnit, fail_bits);
    chip_.engines_progressed();
}

void DmaEngine::pump()
{
    if (!active_)
        return;
    std::deque<uint8_t>& ring = chip_.ring();
    while (seg_ < segs_.size()) {
        const Segment& s = segs_[seg_];
        // From the card, with 512 bytes to go and 200 in the ring, 200 move now and the other 312
        // wait for more data. Towards the card the rest of the segment enters the ring at once.
        uint32_t n = s.len - seg_done_;
        if (from_card_)
            n = uint32_t(std::min<size_t>(n, ring.size()));
        if (n == 0) {
            chip_.ring_moved(); // waits for the card
            return;
        }
        uint8_t* mem = chip_.memory().host(s.addr + seg_done_, n);
        if (!mem) {
            end(irq::kDataError);
            return;
        }
        if (from_card_) {
            std::copy(ring.begin(), ring.begin() + n, mem);
            ring.erase(ring.begin(), ring.begin() + n);
        } else {
            ring.insert(ring.end(), mem, mem + n);
        }
        chip_.journal().add(chip_.scheduler().now(), Access::dma, s.addr + seg_done_, n);
        seg_done_ += n;
        moved_ += n;
        if (seg_done_ == s.len) {
            seg_++;
            seg_done_ = 0;
        }
        chip_.ring_moved();
        // The transfer may have ended in ring_moved(); going on would run segment_finished() for
        // one already over.
        if (!active_)
            return;
    }
    segment_finished();
}

void DmaEngine::feed(std::vector<Segment> segs, bool from_card)
{
    segs_ = std::move(segs);
    seg_ = 0;
    seg_done_ = 0;
    from_card_ = from_card;
    pump();
}

bool DmaEngine::read_entries(uint32_t base, std::vector<Segment>* segs, uint64_t* total) const
{
    *total = 0;
    for (unsigned i = 0;; i++) {
        const uint8_t* e = chip_.memory().host(base + 8 * i, 8);
        if (!e || !(le32(e) & kAttrValid) || i >= kMaxAdma2Descriptors)
            return false;
        const uint32_t len = adma2_length(Adma2Layout::A, le32(e));
        if (len)
            segs->push_back({le32(e + 4), len});
        *total += len;
        if (le32(e) & kAttrEnd)
            return true;
    }
}

uint64_t DmaEngine::wanted() const
{
    if (!active_ || !from_card_)
        return 0;
    uint64_t n = 0;
    for (size_t i = seg_; i < segs_.size(); i++)
        n += segs_[i].len;
    return n - seg_done_;
}

bool DmaEngine::drained() const { return seg_ >= segs_.size() && (from_card_ || chip_.ring().empty()); }

void DmaEngine::segment_finished()
{
    if (mode_ == Mode::adma3) {
        // The SD runner moves on when the card side ends; a UHS-II item may end here.
        if (chip_.uhs2())
            chip_.uhs2()->chain_data_moved();
        return;
    }
    // Towards the card a chunk, like the transfer, ends once the card engine took it.
    if (!from_card_ && !chip_.ring().empty())
        return;
    // With a total of 0x100000 and chunks of 0x80000, the first chunk raises chunk-done once,
    // however often pump() comes back here, and active_ stays set so that the next start()
    // continues it. The second brings moved_ up to total_ and ends the transfer.
    if (mode_ == Mode::single && moved_ < total_) {
        if (!chunk_reported_) {
            chunk_reported_ = true;
            chip_.raise(irq::kChunkDone); // more to follow: the driver programs the next chunk
        }
        return;
    }
    end(0);
}

} // namespace hwsim::kc
