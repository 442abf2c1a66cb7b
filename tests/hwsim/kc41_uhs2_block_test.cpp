// The UHS-II block of the kc41 family (and kc51's PHY) with a UHS-II card, at register
// level: the PHY that trains only as its set-up leaves it, the host's settings image held
// against the card's, the link states in SD40_STATUS3 (active after a start, no SYN from
// a card whose lanes never train, dormant and idle after a wake), native packets to the card's registers with
// right-aligned payloads, node ids, SD-TRAN commands, a DCMD's data through the ring
// buffer and the DMA, errors in SD40_TRAN/SD40_ERR_ST, and bus time from the lane rate.
#include "hwsim/cards/sd_card.h"
#include "hwsim/kc/dma_engine.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

using cards::SdCard;

class Uhs2BlockTest : public KcTest {
protected:
    explicit Uhs2BlockTest(ChipId id) : KcTest(id) {}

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
    // A PHY register through the window: kc41a takes 0x80..0xFF at 0x40..0x7F; kc51's
    // digital bank (0x4000 | register + 0x20) goes as address byte and page (IC 2 on).
    void phy_write(uint8_t reg, uint16_t value)
    {
        uint8_t addr = reg, cmd = 0x81;
        if (chip.profile().chip == ChipId::kc41a)
            addr = uint8_t((reg & 0x3F) | 0x40);
        if (chip.profile().chip == ChipId::kc51) {
            const unsigned a = 0x4000u | (reg + 0x20u);
            addr = uint8_t(((a >> 8) & 0xC0) | (a & 0x1F));
            cmd = uint8_t(0xC0 | ((a >> 5) & 0x1F));
        }
        run({wr(0xFE3D, 0xFF, uint8_t(value)), wr(0xFE3E, 0xFF, uint8_t(value >> 8)), wr(0xFE3F, 0xFF, addr),
             wr(0xFE3C, 0xFF, cmd)});
    }
    // The receiver as the chip's set-up leaves it. kc41 family: its patch's receiver
    // enable and idle detector bits and the calibration (the model's default auto-K 0x2480) handed over into PHY 0x88
    // and 0x90. kc51: the range select of the base patch.
    void patch_phy()
    {
        const ChipId id = chip.profile().chip;
        if (id == ChipId::kc51) {
            phy_write(0x44, 0x4000);
            return;
        }
        const unsigned shift = id == ChipId::kc41a || id == ChipId::kc42a ? 4 : 3;
        phy_write(0x8B, 0x0008);
        phy_write(0x9F, 0x0004);
        phy_write(0x88, uint16_t(((0x2480 >> shift) & 0x03C0)));
        phy_write(0x90, uint16_t((0x2480 >> 4 & 0xF) << 6));
    }
    // Slot powered for UHS-II, block selected, PHY set up and the link started.
    void start(SdCard& c, bool patched = true)
    {
        chip.insert_sd(&c);
        if (patched)
            patch_phy();
        if (chip.profile().chip == ChipId::kc51)
            run({wr(0xFF71, 0x08, 0x08), wr(0xFF73, 0x08, 0x08)}); // its regulator and SD supply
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
    // DEVICE_INIT, ENUMERATE, the data gap (the card's capability, 1) on both sides and
    // Config Completion on both sides: the link ready for SD-TRAN.
    void configure()
    {
        ASSERT_EQ(native(0, 0x9202, {0x0A, 0xA8, 0, 0}, 4)[1] & 0x08, 0x08);
        ASSERT_EQ(native(0, 0x9203, {0, 0, 0, 0}, 4)[0], 0x11);
        native(1, 0x900D, {0, 0, 0, 1}, 0);
        port_write(0xE034, 0xFF, 0x01);
        native(1, 0x9009, {0x80, 0, 0, 0}, 0);
        ASSERT_EQ(outcome(), irq::kDone);
        port_write(0xE027, 0x80, 0x80);
    }
    // GO_DORMANT_STATE, the lanes stopped and woken: the DLSM state after the wake.
    uint8_t dormant_cycle()
    {
        native(1, 0x9201, {0, 0, 0, 0}, 0);
        port_write(0xEC2C, 0x02, 0x02);
        port_write(0xEC2C, 0x03, 0x01);
        sched.run_all();
        return port_read(0xEC30);
    }
    // The card told the speed range `byte` and the host's image holding it.
    void set_range(uint8_t byte)
    {
        native(1, 0x900A, {0, 0, 0, byte}, 0);
        ASSERT_EQ(outcome(), irq::kDone);
        port_write(0xE028, 0xC0, byte);
    }
};

class Kc41Uhs2Block : public Uhs2BlockTest, public ::testing::WithParamInterface<ChipId> {
protected:
    Kc41Uhs2Block() : Uhs2BlockTest(GetParam()) {}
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
    set_range(0x40);
    EXPECT_EQ(c->uhs2_link()->lanes().range, cards::Uhs2Range::A) << "until the next wake";
    native(1, 0x9201, {0, 0, 0, 0}, 0);
    port_write(0xEC2C, 0x02, 0x02);
    EXPECT_EQ(port_read(0xEC30), 0x04) << "dormant";
    port_write(0xEC2C, 0x03, 0x01);
    sched.run_all();
    EXPECT_EQ(port_read(0xEC30), 0x2C) << "idle";
    EXPECT_EQ(c->uhs2_link()->lanes().range, cards::Uhs2Range::B);
}

// A response that arrives damaged: a bad CRC sets SD40_STATUS1 0x10 and SD40_ERR_ST bit 3
// alone; a garbled header SD40_STATUS1 0x40 and SD40_ERR_ST bits 1 and 3 at once.
TEST_P(Kc41Uhs2Block, GarbledHeaderSetsBothErrorBits)
{
    struct Case {
        cards::FaultKind kind;
        uint8_t err_st, status1;
    };
    auto c = make("uhs2-b");
    start(*c);
    configure();
    sd_tran(8, 0x1AA);
    ASSERT_EQ(outcome(), irq::kDone);
    for (const Case& k : {Case{cards::FaultKind::ResponseCrc, 0x08, 0x10}, Case{cards::FaultKind::ResponseHeader, 0x0A, 0x40}}) {
        SCOPED_TRACE(int(k.kind));
        cards::Fault f;
        f.kind = k.kind;
        f.command = 8;
        c->faults().add(f);
        sd_tran(8, 0x1AA);
        EXPECT_EQ(outcome(), irq::kBatchFail);
        EXPECT_EQ(port_read(0xEC51), k.err_st);
        EXPECT_EQ(port_read(0xEC2E) & 0x70, k.status1);
        port_write(0xEC2C, 0x80, 0x80);
        sd_tran(8, 0x1AA);
        EXPECT_EQ(outcome(), irq::kDone) << "one response struck";
    }
}

TEST_P(Kc41Uhs2Block, DormantWithoutGoDormantIsFlagged)
{
    auto c = make("uhs2-b");
    start(*c);
    configure();
    port_write(0xEC2C, 0x02, 0x02);
    EXPECT_EQ(port_read(0xEC30) & 0x02, 0x02);
}

// The receiver trains only on the patch's enable and the calibration handed over: a PHY
// the set-up left without either answers STB.L and never synchronises. kc41 before IC
// version 3 runs on its fixed words.
TEST_P(Kc41Uhs2Block, PhyTrainsOnlyWithItsPatchAndCalibration)
{
    const bool fixed_words = GetParam() == ChipId::kc41;
    struct {
        const char* name;
        uint8_t reg;
        uint16_t value; // written after the set-up's own value
        bool trains;
    } cases[] = {
        {"as set up", 0x8B, 0x0008, true},
        {"receiver enable cleared (block reset)", 0x8B, 0x0000, fixed_words},
        {"idle detector off", 0x9F, 0x0000, fixed_words},
        {"lane calibration not handed over", 0x88, 0x0000, fixed_words},
        {"equaliser calibration off by one", 0x90, uint16_t(((0x2480 >> 4 & 0xF) + 1) << 6), fixed_words},
    };
    std::vector<std::unique_ptr<SdCard>> inserted; // the chip keeps the last one
    for (const auto& k : cases) {
        auto& c = inserted.emplace_back(make("uhs2-b"));
        chip.insert_sd(c.get());
        patch_phy();
        phy_write(k.reg, k.value);
        run({wr(0xFD50, 0x8F, 0x00), wr(0xFD69, 0x14, 0x10), wr(0xFD5C, 0x07, 0x05), wr(0xEC2C, 0xFF, 0x60)});
        run({wr(0xEC2C, 0xFF, 0x65), ck(0xEC30, 0xF8, 0x20)});
        EXPECT_EQ(port_read(0xEC30), k.trains ? 0x24 : 0x14) << k.name;
        run({wr(0xEC2C, 0xFF, 0x60), wr(0xFD5C, 0x07, 0x02)}); // the block stops and leaves the slot
    }
    chip.set_ic_version(3);
    auto c = make("uhs2-b");
    start(*c, false);
    EXPECT_EQ(port_read(0xEC30), 0x14) << "kc41 from IC version 3 hands the calibration over too";
}

// The host block runs the lanes with its own settings image: SD-TRAN packets go out only
// once its Config Completion is set, and a wake-up trains only while its range, N_LSS,
// N_EIDL and power-control mode agree with what the card was told.
TEST_P(Kc41Uhs2Block, HostSettingsImageMustAgreeWithTheCard)
{
    auto c = make("uhs2-b");
    start(*c);
    configure();
    port_write(0xE027, 0x80, 0x00);
    sd_tran(55, 0);
    EXPECT_EQ(outcome(), irq::kBatchFail) << "host not configured: nothing goes out";
    EXPECT_EQ(port_read(0xEC48), 0x04) << "response time-out";
    port_write(0xEC2C, 0x80, 0x80);
    port_write(0xE027, 0x80, 0x80);
    sd_tran(55, 0);
    EXPECT_EQ(outcome(), irq::kDone);

    struct {
        const char* name;
        uint16_t reg;
        uint8_t value;
    } cases[] = {
        {"range B on the host only", 0xE028, 0x40},
        {"N_LSS on the host only", 0xE02C, 0x50},
        {"N_EIDL on the host only", 0xE02D, 0x02},
        {"low-power mode on the host only", 0xE020, 0x01},
    };
    EXPECT_EQ(dormant_cycle(), 0x2C) << "agreeing sides wake";
    std::vector<std::unique_ptr<SdCard>> inserted; // the chip keeps the last one
    for (const auto& k : cases) {
        auto& card = inserted.emplace_back(make("uhs2-b"));
        chip.insert_sd(card.get());
        run({wr(0xEC2C, 0xFF, 0x60), wr(0xFD5C, 0x07, 0x02), wr(0xFD5C, 0x07, 0x05), wr(0xEC2C, 0xFF, 0x65)});
        configure();
        const uint8_t old = port_read(k.reg);
        port_write(k.reg, 0xFF, k.value);
        EXPECT_EQ(dormant_cycle(), 0x14) << k.name << ": no SYN";
        EXPECT_FALSE(card->uhs2_link()->link_up()) << k.name;
        port_write(k.reg, 0xFF, old);
    }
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

// kc51's PHY trains with its range select on; a wake into range B, C or D needs that
// range's receiver patch, and C and D the block's longer electrical-idle timing.
class Kc51Uhs2Phy : public Uhs2BlockTest {
protected:
    Kc51Uhs2Phy() : Uhs2BlockTest(ChipId::kc51) {}
};

TEST_F(Kc51Uhs2Phy, RangeSelectBandPatchAndIdleTiming)
{
    auto off = make("uhs2-d");
    chip.insert_sd(off.get());
    start(*off, false);
    EXPECT_EQ(port_read(0xEC30), 0x14) << "range select off: no SYN";

    struct {
        const char* name;
        uint8_t range;
        uint16_t band;  // register 0x4A
        uint16_t gain;  // register 0x40
        uint8_t rec_min, gap_min;
        bool trains;
    } cases[] = {
        {"B with its patch", 0x40, 0xA010, 0, 0x1F, 0x08, true},
        {"B on the base patch", 0x40, 0, 0, 0x1F, 0x08, false},
        {"C with its patch and timing", 0x80, 0xA011, 0x1C00, 0x20, 0x10, true},
        {"C with the range-A idle timing", 0x80, 0xA011, 0x1C00, 0x1F, 0x08, false},
        {"D with its patch and timing", 0xC0, 0xA011, 0x9C00, 0x40, 0x20, true},
        {"D with range C's timing", 0xC0, 0xA011, 0x9C00, 0x20, 0x10, false},
        {"D with range B's patch", 0xC0, 0xA010, 0x1C00, 0x40, 0x20, false},
        {"D without the receiver gain", 0xC0, 0xA011, 0x0000, 0x40, 0x20, false},
    };
    std::vector<std::unique_ptr<SdCard>> inserted; // the chip keeps the last one
    for (const auto& k : cases) {
        auto& c = inserted.emplace_back(make("uhs2-d"));
        run({wr(0xEC2C, 0xFF, 0x60), wr(0xFD5C, 0x07, 0x02)});
        start(*c);
        configure();
        set_range(k.range);
        phy_write(0x4A, k.band);
        phy_write(0x40, k.gain);
        port_write(0xEC44, 0x7F, k.rec_min);
        port_write(0xEC43, 0xFC, k.gap_min);
        EXPECT_EQ(dormant_cycle(), k.trains ? 0x2C : 0x14) << k.name;
        if (k.trains) {
            EXPECT_EQ(cards::uhs2_range_byte(c->uhs2_link()->lanes().range), k.range) << k.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, Kc41Uhs2Block, ::testing::Values(ChipId::kc41, ChipId::kc41a, ChipId::kc42, ChipId::kc42a),
                         [](const ::testing::TestParamInfo<ChipId>& info) { return std::string(profile(info.param).name); });

} // namespace
} // namespace kctest
