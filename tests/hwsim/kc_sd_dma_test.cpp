/*
 * Drives the simulated chip's SD and DMA engines from the host side and checks the interrupt
 * flags, the host memory and what reached the card. A typical case powers the slot, sends a batch
 * of register words, starts the data DMA beside it if host memory is involved, and runs the
 * scheduler. Interrupt flags stay up until they are written back, so a test with two rounds clears
 * them in between.
 */
#include "kc_fixture.h"

namespace kctest {
namespace {

using KcSd = KcTest;

TEST_F(KcSd, CommandResponseBytesAndGating)
{
    power_sd();
    send(sd_cmd_words(13, 0x12340000, 0x01, 0x88));
    sched.run_all();
    ASSERT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kDone);
    // The card status 0x00000900 arrives high byte first after the command index: bit 8 is
    // ready-for-data and bits 12:9 hold 4, the transfer state.
    const uint8_t expect[6] = {13, 0x00, 0x00, 0x09, 0x00, 0x01};
    for (unsigned i = 0; i < 6; i++)
        EXPECT_EQ(chip.regs().peek(uint16_t(0xFDA9 + i)), expect[i]) << i;
    EXPECT_EQ(card.commands.back(), (std::pair<uint8_t, uint32_t>{13, 0x12340000}));
    EXPECT_EQ(card.conditions().clock_hz, 25000000u) << "50 MHz halved in the legacy timing";
    EXPECT_EQ(card.conditions().width, 4u);

    // Without output enable the card never sees the command: no response, the 0x60 check fails.
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    // The flags were cleared above because a leftover kDone would break the exact comparison
    // below. Output enable is dropped by the first word of the same batch, so it is gone before
    // the command starts.
    std::vector<uint32_t> w = sd_cmd_words(13, 0, 0x01, 0x88);
    w.insert(w.begin(), wr(0xFD55, 0x04, 0x00));
    w.back() = ck(0xFDB3, 0x60, 0x60);
    const size_t sent = card.commands.size();
    send(w);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kBatchFail), irq::kBatchFail);
    EXPECT_EQ(chip.regs().peek(0xFDA4) & 0x01, 0x01);
    EXPECT_EQ(card.commands.size(), sent);
}

TEST_F(KcSd, LongResponseGoesToPingPongBuffer)
{
    power_sd();
    send(sd_cmd_words(9, 0x10000, 0x02, 0x88));
    sched.run_all();
    // A long response is 17 bytes: sixteen fill 0xFA00 to 0xFA0F and the last goes to 0xFDA9 + 5 =
    // 0xFDAE.
    EXPECT_EQ(chip.regs().peek(0xFA00), 0x3F);
    EXPECT_EQ(chip.regs().peek(0xFA0F), 0xAF);
    EXPECT_EQ(chip.regs().peek(0xFDAE), 0xB0) << "CRC byte in SD_CMD5";
}

// Three registers decide the slot power, and the test changes them one at a time: the low two bits
// of 0xFD50 clear, bits 1 and 2 of 0xFE75 set, bit 0 of 0xFC00 clear.
TEST_F(KcSd, SlotPowerFollowsProfilePredicate)
{
    chip.insert_sd(&card);
    EXPECT_FALSE(card.conditions().powered);
    port_write(0xFD50, 0x03, 0x00);
    EXPECT_FALSE(card.conditions().powered) << "0xFE75 still off";
    port_write(0xFE75, 0x06, 0x06);
    EXPECT_TRUE(card.conditions().powered);
    port_write(0xFC00, 0x01, 0x01);
    EXPECT_FALSE(card.conditions().powered) << "chip power-down gates the slot";
}

TEST_F(KcSd, PingPongReadOfShortData)
{
    power_sd();
    for (unsigned i = 0; i < 512; i++)
        card.store[3 * 512 + i] = uint8_t(i * 7);
    std::vector<uint32_t> w = sd_cmd_words(17, 3, 0x01, 0x8C, 512, 1);
    // Bit 0 of 0xFD5B set sends the block to the buffer at 0xFA00, where the test reads it without
    // any DMA.
    w.insert(w.begin(), wr(0xFD5B, 0x01, 0x01));
    send(w);
    sched.run_all();
    ASSERT_EQ(bipr() & irq::kDone, irq::kDone);
    for (unsigned i = 0; i < 512; i += 61)
        EXPECT_EQ(chip.regs().peek(uint16_t(0xFA00 + i)), uint8_t(i * 7)) << i;
}

