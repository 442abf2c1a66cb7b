// The kc41 family's UHS-II block with a UHS-II card, at register level: the link states
// in SD40_STATUS3 (active after a start, no SYN from a card whose lanes never train,
// dormant and idle after a wake), native packets to the card's registers with
// right-aligned payloads, node ids, SD-TRAN commands, a DCMD's data through the ring
// buffer and the DMA, errors in SD40_TRAN/SD40_ERR_ST, and bus time from the lane rate.
#include "hwsim/cards/sd_card.h"
#include "hwsim/kc/dma_engine.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

using cards::SdCard;

class Kc41Uhs2Block : public KcTest, public ::testing::WithParamInterface<ChipId> {
protected:
    Kc41Uhs2Block() : KcTest(GetParam()) {}

    std::unique_ptr<SdCard> make(const char* name)
    {
        cards::CardProfile p;
        EXPECT_TRUE(cards::builtin_profile(name, &p));
        p.init_time = 0;
        return std::make_unique<SdCard>(sched, p);
    }
    void run(const std::vector<uint32_t>& words)
    {
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        send(words);
        sched.run_all();
    }
    uint32_t outcome() { return bipr() & (irq::kDone | irq::kBatchFail); }
    // Slot powered for UHS-II, block selected and its link started.
    void start(SdCard& c)
    {
        chip.insert_sd(&c);
        run({wr(0xFD50, 0x8F, 0x00), wr(0xFD69, 0x14, 0x10), wr(0xFD5C, 0x07, 0x05), wr(0xEC2C, 0xFF, 0x60)});
        run({wr(0xEC2C, 0xFF, 0x65), ck(0xEC30, 0xF8, 0x20)});
    }
    // A native CCMD: header DID|0x80, argument, payload bytes right-aligned; reads back
    // the reply's `n` bytes in wire order.
    std::vector<uint8_t> native(uint8_t did, uint16_t arg, std::vector<uint8_t> payload, unsigned n)
    {
        std::vector<uint32_t> w = {wr(0xEC00, 0xFF, uint8_t(0x80 | did)), wr(0xEC01, 0xFF, 0),
                                   wr(0xEC02, 0xFF, uint8_t(arg >> 8)), wr(0xEC03, 0xFF, uint8_t(arg))};
        for (size_t i = 0; i < payload.size(); i++)
            w.push_back(wr(uint16_t(0xEC07 + payload.size() - 1 - i), 0xFF, payload[i]));
        w.push_back(wr(0xEC2B, 0xFF, 0x80));
        w.push_back(ck(0xEC2B, 0x40, 0x40));
        for (unsigned i = 0; i < n; i++)
            w.push_back(rd(uint16_t(0xEC1B + n - 1 - i)));
        run(w);
        std::vector<uint8_t> out(n);
        for (unsigned i = 0; i < n; i++)
            out[i] = at(cmdbuf + 1 + i)[0];
        return out;
    }
    // An SD-TRAN CCMD; the reply's first word.
    uint32_t sd_tran(uint8_t index, uint32_t arg)
    {
        run({wr(0xEC00, 0xFF, 1), wr(0xEC01, 0xFF, 0), wr(0xEC02, 0x30, 0x10), wr(0xEC04, 0xFF, 0),
             wr(0xEC05, 0xFF, index), wr(0xEC0A, 0xFF, uint8_t(arg >> 24)), wr(0xEC09, 0xFF, uint8_t(arg >> 16)),
             wr(0xEC08, 0xFF, uint8_t(arg >> 8)), wr(0xEC07, 0xFF, uint8_t(arg)), wr(0xEC2B, 0xFF, 0x80),
             ck(0xEC2B, 0x40, 0x40), rd(0xEC1E), rd(0xEC1D), rd(0xEC1C), rd(0xEC1B)});
        return uint32_t(at(cmdbuf + 1)[0]) << 24 | at(cmdbuf + 2)[0] << 16 | at(cmdbuf + 3)[0] << 8 | at(cmdbuf + 4)[0];
    }
    // DEVICE_INIT, ENUMERATE and Config Completion: the link ready for SD-TRAN.
    void configure()
    {
        ASSERT_EQ(native(0, 0x9202, {0x0A, 0xA8, 0, 0}, 4)[1] & 0x08, 0x08);
        ASSERT_EQ(native(0, 0x9203, {0, 0, 0, 0}, 4)[0], 0x11);
        native(1, 0x9009, {0x80, 0, 0, 0}, 0);
        ASSERT_EQ(outcome(), irq::kDone);
    }
};

