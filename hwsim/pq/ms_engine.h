// The pq Memory Stick engine: one TPC at a time from 0x6C (byte count), 0xA2
// (TPC code) and 0xA3 (control, whose write starts it: bit 1 DMA, bit 2 wait
// for the card's INT), data by programmed I/O through the data port 0x08 or
// by DMA (ADMA table or mapped chunks, dma_cursor.h), the bus width of 0xA1,
// the INT the card shows in parallel mode at 0xA4, and the Memory Stick
// status bits of 0xB0. It drives the card through cards::MsBus, and only
// while the Memory Stick slot is powered and selected and a clock is set; its
// waits for the card (handshake, data, INT) end at the hardware time-out of
// 0x69 (clock.h).
#pragma once

#include <cstdint>
#include <vector>

#include "dma_cursor.h"
#include "hwsim/cards/ms_bus.h"
#include "hwsim/sched.h"

namespace hwsim::pq {

class PqFunction;

class MsEngine {
public:
    // How long a TPC the engine cannot put on the bus (no card, slot off or
    // not selected, no clock) takes to end, and a handshake that does not
    // come is waited for while 0x69 sets no bound.
    static constexpr Nanoseconds kNoResponseTime = 100000;
    static constexpr size_t kPage = 512;

    explicit MsEngine(PqFunction& chip) : chip_(chip), cursor_(chip) {}

    // 0xA3 was written: run the TPC.
    void start_tpc();
    // Slot power, card select, clock or bus width changed.
    void bus_changed();
    // 0xA4: the card's INT as the parallel bus shows it, in the order
    // bit 0 CED, bit 1 ERR, bit 2 BREQ, bit 3 CMDNK (0 in serial mode).
    uint8_t parallel_int() const;
    // Data port (0x08) access of `size` bytes, while this engine's TPC was
    // the last one started.
    uint32_t port_read(unsigned size);
    void port_write(unsigned size, uint32_t value);
    // 0x00 was written: the mapped path's next chunk.
    void chunk_mapped();
    // Engine reset, removal, power loss: stops the TPC; raises nothing.
    void abort();
    bool busy() const { return phase_ != Phase::idle; }

private:
    enum class Phase : uint8_t { idle, pio_write, dma_gather, pages, dma_deliver };
    PqFunction& chip_;
    Phase phase_ = Phase::idle;
    Scheduler::EventId event_ = 0;
    bool powered_ = false;
    cards::MsBus* told_ = nullptr;
    // The TPC in flight.
    uint8_t code_ = 0;
    bool writing_ = false, dma_ = false, wait_int_ = false;
    bool data_ready_ = false; // read: the buffer holds the TPC's data
    std::vector<uint8_t> buf_;
    size_t buf_pos_ = 0; // PIO: next port byte; DMA: bytes moved to or from memory
    size_t page_ = 0;    // next page (or the whole TPC) to run on the card
    // A DMA read waiting for its next chunk resumes with these.
    Nanoseconds held_int_ = 0;
    bool held_last_ = false;
    DmaCursor cursor_;

    cards::MsBus* reachable_card();
    void sync_bus();
    size_t pages() const;
    size_t unit() const;
    void run_next_unit();
    void unit_on_bus(Nanoseconds int_time, bool last);
    void after_unit(Nanoseconds int_time, bool last);
    bool times_out(Nanoseconds lead, Nanoseconds wait);
    void finish(uint32_t error_bits);
    bool dma_move(bool to_memory, size_t upto);
    void schedule(Nanoseconds delay, std::function<void()> fn);
};

} // namespace hwsim::pq