// Card-side batch started without waiting, then the single-buffer DMA in two
// chunks: chunk-done after the first, one transfer-done when both are finished.
TEST_F(KcSd, SingleBufferReadInChunks)
{
    power_sd();
    for (unsigned i = 0; i < 4 * 512; i++)
        card.store[8 * 512 + i] = uint8_t(i ^ (i >> 8));
    const uint32_t len = 4 * 512;
    // The total of 2048 bytes is 0x08 in 0xFE29 and 0 in the other length bytes. It covers both
    // chunks, which is how the engine tells a finished chunk from a finished transfer.
    std::vector<uint32_t> w = {wr(0xFE21, 0x80, 0x80), wr(0xFE2B, 0xFF, 0), wr(0xFE2A, 0xFF, 0),
                               wr(0xFE29, 0xFF, uint8_t(len >> 8)), wr(0xFE28, 0xFF, uint8_t(len)),
                               wr(0xFE2C, 0x33, 0x23), wr(0xFD5B, 0x01, 0x00)};
    for (uint32_t x : sd_cmd_words(18, 8, 0x21, 0x8E, 512, 4))
        w.push_back(x);
    send(w);
    const PhysAddr buf = 0x10100000;
    chip.host_write(host::kDataAddr, 4, buf);
    // 1536 bytes are three of the four blocks, so the host buffer runs out while the card still
    // has data.
    chip.host_write(host::kDataCtrl, 4, 0xA0000000u | 1536);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kChunkDone | irq::kDone | irq::kDataError), irq::kChunkDone);
    // Acknowledged before the second chunk, because the last comparison expects kChunkDone to be
    // down.
    chip.host_write(host::kBipr, 4, irq::kChunkDone);
    chip.host_write(host::kDataAddr, 4, buf + 1536);
    chip.host_write(host::kDataCtrl, 4, 0xA0000000u | 512);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kChunkDone | irq::kDone | irq::kDataError | irq::kBatchFail), irq::kDone);
    EXPECT_TRUE(std::equal(at(buf, len), at(buf, len) + len, card.store.begin() + 8 * 512));
}

struct Adma2Case {
    ChipId chip;
    bool ext; // the driver's length extension
};

class KcAdma2 : public KcTest, public ::testing::WithParamInterface<Adma2Case> {
protected:
    KcAdma2() : KcTest(GetParam().chip) {}
    // Packs the first dword of a descriptor; attr must fit in the low six bits. Layout A puts the
    // low 16 length bits on top and the rest from bit 6 up; the other layout puts 20 bits on top
    // and, with ext, six more from bit 6. Length 0x12345 with attr 0x21 gives 0x23450061 in A and
    // 0x12345021 in the other. Length bits beyond the field are dropped.
    static uint32_t encode(Adma2Layout l, uint32_t len, uint8_t attr, bool ext)
    {
        if (l == Adma2Layout::A)
            return (len & 0xFFFF) << 16 | (ext ? ((len >> 16) & 0x3FF) << 6 : ((len >> 16) & 0xF) << 6) | attr;
        return (len & 0xFFFFF) << 12 | (ext ? ((len >> 20) & 0x3F) << 6 : 0) | attr;
    }
};

// A write of three pieces (the middle one crossing 64 KiB) through an ADMA2
// table in the chip's layout lands byte for byte on the card.
TEST_P(KcAdma2, WriteTableMovesBytesToCard)
{
    power_chip_slot();
    const Adma2Layout l = chip.profile().adma2;
    const uint32_t lens[3] = {512, 0x10000 - 512, 1024};
    const PhysAddr data[3] = {0x10200000, 0x10280000, 0x10300000};
    const PhysAddr table = cmdbuf + kDescAreaOffset;
    uint32_t total = 0;
    for (unsigned i = 0; i < 3; i++) {
        for (uint32_t b = 0; b < lens[i]; b++)
            at(data[i] + b)[0] = uint8_t(b * (i + 3));
        // Bit 1 of the attribute ends the table, so the last entry has 0x23 and the others 0x21.
        put32(table + 8 * i, encode(l, lens[i], i == 2 ? 0x23 : 0x21, GetParam().ext));
        put32(table + 8 * i + 4, uint32_t(data[i]));
        total += lens[i];
    }
    card.store.resize(total);
    // 512 + 65024 + 1024 is 66560 bytes, 0x10400, so the third length byte is needed; the command
    // then asks for 130 blocks.
    std::vector<uint32_t> w = {wr(0xFE28, 0xFF, uint8_t(total)), wr(0xFE29, 0xFF, uint8_t(total >> 8)),
                               wr(0xFE2A, 0xFF, uint8_t(total >> 16)), wr(0xFE2C, 0x33, 0x21), wr(0xFD5B, 0x01, 0)};
    for (uint32_t x : sd_cmd_words(25, 0, 0x84, 0x8A, 512, uint16_t(total / 512)))
        w.push_back(x);
    send(w);
    chip.host_write(host::kDataAddr, 4, table);
    chip.host_write(host::kDataCtrl, 4, 0x88000000);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError | irq::kBatchFail | irq::kChunkDone), irq::kDone);
    for (unsigned i = 0, o = 0; i < 3; o += lens[i], i++)
        EXPECT_TRUE(std::equal(at(data[i], lens[i]), at(data[i], lens[i]) + lens[i], card.store.begin() + o)) << i;
}

