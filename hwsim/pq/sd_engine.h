// The pq SD engine: command (0x23, 0x24, 0x81), response (0x30..0x3F), data
// phases (0x6C count, 0x83 control) by PIO through the data port 0x08 or by
// DMA (ADMA table or mapped chunks, dma_cursor.h), and the bus conditions it
// tells the card (slot power, clock, width, signalling, timing, sampling
// phase). It drives the card through cards::SdBus, and only while the slot is
// powered, SD is selected and a clock runs; its waits for a busy card or a
// read block end at the hardware time-out of 0x69 (clock.h).
#pragma once

#include <cstdint>
#include <vector>

#include "dma_cursor.h"
#include "hwsim/cards/sd_bus.h"
#include "hwsim/sched.h"

namespace hwsim::pq {

class PqFunction;

class SdEngine {
public:
    // Time a missing or unreachable card takes to not answer.
    static constexpr Nanoseconds kNoResponseTime = 100000;
    static constexpr size_t kBlock = 512;
    // The fixed transmit phase, in steps of cards::kPhaseCount per clock period.
    static constexpr unsigned kDrivePhase = 16;

    explicit SdEngine(PqFunction& chip) : chip_(chip), cursor_(chip) {}

    // 0x81 was written: send the command.
    void start_command();
    // 0x83 was written.
    void transfer_control(uint8_t value);
    // Slot power, clock, width, voltage or phase registers were written.
    void bus_changed();
    // Data port (0x08) access of `size` bytes.
    uint32_t port_read(unsigned size);
    void port_write(unsigned size, uint32_t value);
    // 0x00 was written: the mapped path's next chunk.
    void chunk_mapped();
    // Engine reset, removal, power loss: stops whatever runs; raises nothing.
    void abort();
    bool busy() const { return phase_ != Phase::idle; }

private:
    enum class Phase : uint8_t { idle, command, data };
    PqFunction& chip_;
    Phase phase_ = Phase::idle;
    Scheduler::EventId event_ = 0;
    bool data_armed_ = false;  // a data phase waits for the command's response
    bool idle_armed_ = false;  // the phase being started was armed while idle
    bool clock_free_ = false;  // software's last write of 0x83 was not 0: the clock runs
    bool powered_ = false;     // the card was told so
    cards::SdBus* told_ = nullptr; // the card `powered_` speaks of
    std::vector<uint8_t> buf_; // PIO buffer
    size_t buf_pos_ = 0;
    size_t buf_len_ = 0;
    bool writing_ = false;
    // DMA data phase: bytes of 0x6C moved between memory and the card so far,
    // and whether the engine waits for the next mapped chunk.
    bool dma_ = false;
    uint32_t dma_total_ = 0;
    uint32_t dma_moved_ = 0;
    bool dma_waiting_ = false;
    DmaCursor cursor_;

    cards::SdBus* reachable_card();
    void sync_bus();
    void command_done(const cards::CommandResult& res, bool check_crc);
    void start_data();
    void finish_data(cards::DataStatus status);
    bool wait_for_command(cards::DataStatus status);
    void dma_read_block();
    void dma_deliver();
    void dma_gather();
    bool dma_run(bool to_memory);
    void schedule(Nanoseconds delay, std::function<void()> fn);
    Nanoseconds read_time(const cards::DataResult& res) const;
    void schedule_write_end(const cards::DataResult& res, std::function<void()> done);
};

} // namespace hwsim::pq
