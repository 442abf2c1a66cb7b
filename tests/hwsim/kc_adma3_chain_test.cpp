// ADMA3 chains of 24-byte SD command descriptors run against a card model on
// kc32 and kc53: CMD13 (polling and status), CMD23, CMD22, CMD25, CMD18, the
// sequential continuation and a CMD12 at the head of a chain; and chains the
// chip refuses as malformed before any command goes out.
#include "hwsim/cards/sd_card.h"
#include "kc_fixture.h"

namespace kctest {
namespace {

constexpr uint32_t kStartAdma3 = 0x8C000000;
constexpr uint16_t kRca = 0xB368;
constexpr uint64_t kLba = (uint64_t(1) << 32) + 100; // above 2 TiB: CMD22 carries bits 37:32

// One command descriptor and, for data, where its blocks go.
struct Desc {
    uint8_t cmd, cfg2;
    uint16_t blocks;
    uint32_t arg;
    uint8_t flags, width, transfer;
    PhysAddr data = 0; // data descriptors: one buffer of blocks x 512 bytes
};

Desc cmd13(uint8_t flags = 0x20) { return {0x4D, 0x01, 0, uint32_t(kRca) << 16, flags, 0x01, 0x88}; }
Desc cmd22() { return {0x56, 0x01, 0, uint32_t(kLba >> 32), 0x20, 0x01, 0x88}; }
Desc cmd23(uint16_t n) { return {0x57, 0x01, 0, n, 0x20, 0x01, 0x88}; }
Desc cmd12() { return {0x4C, 0x09, 0, 0, 0x20, 0x85, 0x88}; }
Desc cmd18(uint16_t n, uint32_t lba, PhysAddr data) { return {0x52, 0x21, n, lba, 0x20, 0x04, 0x8E, data}; }
Desc cmd25(uint16_t n, uint32_t lba, PhysAddr data) { return {0x59, 0x01, n, lba, 0x20, 0x04, 0x8A, data}; }
Desc next_read(uint16_t n, PhysAddr data) { return {0x00, 0xA4, n, 0, 0, 0x04, 0x85, data}; }

class KcAdma3Chain : public KcTest, public ::testing::WithParamInterface<ChipId> {
protected:
    KcAdma3Chain() : KcTest(GetParam()) {}

    const PhysAddr area = cmdbuf + kDescAreaOffset;

    // Writes the chain (headers 9, the last 11; data descriptors followed by two
    // scatter/gather entries that split their buffer) and starts it.
    void run(const std::vector<Desc>& chain)
    {
        PhysAddr at_desc = area + kAdma3CmdOffset;
        for (size_t i = 0; i < chain.size(); i++) {
            const Desc& d = chain[i];
            put32(area + 8 * i, i + 1 == chain.size() ? kAdma3Last : kAdma3More);
            put32(area + 8 * i + 4, uint32_t(at_desc));
            uint8_t* b = at(at_desc, 24);
            const uint32_t bytes = d.data ? d.blocks * 512u : 0;
            std::fill(b, b + 24, 0);
            b[5] = 0x02; // block length 512
            b[8] = d.cmd;
            b[9] = d.cfg2;
            b[10] = uint8_t(d.blocks);
            b[11] = uint8_t(d.blocks >> 8);
            for (unsigned k = 0; k < 4; k++) {
                b[12 + k] = uint8_t(d.arg >> (24 - 8 * k)); // most significant first
                b[16 + k] = uint8_t(bytes >> (8 * k));
            }
            b[20] = d.flags;
            b[21] = d.width;
            b[22] = d.transfer;
            b[23] = d.data ? 0x21 : 0;
            at_desc += 24;
            if (d.data) {
                const uint32_t half = bytes / 2;
                put32(at_desc, half << 16 | 0x21);
                put32(at_desc + 4, uint32_t(d.data));
                put32(at_desc + 8, (bytes - half) << 16 | 0x23);
                put32(at_desc + 12, uint32_t(d.data + half));
                at_desc += 16;
            }
        }
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        chip.host_write(host::kDataAddr, 4, area);
        chip.host_write(host::kDataCtrl, 4, kStartAdma3);
        sched.run_all();
    }
};

// An SDUC card identified on the bus, then put into the powered slot.
class KcAdma3Card : public KcAdma3Chain {
protected:
    cards::CardProfile profile_of(const char* name)
    {
        cards::CardProfile p;
        EXPECT_TRUE(cards::builtin_profile(name, &p));
        return p;
    }
    cards::SdCard sduc{sched, profile_of("sduc")};

    void SetUp() override
    {
        power_chip_slot();
        sduc.set_power(true, cards::Voltage::V3_3);
        sduc.set_clock(400000);
        sduc.command(0, 0);
        sduc.command(8, 0x1AA);
        for (int i = 0; i < 50 && !(sduc.command(55, 0), sduc.command(41, 0x48FF8000).word() & 0x80000000); i++)
            sched.advance_by(20'000'000);
        sduc.command(2, 0);
        sduc.command(3, 0);
        ASSERT_EQ(sduc.rca(), kRca);
        sduc.command(7, uint32_t(kRca) << 16);
        sduc.command(55, uint32_t(kRca) << 16);
        sduc.command(6, 2);
        chip.insert_sd(&sduc);
        ASSERT_EQ(sduc.state(), cards::CardState::Tran);
    }
    void TearDown() override { chip.remove_sd(); }

