// Where the pq chip's DMA engines move data in memory: the ADMA table walk
// (0x0C bit 4 set; table address in 0x10) or the mapped chunk (0x00, with the
// page count in 0x05 on chips that have it). An engine asks for the next run
// of memory; the mapped path has one run per chunk and then waits until
// software writes the next chunk's address to 0x00.
#pragma once

#include <cstdint>

namespace hwsim::pq {

class PqFunction;

class DmaCursor {
public:
    enum class Step : uint8_t {
        run,   // `address`/`length` hold the next run
        wait,  // mapped path: the chunk is used up; a write to 0x00 gives the next
        fault, // ADMA: an entry that cannot be read or describes nothing, or the table's end
    };

    explicit DmaCursor(PqFunction& chip) : chip_(chip) {}

    // A data phase starts: ADMA from entry 0, or the mapped chunk in 0x00.
    void start();
    // The next run of memory, consumed by `take` bytes at a time.
    Step next();
    void take(uint32_t bytes);
    // 0x00 was written: a new chunk for the mapped path.
    void chunk_mapped();
    bool adma() const { return adma_; }
    uint32_t address() const { return address_; }
    uint32_t length() const { return length_; }

private:
    PqFunction& chip_;
    bool adma_ = false;
    uint32_t entry_ = 0;    // ADMA: next table entry
    bool chunk_ready_ = false; // mapped: 0x00 holds a chunk not used yet
    uint32_t address_ = 0;
    uint32_t length_ = 0;   // bytes left in the current run

    void load_chunk();
};

} // namespace hwsim::pq
