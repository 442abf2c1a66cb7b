// The programming model of written data: pages, allocation units and the receive
// buffer, in virtual time; and the write speeds of the built-in cards.
#include "card_host.h"

namespace cardtest {
namespace {

// Pages of four blocks, allocation units of two pages, one receive buffer; a page that
// does not continue the data before it costs 700 more.
constexpr WriteTiming kSmall{2048, 1000, 4096, 500, 1, 700};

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
        // Page 2 continues into a new unit; the stop programs it as it is, after page 1.
        {Step::Block, 4096, 2000, 2000},
        {Step::Drain, 0, 2100, 4400}, // 2900 + 1000 + 500
        // A write elsewhere programs the open page as it is before it goes on; neither
        // page continues the data before it.
        {Step::Block, 0, 5000, 5000},
        {Step::Block, 8192, 5100, 5100}, // page 0 programs 5100..6800 (random)
        {Step::Drain, 0, 5200, 8500},    // page 4: 6800 + 1000 + 700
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
    p.write = {2048, 400'000, 8192, 300'000, 1, 250'000};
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
    // An open write elsewhere (a random write: 250 us more) stopped after a page and a
    // half: the half page is programmed after the whole one, and the stop is busy until then.
    h.r1(25, 16);
    Nanoseconds page_received = 0;
    for (int b = 0; b < 6; ++b) {
        h.clock.advance_by(h.write(block).busy_time);
        if (b == 3)
            page_received = h.clock.now();
    }
    const CommandResult stop = h.cmd(12, 0);
    EXPECT_EQ(h.clock.now() + stop.busy_time, page_received + 650'000 + 400'000);
    h.clock.advance_by(stop.busy_time - 1);
    EXPECT_FALSE(h.card->lines().dat & 1);
    h.clock.advance_by(1);
    EXPECT_TRUE(h.card->lines().dat & 1);
}

// Whole allocation units from a host much faster than the card, in 10^6 bytes a second.
double sustained_write(const WriteTiming& t)
{
    return double(t.au_size) * 1e3 / double(streamed_write_time(t, 0, t.au_size, 1));
}

// Random 4 KiB writes a second from a fast host, each in another unit and continuing
// nothing written before it: a host that waits until each is programmed (`wait`), or one
// that only waits for room (a cache), measured once `skip` writes have filled it and
// its first unit's allocation has passed.
double random_writes(const WriteTiming& t, bool wait, unsigned skip = 0)
{
    constexpr unsigned kWrites = 64;
    ProgramQueue q(t);
    Nanoseconds at = 0, start = 0;
    for (uint64_t w = 0; w < skip + kWrites; ++w) {
        if (w == skip)
            start = at;
        const uint64_t offset = (w * 37 % kWrites) * (64ull << 20) + 4096 * w;
        for (uint64_t b = 0; b < 8; ++b)
            at = q.block_received(offset + b * 512, 512, at + 1);
        at = wait ? q.drain(at) : q.close(at);
    }
    return kWrites * 1e9 / double(at - start);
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
        const double rate = sustained_write(profile(c.card).write);
        EXPECT_GE(rate, c.at_least) << c.card;
        EXPECT_LE(rate, c.at_most) << c.card;
    }
}

// Random 4 KiB writes of each built-in card from a host that waits for each to be
// programmed, in writes a second: what cards of each class show. Every write lands in
// another unit and continues nothing written before it.
TEST(BuiltinCards, RandomWritesAtTheCostOfTheirClass)
{
    const struct {
        const char* card;
        double at_least, at_most;
    } cases[] = {
        {"sdsc-v1", 10, 50},     {"sdsc-v2", 20, 60},      {"sdhc", 50, 200},       {"sdxc", 100, 400},
        {"sduc", 100, 400},      {"uhs-sdr50", 200, 1000}, {"uhs-sdr104", 200, 1000}, {"uhs-ddr50", 200, 1000},
        {"uhs-ddr200", 200, 1000}, {"sd-express", 200, 1000}, {"uhs2-b", 200, 1000}, {"a2-sdr104", 500, 1500},
        {"mmc3", 10, 60},        {"emmc4", 200, 1000},     {"emmc51", 1000, 3000},
    };
    for (const auto& c : cases) {
        const double per_second = random_writes(profile(c.card).write, true);
        EXPECT_GE(per_second, c.at_least) << c.card;
        EXPECT_LE(per_second, c.at_most) << c.card;
    }
}

// The highest class in `minimums` (class value, its least rate) that `rate` meets.
unsigned highest_met(std::initializer_list<std::pair<unsigned, double>> minimums, double rate)
{
    unsigned best = 0;
    for (const auto& [value, least] : minimums)
        if (rate >= least)
            best = value;
    return best;
}

// The classes an SD card's status declares are the highest its timing meets: the speed
// class (SPEED_CLASS codes 1-4: class 2, 4, 6, 10 at 2, 4, 6, 10 MB/s), the UHS speed grade
// (U1, U3 at 10, 30 MB/s) and the video class (V6..V90 at 6..90 MB/s) where declared, by
// the sustained write over whole units; an A2 card (APP_PERF_CLASS 2) meets the A2
// minimums: 4,000 queued random reads and 2,000 random writes through its cache a second,
// and as A1 asks, 10 MB/s sustained and 500 random writes a second without the cache.
TEST(BuiltinCards, SdStatusClassesAgreeWithTheirTiming)
{
    for (const std::string& name : builtin_profile_names()) {
        const CardProfile p = profile(name);
        if (!p.is_sd())
            continue;
        SCOPED_TRACE(name);
        const double rate = sustained_write(p.write);
        EXPECT_EQ(p.sd_status[8], highest_met({{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 10}}, rate)) << rate;
        if (p.ocr & ocr::kS18a) {
            EXPECT_EQ(p.sd_status[14] >> 4, highest_met({{0, 0}, {1, 10}, {3, 30}}, rate)) << rate;
        }
        if (p.sd_status[15] != 0) {
            EXPECT_EQ(p.sd_status[15], highest_met({{6, 6}, {10, 10}, {30, 30}, {60, 60}, {90, 90}}, rate)) << rate;
        }
        if ((p.sd_status[21] & 0x0F) == 2) {
            EXPECT_GE(1e9 / double(p.read_latency), 4000) << "queued reads, one per read latency";
            EXPECT_GE(random_writes(cache_timing(p), false, 2 * p.cache_pages), 2000);
            EXPECT_GE(random_writes(p.write, true), 500);
            EXPECT_GE(rate, 10);
        }
    }
}

} // namespace
} // namespace cardtest
