// The pq DMA engines: the ADMA table walk and the mapped chunks with their DMA
// step, against a stub card's blocks in simulated memory.
#include <cstring>

#include "pq_fixture.h"

namespace pqtest {
namespace {

class PqDma : public ::testing::Test {
protected:
    void start(Variant v)
    {
        m = std::make_unique<PqMachine>(v);
        m->set_cfg(0x04, 2, 0x0006); // memory space and bus master
        m->fn.insert_sd(&m->card);
        m->open_slot(reg::kSdSlot, 0x0011);
        ASSERT_TRUE(m->machine.memory().allocate(kArena, 0x1000, 0xFFFFFFFF, &arena));
        for (size_t i = 0; i < m->card.store.size(); i++)
            m->card.store[i] = uint8_t(i * 13 + i / 512);
    }
    uint8_t* at(uint32_t pa) { return m->machine.memory().host(pa, 1); }
    void adma_entry(unsigned k, uint16_t pages, uint32_t address)
    {
        const uint32_t e[2] = {pages, address};
        std::memcpy(at(uint32_t(arena) + 8 * k), e, 8);
    }
    // Runs a read command with a DMA data phase of `bytes` from block 0.
    uint32_t dma_read(uint32_t bytes)
    {
        m->wr(reg::kSdStatus, 0xFFFFFFFF, 4);
        m->wr(reg::kByteCount, bytes, 4);
        m->wr(reg::kSdXferCtrl, reg::kXferStart | reg::kXferDma);
        m->wr(reg::kSdCommand, 0x40 | 18);
        m->wr(reg::kSdArgument, 0, 4);
        m->wr(reg::kSdCmdControl, 0x60);
        m->sched.run_all();
        return m->rd(reg::kSdStatus, 4);
    }
    static constexpr size_t kArena = 0x40000;
    std::unique_ptr<PqMachine> m;
    hwsim::PhysAddr arena = 0;
};

// Entries name their pages and start anywhere in the first; each runs to the
// end of its last page, and the engine stops when 0x6C bytes have moved.
TEST_F(PqDma, AdmaWalksTheTableAndStopsAtTheByteCount)
{
    start(kPq50Mp);
    const uint32_t data = uint32_t(arena) + 0x10000;
    adma_entry(0, 1, data + 0x800);  // 0x800 bytes
    adma_entry(1, 2, data + 0x4000); // 0x2000 bytes
    adma_entry(2, 1, data + 0x8000); // used for 0x200 of its 0x1000 bytes
    adma_entry(3, 1, 0xDEAD0000);    // stale: never read
    m->wr(reg::kDmaControl, reg::kAdmaEnable);
    m->wr(reg::kAdmaTable, uint32_t(arena), 4);
    const uint32_t total = 0x800 + 0x2000 + 0x200;
    EXPECT_EQ(dma_read(total), irq::kCommandDone | irq::kTransferDone);
    EXPECT_EQ(std::memcmp(at(data + 0x800), &m->card.store[0], 0x800), 0);
    EXPECT_EQ(std::memcmp(at(data + 0x4000), &m->card.store[0x800], 0x2000), 0);
    EXPECT_EQ(std::memcmp(at(data + 0x8000), &m->card.store[0x2800], 0x200), 0);
    EXPECT_EQ(at(data + 0x8200)[0], 0) << "nothing past the byte count";
}

// A transfer that needs more than the table's 576 entries ends in a DMA error
// instead of reading past the table.
TEST_F(PqDma, AdmaNeverReadsPastTheTable)
{
    start(kPq20);
    for (unsigned k = 0; k < reg::kAdmaEntries + 1; k++)
        adma_entry(k, 1, uint32_t(arena) + 0x10000 + 0x1000 - 16); // 16 bytes each
    m->wr(reg::kDmaControl, reg::kAdmaEnable);
    m->wr(reg::kAdmaTable, uint32_t(arena), 4);
    EXPECT_EQ(dma_read(reg::kAdmaEntries * 16 + 512), irq::kCommandDone | irq::kTransferDone | irq::kDmaError);
}

// Mapped path: one chunk per write of 0x00; pq10 maps to the next page
// boundary, pq20 the pages in 0x05. A used-up chunk raises the DMA step and
// the engine waits for the next address.
TEST_F(PqDma, MappedChunksStepThroughTheTransfer)
{
    struct Case {
        Variant chip;
        uint16_t pages;
        unsigned steps;
    };
    for (const Case& c : {Case{kPq10, 0, 3}, Case{kPq20, 2, 1}}) {
        start(c.chip);
        const uint32_t data = uint32_t(arena) + 0x10000;
        m->wr(reg::kPageCount, c.pages, 2);
        m->wr(reg::kDmaAddress, data, 4);
        uint32_t status = dma_read(0x4000);
        unsigned steps = 0;
        uint32_t next = data;
        while (status & irq::kDmaStep) {
            steps++;
            next += c.pages ? 0x1000u * c.pages : 0x1000u;
            m->wr(reg::kSdStatus, irq::kDmaStep, 4);
            m->wr(reg::kDmaAddress, next, 4);
            m->sched.run_all();
            status = m->rd(reg::kSdStatus, 4);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(status & irq::kTransferDone, irq::kTransferDone);
        EXPECT_EQ(std::memcmp(at(data), &m->card.store[0], 0x4000), 0);
    }
}

// A DMA write gathers the blocks from memory; a failing bus access ends the
// phase with the DMA error bit.
TEST_F(PqDma, WriteGathersFromMemoryAndBusFaultsEndThePhase)
{
    start(kPq50Mp);
    const uint32_t data = uint32_t(arena) + 0x10000;
    for (unsigned i = 0; i < 0x1000; i++)
        at(data)[i] = uint8_t(0xC0 ^ i);
    adma_entry(0, 1, data);
    m->wr(reg::kDmaControl, reg::kAdmaEnable);
    m->wr(reg::kAdmaTable, uint32_t(arena), 4);
    m->wr(reg::kSdXferCtrl, reg::kXferWrite);
    m->wr(reg::kSdCommand, 0x40 | 25);
    m->wr(reg::kSdArgument, __builtin_bswap32(8), 4);
    m->wr(reg::kSdCmdControl, 0x60);
    m->sched.run_all();
    m->wr(reg::kSdStatus, 0xFFFFFFFF, 4);
    m->wr(reg::kByteCount, 0x1000, 4);
    m->wr(reg::kSdXferCtrl, reg::kXferWrite | reg::kXferDma | reg::kXferStart);
    m->sched.run_all();
    EXPECT_EQ(m->rd(reg::kSdStatus, 4), irq::kTransferDone);
    EXPECT_EQ(std::memcmp(&m->card.store[8 * 512], at(data), 0x1000), 0);

    m->fn.set_dma_fault();
    m->wr(reg::kSdStatus, 0xFFFFFFFF, 4);
    m->wr(reg::kSdXferCtrl, reg::kXferWrite | reg::kXferDma | reg::kXferStart);
    m->sched.run_all();
    EXPECT_EQ(m->rd(reg::kSdStatus, 4), irq::kTransferDone | irq::kDmaError);
}

} // namespace
} // namespace pqtest
