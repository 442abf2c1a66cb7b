// The command batch engine: fetches the host command words from the command
// buffer and runs their read, write and check entries in order.
//
// Rules where the transport leaves the hardware open (README.md):
// - Read-back placement: the value of read entry n lands at command-buffer
//   byte n + 1; byte 0 is left as it was.
// - A check entry that does not hold waits while a card engine or the DMA is
//   running (they may still change the register) and is re-evaluated whenever
//   one of them progresses; once nothing is running and it still does not
//   hold, the batch fails (BIPR bit 28).
// - A card transfer that ends in error (no response, data CRC) fails the batch
//   that is running, as the host engine aborts its command buffer on a card error.
#pragma once

#include <cstdint>
#include <vector>

#include "hwsim/platform.h"
#include "hwsim/sched.h"

namespace hwsim::kc {

class Chip;

class BatchEngine {
public:
    // Time from the start write to the first entry (word fetch).
    static constexpr Nanoseconds kFetchDelay = 1000;

    explicit BatchEngine(Chip& chip) : chip_(chip) {}
    void start(uint32_t buffer_pa, uint32_t byte_count);
    void stop();
    // Re-evaluates a waiting check entry.
    void resume();
    // A card engine ended its transfer in error: the running batch fails (BIPR bit 28)
    // without running its remaining entries.
    void fail();
    bool running() const { return running_; }

private:
    Chip& chip_;
    bool running_ = false;
    bool hang_ = false;
    PhysAddr buffer_ = 0;
    std::vector<uint32_t> words_;
    size_t next_ = 0;
    size_t reads_ = 0;
    Scheduler::EventId event_ = 0;

    void run();
    void finish(uint32_t fail_bits);
};

} // namespace hwsim::kc
