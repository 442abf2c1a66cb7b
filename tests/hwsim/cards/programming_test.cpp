// The programming model of written data: pages, allocation units and the receive
// buffer, in virtual time; and the write speeds of the built-in cards.
#include "card_host.h"

namespace cardtest {
namespace {

// Pages of four blocks, allocation units of two pages, one receive buffer.
constexpr WriteTiming kSmall{2048, 1000, 4096, 500, 1};

struct Step {
    enum Kind { Block, Drain } kind;
    uint64_t offset; // Block: where the block goes
    Nanoseconds at;  // received by, or the write ended at
    Nanoseconds ready; // DAT0 released (Block) or everything programmed (Drain)
};

TEST(ProgramQueue, KnownSequence)
{
    const Step steps[] = {
        // Page 0 fills and starts at once; the first unit costs its allocation.
        {Step::Block, 0, 100, 100},
        {Step::Block, 512, 200, 200},
        {Step::Block, 1024, 300, 300},
        {Step::Block, 1536, 400, 400}, // page 0 programs 400..1900
        // Page 1 waits for page 0 in the buffer: no room until page 0 is done.
        {Step::Block, 2048, 500, 500},
        {Step::Block, 2560, 600, 600},
        {Step::Block, 3072, 700, 700},
        {Step::Block, 3584, 800, 1900}, // page 1 programs 1900..2900 (same unit)
        // Page 2 opens a new unit; the stop programs it as it is, after page 1.
        {Step::Block, 4096, 2000, 2000},
        {Step::Drain, 0, 2100, 4400}, // 2900 + 1000 + 500
        // A write elsewhere programs the open page as it is before it goes on.
        {Step::Block, 0, 5000, 5000},
        {Step::Block, 8192, 5100, 5100}, // page 0 programs 5100..6600 (unit 0 again)
        {Step::Drain, 0, 5200, 8100},    // page 4 in unit 2: 6600 + 1500
        // Nothing open: the drain waits for nothing.
        {Step::Drain, 0, 9000, 9000},
    };
    ProgramQueue q(kSmall);
    for (const Step& s : steps) {
        const Nanoseconds ready = s.kind == Step::Block ? q.block_received(s.offset, 512, s.at) : q.drain(s.at);
        EXPECT_EQ(ready, s.ready) << (s.kind == Step::Block ? "block at " : "drain at ") << s.at;
    }
}

TEST(ProgramQueue, LargerBufferLetsTheHostRunAhead)
{
    WriteTiming t = kSmall;
    t.buffer_pages = 2;
    ProgramQueue q(t);
    for (uint64_t b = 0; b < 8; ++b) // pages 0 and 1 by 800: 400..1900 and 1900..2900
        EXPECT_EQ(q.block_received(b * 512, 512, 100 * (b + 1)), 100 * (b + 1));
    // Page 2 fills while two pages wait; the next block needs page 0 done.
    for (uint64_t b = 8; b < 11; ++b)
        EXPECT_EQ(q.block_received(b * 512, 512, 100 * (b + 1)), 100 * (b + 1));
    EXPECT_EQ(q.block_received(11 * 512, 512, 1200), 1900);
    q.reset();
    EXPECT_EQ(q.drain(1300), 1300u) << "a reset forgets what was queued";
}

// A counted multi-block write through the card, clocked as a host engine does: the next
// block starts once the previous one's bus time and busy time have passed.
struct StreamCase {
    const char* what;
    Nanoseconds page_program;
    Nanoseconds au_program;
    // Virtual time of 32 blocks (8 pages, 2 units) given one block's bus time.
    Nanoseconds (*expected)(Nanoseconds block);
};

class CardWriteStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CardWriteStream, VirtualTimeOfASequentialWrite)
{
    CardProfile p = profile("sdhc");
    p.write = {2048, GetParam().page_program, 8192, GetParam().au_program, 1};
    Host h(p);
    h.identify();
    h.four_bit();
    h.card->set_timing(Timing::DefaultSpeed);
    h.card->set_clock(25'000'000);
    h.r1(23, 32);
    h.r1(25, 0);
    const Nanoseconds start = h.clock.now();
    const std::vector<uint8_t> block(512, 0xA5);
    Nanoseconds bus = 0;
    for (int b = 0; b < 32; ++b) {
        const DataResult r = h.write(block);
        ASSERT_EQ(r.status, DataStatus::Ok);
        bus = r.bus_time;
        h.clock.advance_by(r.busy_time);
    }
    EXPECT_EQ(h.clock.now() - start, GetParam().expected(bus));
    EXPECT_EQ(h.card->state(), CardState::Tran);
    EXPECT_TRUE(h.card->lines().dat & 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardWriteStream,
    ::testing::Values(
        // The card is the bottleneck: after the first page the engine never idles.
        StreamCase{"ProgrammingBound", 400'000, 300'000, [](Nanoseconds b) { return 4 * b + 8 * 400'000 + 2 * 300'000; }},
        // The bus is: programming hides behind the transfer but for the last page.
        StreamCase{"BusBound", 10'000, 50'000, [](Nanoseconds b) { return 32 * b + 10'000; }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CardWrite, SingleBlocksAndStopProgramTheirPages)
{
    CardProfile p = profile("sdhc");
    p.write = {2048, 400'000, 8192, 300'000, 1};
    Host h(p);
    h.identify();
    h.four_bit();
    h.card->set_clock(25'000'000);
    const std::vector<uint8_t> block(512, 0x3C);
    // A single block is a page of its own; the first in a unit allocates it.
    h.r1(24, 0);
    EXPECT_EQ(h.write(block).busy_time, 700'000u);
    h.wait_idle();
    h.r1(24, 1);
    EXPECT_EQ(h.write(block).busy_time, 400'000u);
    h.wait_idle();
    // An open write into a new unit stopped after a page and a half: the half page is
    // programmed after the whole one, and the stop is busy until then.
    h.r1(25, 16);
    Nanoseconds page_received = 0;
    for (int b = 0; b < 6; ++b) {
        h.clock.advance_by(h.write(block).busy_time);
        if (b == 3)
            page_received = h.clock.now();
    }
    const CommandResult stop = h.cmd(12, 0);
    EXPECT_EQ(h.clock.now() + stop.busy_time, page_received + 700'000 + 400'000);
    h.clock.advance_by(stop.busy_time - 1);
    EXPECT_FALSE(h.card->lines().dat & 1);
    h.clock.advance_by(1);
    EXPECT_TRUE(h.card->lines().dat & 1);
}

// Sustained sequential writes of each built-in card, in 10^6 bytes a second: the class
// each stands for.
TEST(BuiltinCards, WriteSpeedsOfTheirClass)
{
    const struct {
        const char* card;
        double at_least, at_most;
    } cases[] = {
        {"sdsc-v1", 1, 3},      {"sdsc-v2", 4, 8},        {"sdhc", 10, 25},        {"sdxc", 10, 30},
        {"sduc", 10, 30},       {"uhs-sdr50", 30, 50},   {"uhs-sdr104", 60, 90}, {"uhs-ddr50", 30, 50},
        {"uhs-ddr200", 60, 100}, {"sd-express", 60, 90}, {"mmc3", 1, 3},         {"emmc4", 30, 50},
        {"emmc51", 100, 200},
    };
    for (const auto& c : cases) {
        // Whole allocation units from a host much faster than the card.
        const WriteTiming& t = profile(c.card).write;
        const double rate = double(t.au_size) * 1e3 / double(streamed_write_time(t, 0, t.au_size, 1));
        EXPECT_GE(rate, c.at_least) << c.card;
        EXPECT_LE(rate, c.at_most) << c.card;
    }
}

} // namespace
} // namespace cardtest