TEST_P(Kc41Uhs2Block, LinkStatesInStatus3)
{
    auto good = make("uhs2-b");
    start(*good);
    EXPECT_EQ(outcome(), irq::kDone);
    EXPECT_EQ(port_read(0xEC30), 0x24) << "active, clock ready";

    auto stuck = make("uhs2-no-train");
    chip.insert_sd(stuck.get());
    run({wr(0xFD5C, 0x07, 0x02), wr(0xFD5C, 0x07, 0x05)}); // the block leaves and rejoins the slot
    run({wr(0xEC2C, 0xFF, 0x65), ck(0xEC30, 0xF8, 0x20)});
    EXPECT_EQ(outcome(), irq::kBatchFail);
    EXPECT_EQ(port_read(0xEC30), 0x14) << "STB.L answered, no SYN";
}

TEST_P(Kc41Uhs2Block, NativeRegistersNodeIdsAndErrors)
{
    auto c = make("uhs2-b");
    start(*c);
    native(1, 0x9202, {0x0A, 0xA8, 0, 0}, 4);
    EXPECT_EQ(outcome(), irq::kBatchFail) << "no node 1 before ENUMERATE";
    EXPECT_EQ(port_read(0xEC48), 0x04) << "response time-out";
    EXPECT_EQ(port_read(0xEC2B) & 0x50, 0x50);
    port_write(0xEC2C, 0x80, 0x80);
    EXPECT_EQ(port_read(0xEC2B), 0x00) << "the reset clears the transaction";
    configure();
    // Eight-byte capability read: higher word first (bits 63:56 in byte 0).
    const std::vector<uint8_t> gen = native(1, 0x2000, {}, 8);
    EXPECT_EQ(gen[5] & 0x07, 1) << "memory";
    EXPECT_EQ(gen[6] & 0x01, 1) << "two-lane half duplex";
    native(1, 0x9000, {0, 0, 0, 1}, 0);
    EXPECT_EQ(outcome(), irq::kBatchFail) << "capabilities are read-only";
    EXPECT_EQ(port_read(0xEC19) & 0x80, 0x80) << "NAK";
    EXPECT_EQ(port_read(0xEC51), 0x01);
}

TEST_P(Kc41Uhs2Block, SdTranAndRangeAfterDormantCycle)
{
    auto c = make("uhs2-b");
    start(*c);
    configure();
    sd_tran(0, 0);
    EXPECT_EQ(outcome(), irq::kBatchFail) << "CMD0 has no response: NAK";
    port_write(0xEC2C, 0x80, 0x80);
    native(1, 0x900A, {0, 0, 0, 0x40}, 0);
    EXPECT_EQ(c->uhs2_link()->lanes().range, cards::Uhs2Range::A) << "until the next wake";
    native(1, 0x9201, {0, 0, 0, 0}, 0);
    port_write(0xEC2C, 0x02, 0x02);
    EXPECT_EQ(port_read(0xEC30), 0x04) << "dormant";
    port_write(0xEC2C, 0x03, 0x01);
    sched.run_all();
    EXPECT_EQ(port_read(0xEC30), 0x2C) << "idle";
    EXPECT_EQ(c->uhs2_link()->lanes().range, cards::Uhs2Range::B);
}

TEST_P(Kc41Uhs2Block, DormantWithoutGoDormantIsFlagged)
{
    auto c = make("uhs2-b");
    start(*c);
    configure();
    port_write(0xEC2C, 0x02, 0x02);
    EXPECT_EQ(port_read(0xEC30) & 0x02, 0x02);
}

TEST_P(Kc41Uhs2Block, LaneTimeFollowsRangeAndDuplex)
{
    using cards::uhs2_block_time;
    cards::Uhs2LaneSetup a{cards::Uhs2Range::A, false, 1, 0};
    cards::Uhs2LaneSetup b{cards::Uhs2Range::B, false, 64, 0};
    cards::Uhs2LaneSetup hd{cards::Uhs2Range::B, true, 64, 0};
    EXPECT_EQ(uhs2_block_time(a, 0), 3321u + 103u + 200u);
    EXPECT_GT(uhs2_block_time(b, 0), uhs2_block_time(b, 1)) << "flow control opens each burst";
    EXPECT_NEAR(cards::uhs2_payload_limit(hd) / cards::uhs2_payload_limit(b), 2.0, 0.02);
    EXPECT_NEAR(cards::uhs2_payload_limit(a) / 1e6, 141.3, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc41Uhs2Block, ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a),
                         [](const ::testing::TestParamInfo<ChipId>& info) { return std::string(profile(info.param).name); });

} // namespace
} // namespace kctest
