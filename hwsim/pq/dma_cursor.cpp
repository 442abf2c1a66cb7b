#include "dma_cursor.h"

#include "pq_function.h"

namespace hwsim::pq {

namespace {

// Bytes from `address` to the end of the last of `pages` 4 KiB pages it starts in.
uint32_t run_length(uint32_t address, uint32_t pages)
{
    return pages * reg::kDmaPage - (address & (reg::kDmaPage - 1));
}

} // namespace

void DmaCursor::start()
{
    adma_ = chip_.profile().adma && (chip_.regs().peek(reg::kDmaControl) & reg::kAdmaEnable);
    entry_ = 0;
    length_ = 0;
    // The mapped path starts on the chunk software wrote before the data phase.
    chunk_ready_ = !adma_;
}

void DmaCursor::chunk_mapped()
{
    chunk_ready_ = true;
}

void DmaCursor::load_chunk()
{
    address_ = chip_.reg32(reg::kDmaAddress);
    // Chips with a page count take the chunk's pages from 0x05 (0 counts as 1);
    // the others map one page at a time, to the next page boundary.
    uint32_t pages = chip_.profile().page_count ? chip_.reg16(reg::kPageCount) : 1;
    if (pages == 0)
        pages = 1;
    length_ = run_length(address_, pages);
    chunk_ready_ = false;
}

DmaCursor::Step DmaCursor::next()
{
    if (length_ > 0)
        return Step::run;
    if (!adma_) {
        if (!chunk_ready_)
            return Step::wait;
        load_chunk();
        return Step::run;
    }
    // The table holds kAdmaEntries entries; a transfer that needs more faults
    // rather than read past its end.
    if (entry_ >= reg::kAdmaEntries)
        return Step::fault;
    uint8_t raw[reg::kAdmaEntrySize];
    const uint32_t table = chip_.reg32(reg::kAdmaTable);
    if (!chip_.bus_read(table + entry_ * reg::kAdmaEntrySize, raw, sizeof raw))
        return Step::fault;
    entry_++;
    const uint32_t pages = uint32_t(raw[0]) | uint32_t(raw[1]) << 8; // 16-bit count, upper half unused
    address_ = uint32_t(raw[4]) | uint32_t(raw[5]) << 8 | uint32_t(raw[6]) << 16 | uint32_t(raw[7]) << 24;
    if (pages == 0)
        return Step::fault;
    length_ = run_length(address_, pages);
    return Step::run;
}

void DmaCursor::take(uint32_t bytes)
{
    address_ += bytes;
    length_ -= bytes;
}

} // namespace hwsim::pq