TEST_P(KcAdma2, TableWithoutEndFailsWithDataError)
{
    const PhysAddr table = cmdbuf + kDescAreaOffset;
    // One entry more than the engine's limit and none with the end bit: the walk has to stop with
    // a data error instead of running on through memory.
    for (unsigned i = 0; i < DmaEngine::kMaxAdma2Descriptors + 1; i++) {
        put32(table + 8 * i, encode(chip.profile().adma2, 512, 0x21, false));
        put32(table + 8 * i + 4, 0x10200000);
    }
    chip.host_write(host::kDataAddr, 4, table);
    chip.host_write(host::kDataCtrl, 4, 0xA8000000);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDataError);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KcAdma2,
                         ::testing::Values(Adma2Case{ChipId::kc31, false}, Adma2Case{ChipId::kc42, true},
                                           Adma2Case{ChipId::kc32, false}, Adma2Case{ChipId::kc51, true}));

TEST_F(KcSd, InjectedDmaErrorFailsTransfer)
{
    chip.set_dma_fault();
    chip.host_write(host::kDataAddr, 4, 0x10200000);
    chip.host_write(host::kDataCtrl, 4, 0x80000200);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDataError);
}

// Takes its parameter and constructor from KcAdma2, but as a suite of its own it runs on a
// different set of chips.
class KcAdma3 : public KcAdma2 {};

// A two-descriptor ADMA3 chain: CMD18 with scatter/gather entries, then CMD12.
TEST_P(KcAdma3, ChainReadsThroughDescriptors)
{
    power_chip_slot();
    for (unsigned i = 0; i < 2 * 512; i++)
        card.store[5 * 512 + i] = uint8_t(i * 13);
    const PhysAddr area = cmdbuf + kDescAreaOffset;
    // The second descriptor starts 40 bytes after the first: 24 bytes of command and two 8-byte
    // scatter/gather entries.
    const PhysAddr d0 = area + kAdma3CmdOffset, d1 = d0 + 24 + 16;
    put32(area, kAdma3More);
    put32(area + 4, uint32_t(d0));
    put32(area + 8, kAdma3Last);
    put32(area + 12, uint32_t(d1));
    // Block size 0x0200 and byte total 0x0400 are stored low byte first, the argument 5 high byte
    // first. The total matches two blocks and the two entries that follow.
    const uint8_t desc18[24] = {0, 0, 0, 0, 0x00, 0x02, 0, 0, 0x40 | 18, 0x21, 2, 0, 0, 0, 0, 5,
                                0x00, 0x04, 0, 0, 0x20, 4, 0x8E, 0x23};
    std::copy(desc18, desc18 + 24, at(d0, 24));
    put32(d0 + 24, 512u << 16 | 0x21);
    put32(d0 + 28, 0x10200000);
    put32(d0 + 32, 512u << 16 | 0x23);
    put32(d0 + 36, 0x10280000);
    const uint8_t desc12[24] = {0, 0, 0, 0, 0, 0x02, 0, 0, 0x40 | 12, 0x09, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0x20, 4, 0x88, 0};
    std::copy(desc12, desc12 + 24, at(d1, 24));
    chip.host_write(host::kDataAddr, 4, area);
    chip.host_write(host::kDataCtrl, 4, 0xAC000000);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDone);
    EXPECT_TRUE(std::equal(at(0x10200000, 512), at(0x10200000, 512) + 512, card.store.begin() + 5 * 512));
    EXPECT_TRUE(std::equal(at(0x10280000, 512), at(0x10280000, 512) + 512, card.store.begin() + 6 * 512));
    // Checked before indexing, since size() - 2 would wrap on a shorter list.
    ASSERT_GE(card.commands.size(), 2u);
    EXPECT_EQ(card.commands[card.commands.size() - 2], (std::pair<uint8_t, uint32_t>{18, 5}));
    EXPECT_EQ(card.commands.back().first, 12);
}

INSTANTIATE_TEST_SUITE_P(Chips, KcAdma3, ::testing::Values(Adma2Case{ChipId::kc32, false}, Adma2Case{ChipId::kc53, false}));

} // namespace
} // namespace kctest