    bool same_as_card(PhysAddr buf, uint64_t lba, unsigned blocks)
    {
        std::vector<uint8_t> want(blocks * 512u);
        sduc.media().read(lba * 512, want.data(), want.size());
        return std::equal(want.begin(), want.end(), at(buf, want.size()));
    }
    uint32_t outcome() { return bipr() & (irq::kDone | irq::kDataError); }
    // The command indexes the chip sent since the last mark.
    size_t mark_ = 0;
    void mark() { mark_ = chip.journal().entries().size(); }
    std::vector<uint32_t> sent()
    {
        std::vector<uint32_t> out;
        const auto entries = chip.journal().entries();
        for (size_t i = mark_; i < entries.size(); i++)
            if (entries[i].access == Access::sd_command)
                out.push_back(entries[i].addr);
        mark();
        return out;
    }
};

// A counted write (CMD13 until ready, CMD13, CMD23, CMD22, CMD25), then an open
// read (CMD13, CMD22, CMD18) continued without a command, then a chain that
// closes it with CMD12 first: every byte lands where the card keeps it.
TEST_P(KcAdma3Card, WriteThenReadOpenContinueAndClose)
{
    const PhysAddr src = 0x10200000, dst = 0x10280000;
    for (unsigned i = 0; i < 4 * 512; i++)
        at(src + i)[0] = uint8_t(i * 7 + 3);
    mark();
    run({cmd13(0x30), cmd13(), cmd23(4), cmd22(), cmd25(4, uint32_t(kLba), src)});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{13, 13, 23, 22, 25}));
    std::vector<uint8_t> stored(4 * 512);
    sduc.media().read(kLba * 512, stored.data(), stored.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), at(src, stored.size())));
    EXPECT_EQ(sduc.state(), cards::CardState::Tran) << "CMD23 ended the write";

    run({cmd13(), cmd22(), cmd18(2, uint32_t(kLba), dst)});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_TRUE(same_as_card(dst, kLba, 2));
    EXPECT_EQ(sduc.state(), cards::CardState::Data) << "the read stays open";

    sent();
    run({next_read(2, dst + 1024)});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_TRUE(sent().empty()) << "the continuation sends no command";
    EXPECT_TRUE(same_as_card(dst + 1024, kLba + 2, 2));

    run({cmd12(), cmd13(), cmd22(), cmd18(1, uint32_t(kLba + 3), dst + 4096)});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{12, 13, 22, 18}));
    EXPECT_TRUE(same_as_card(dst + 4096, kLba + 3, 1));
}

// A data descriptor with byte 20 bit 0 closes its open-ended transfer itself: CMD12
// follows the last block, and the next chain starts with the card back in tran.
TEST_P(KcAdma3Card, MarkedDataDescriptorsCloseThemselves)
{
    const PhysAddr src = 0x10200000, dst = 0x10280000;
    for (unsigned i = 0; i < 2 * 512; i++)
        at(src + i)[0] = uint8_t(i * 3 + 1);
    mark();
    Desc read = cmd18(2, uint32_t(kLba), dst);
    read.flags = 0x01;
    run({cmd13(), cmd22(), read});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{13, 22, 18, 12}));
    EXPECT_TRUE(same_as_card(dst, kLba, 2));
    EXPECT_EQ(sduc.state(), cards::CardState::Tran);

    Desc write = cmd25(2, uint32_t(kLba + 8), src);
    write.flags = 0x01;
    run({cmd13(0x30), cmd13(), cmd22(), write});
    ASSERT_EQ(outcome(), irq::kDone);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{13, 13, 22, 25, 12}));
    EXPECT_TRUE(same_as_card(src, kLba + 8, 2));
    EXPECT_EQ(sduc.state(), cards::CardState::Tran);
}

INSTANTIATE_TEST_SUITE_P(Chips, KcAdma3Card, ::testing::Values(ChipId::kc32, ChipId::kc53));

// Chains the chip refuses before a command goes out: the transfer ends with a
// data error and the card sees nothing.
TEST_P(KcAdma3Chain, MalformedChainsFailBeforeTheCard)
{
    power_chip_slot();
    const PhysAddr buf = 0x10200000;
    struct Case {
        const char* what;
        std::function<void()> spoil; // applied to a good one-descriptor CMD18 chain
    };
    const PhysAddr d = area + kAdma3CmdOffset;
    const Case cases[] = {
        {"entries carry fewer bytes", [&] { put32(d + 24 + 8, 256u << 16 | 0x23); }},
        {"byte count not the blocks", [&] { put32(d + 16, 3 * 512); }},
        {"entry without the valid bit", [&] { put32(d + 24, 512u << 16 | 0x20); }},
        {"header of another type", [&] { put32(area, 7); }},
        {"descriptor outside memory", [&] { put32(area + 4, 0x00001000); }},
    };
    for (const Case& c : cases) {
        card.commands.clear();
        run({cmd18(2, 5, buf)});
        ASSERT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDone) << "the good chain";
        card.commands.clear();
        c.spoil();
        chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
        chip.host_write(host::kDataCtrl, 4, kStartAdma3);
        sched.run_all();
        EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDataError) << c.what;
        EXPECT_TRUE(card.commands.empty()) << c.what;
    }
    // A command-only descriptor carrying entries is malformed too.
    run({cmd13()});
    ASSERT_EQ(bipr() & irq::kDone, irq::kDone);
    card.commands.clear();
    at(d + 23)[0] = 0x21;
    put32(d + 24, 512u << 16 | 0x23);
    put32(d + 28, uint32_t(buf));
    chip.host_write(host::kBipr, 4, 0xFFFFFFFF);
    chip.host_write(host::kDataCtrl, 4, kStartAdma3);
    sched.run_all();
    EXPECT_EQ(bipr() & (irq::kDone | irq::kDataError), irq::kDataError);
    EXPECT_TRUE(card.commands.empty());
}

INSTANTIATE_TEST_SUITE_P(Chips, KcAdma3Chain, ::testing::Values(ChipId::kc32, ChipId::kc53));

} // namespace
} // namespace kctest
