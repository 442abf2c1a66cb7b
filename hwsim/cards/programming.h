// How long a card takes to program what the host writes: pages programmed one after
// another by one engine, an extra cost when programming moves into a new allocation
// unit, and a buffer of received pages that lets the host send while the engine works.
// README.md beside this file describes the model.
#pragma once

#include <cstdint>
#include <deque>

#include <hwsim/sched.h>

namespace hwsim::cards {

struct WriteTiming {
    uint32_t page_size = 16384;        // bytes the card programs at once; a multiple of 512
    Nanoseconds page_program = 819'200; // one page (or what is left of one at the end)
    uint64_t au_size = 4ull << 20;     // allocation unit; a multiple of page_size
    Nanoseconds au_program = 10'000'000; // extra, for the first page programmed in another unit
    uint32_t buffer_pages = 1;         // full pages the card holds beside the one it programs
    // Extra, in place of au_program, for a page that does not continue the data programmed
    // before it (a random write): the card's mapping of small writes elsewhere.
    Nanoseconds random_program = 10'000'000;

    bool operator==(const WriteTiming&) const = default;
};


class ProgramQueue {
public:
    explicit ProgramQueue(const WriteTiming& timing) : timing_(timing) {}

    // A block of `len` bytes for media offset `offset` was received by `at`. Returns
    // when the card has room for the next block (`at` or later): DAT0 is busy until then.
    Nanoseconds block_received(uint64_t offset, size_t len, Nanoseconds at);
    // The write ended at `at` (its last block, or a stop): the page still open is
    // programmed as it is. Returns when everything received is programmed.
    Nanoseconds drain(Nanoseconds at);
    // The same for a cache, which keeps the pages and programs them in the background:
    // returns when the cache has room for the next block (`at` or later).
    Nanoseconds close(Nanoseconds at);
    // A power loss or reset: nothing is programmed any more.
    void reset();

private:
    void program_open_page(Nanoseconds at);
    Nanoseconds room(Nanoseconds at);

    WriteTiming timing_;
    Nanoseconds engine_free_ = 0;   // the engine's last queued page is programmed by then
    std::deque<Nanoseconds> queued_; // when each queued page will be programmed, in order
    bool page_open_ = false;
    uint64_t open_page_ = 0;         // page number of the page being filled
    uint64_t open_from_ = 0;         // where the open page's data begin
    uint64_t next_offset_ = 0;       // where the open page continues
    bool any_au_ = false;
    uint64_t last_au_ = 0;           // unit of the page programmed last
    uint64_t last_end_ = 0;          // where the data programmed last ended
};

// How long a host that sends `bytes` from media offset `offset` in 512-byte blocks back
// to back, each `block_time` on the bus, needs until the card has taken the last block:
// the best a host can do against this card at that bus speed.
Nanoseconds streamed_write_time(const WriteTiming& t, uint64_t offset, uint64_t bytes, Nanoseconds block_time);

} // namespace hwsim::cards
