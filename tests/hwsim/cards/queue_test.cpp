// The A2 card's extension registers, write cache and command queue, driven directly.
#include "card_host.h"

namespace cardtest {
namespace {

constexpr uint32_t kMaskWrite = 1u << 26;
uint32_t extr_arg(unsigned fno, unsigned addr, unsigned len_or_mask, bool mask_write = false)
{
    return (mask_write ? kMaskWrite : 0) | fno << 27 | addr << 9 | (mask_write ? len_or_mask : (len_or_mask - 1) & 0x1FF);
}

struct QueueHost : Host {
    QueueHost() : Host("a2-sdr104")
    {
        identify_sd(false);
        four_bit();
        card->set_clock(25'000'000);
    }
    uint32_t rca_arg() { return uint32_t(card->rca()) << 16; }
    std::vector<uint8_t> page(unsigned fno)
    {
        EXPECT_EQ(cmd(48, extr_arg(fno, 0, 512)).status, CommandStatus::Ok);
        return read(512);
    }
    void set_bits(unsigned fno, unsigned addr, uint8_t mask, uint8_t value, bool settle = true)
    {
        EXPECT_EQ(cmd(49, extr_arg(fno, addr, mask, true)).status, CommandStatus::Ok);
        std::vector<uint8_t> block(512, 0);
        block[0] = value;
        EXPECT_EQ(write(block).status, DataStatus::Ok);
        if (settle)
            wait_idle();
    }
    void announce(unsigned id, bool read_task, uint32_t blocks, uint32_t lba)
    {
        r1(44, (read_task ? 1u << 30 : 0) | id << 16 | blocks);
        r1(45, lba);
    }
    uint32_t ready() { return cmd(13, rca_arg() | 0x8000).word(); }
    void write_blocks(uint32_t lba, uint8_t fill, unsigned blocks = 1)
    {
        r1(25, lba);
        for (unsigned i = 0; i < blocks; i++)
            write(std::vector<uint8_t>(512, fill));
        r1(12, 0);
        wait_idle();
    }
    // One 4 KiB write as a host that waits out DAT0 busy after each block and the stop;
    // how long it took.
    Nanoseconds write_4k(uint32_t lba)
    {
        const Nanoseconds start = clock.now();
        r1(25, lba);
        for (int b = 0; b < 8; b++)
            clock.advance_by(write(std::vector<uint8_t>(512, uint8_t(lba))).busy_time);
        clock.advance_by(cmd(12, 0).busy_time);
        return clock.now() - start;
    }
    uint8_t media_byte(uint32_t lba)
    {
        uint8_t b = 0;
        card->media().read(uint64_t(lba) * 512, &b, 1);
        return b;
    }
};

// General information lists the power-management and performance functions; only the
// setting bits of a function take a write, and a card without them answers nothing.
TEST(ExtensionRegisters, PagesAndWritableBits)
{
    QueueHost h;
    const std::vector<uint8_t> general = h.page(0);
    EXPECT_EQ(std::string(general.begin() + 40, general.begin() + 56), "Power Management");
    EXPECT_EQ(general[58], 1);
    EXPECT_EQ(general[60] | general[61] << 8 | general[62] << 16, 1u << 18) << "function 1, address 0";
    EXPECT_EQ(h.page(1)[1], 0x10) << "power-off notification supported";

    h.set_bits(2, 0x106, 0xFF, 0xFF);
    h.set_bits(0, 40, 0xFF, 0x00);
    EXPECT_EQ(h.card->extension_register(2, 0x106), 0x03) << "enable and mode only";
    EXPECT_EQ(h.card->extension_register(0, 40), 'P') << "general information is read-only";

    Host plain("uhs-sdr104");
    plain.identify_sd(false);
    EXPECT_EQ(plain.cmd(48, extr_arg(0, 0, 512)).status, CommandStatus::Timeout);
}

// The cache holds written blocks until a flush has run its course; a power loss before
// that loses them, and a flush that ended has put them on the media.
TEST(ExtensionRegisters, WriteCacheKeepsBlocksUntilFlushed)
{
    QueueHost h;
    h.set_bits(2, 0x104, 0x01, 0x01);
    h.write_blocks(100, 0xAB, 2);
    EXPECT_EQ(h.card->cached_blocks(), 2u);
    EXPECT_NE(h.media_byte(100), 0xAB);
    std::vector<uint8_t> back;
    h.r1(17, 100);
    back = h.read(512);
    EXPECT_EQ(back[0], 0xAB) << "reads see the cache";

    h.set_bits(2, 0x105, 0x01, 0x01, false);
    h.clock.advance_by(300'000); // the register block is programmed
    EXPECT_EQ(h.page(2)[0x105], 1) << "flush in progress";
    h.wait_idle();
    EXPECT_EQ(h.page(2)[0x105], 0) << "the card clears the bit when done";
    EXPECT_EQ(h.media_byte(101), 0xAB);

    h.write_blocks(200, 0xCD);
    h.card->set_power(false, Voltage::V3_3);
    h.card->set_power(true, Voltage::V3_3);
    EXPECT_EQ(h.card->cached_blocks(), 0u);
    EXPECT_NE(h.media_byte(200), 0xCD) << "unflushed blocks die with the power";
}

// A power-off notification is answered with "ready" after the card's preparation time.
TEST(ExtensionRegisters, PowerOffNotification)
{
    QueueHost h;
    h.set_bits(1, 2, 0x01, 0x01);
    h.wait_idle();
    EXPECT_EQ(h.page(1)[1], 0x11);
}

// The write cache takes random 4 KiB writes at once while it has room, then only as fast as
// it writes pages back (2,000 to 4,000 a second, as A2 cards sustain); a flush ends once
// everything it took is written back, and reads see the cached data throughout.
TEST(ExtensionRegisters, WriteCacheFillsAndWritesBackAtTheProgramRate)
{
    QueueHost h;
    h.to_speed(1, Timing::HighSpeed, 50'000'000);
    h.set_bits(2, 0x104, 0x01, 0x01);
    const unsigned room = h.card->profile().cache_pages;
    // One page written back: a random one costs more than its program.
    const Nanoseconds page = cache_timing(h.card->profile()).page_program + h.card->profile().cache_random_program;
    uint32_t lba = 0;
    auto next_lba = [&] { return lba += 2048 * 37 + 8; }; // another unit each time
    Nanoseconds filling = 0;
    for (unsigned i = 0; i < room / 2; i++)
        filling = std::max(filling, h.write_4k(next_lba()));
    EXPECT_LT(filling, page) << "a cache with room takes a write as fast as the bus moves it";
    for (unsigned i = 0; i < room; i++) // fill it up
        h.write_4k(next_lba());
    constexpr unsigned kSteady = 200;
    const Nanoseconds start = h.clock.now();
    for (unsigned i = 0; i < kSteady; i++)
        h.write_4k(next_lba());
    const double per_second = kSteady * 1e9 / double(h.clock.now() - start);
    EXPECT_GE(per_second, 2000);
    EXPECT_LE(per_second, 4000);
    std::vector<uint8_t> block(512);
    h.card->read_through_cache(uint64_t(lba) * 512, block.data(), block.size());
    EXPECT_EQ(block[0], uint8_t(lba));
    EXPECT_NE(h.media_byte(lba), uint8_t(lba)) << "still in the cache";
    // The flush waits for the write-back of a full cache: many pages, each a random one.
    h.set_bits(2, 0x105, 0x01, 0x01, false);
    h.clock.advance_by(page * room / 2);
    EXPECT_EQ(h.page(2)[0x105] & 1, 1) << "still writing back";
    h.clock.advance_by(page * room);
    EXPECT_EQ(h.page(2)[0x105] & 1, 0);
    EXPECT_EQ(h.media_byte(lba), uint8_t(lba));
}

// Tasks become ready by their own latency, so a later task can be executed first; each
// moves its own blocks, and plain reads wait until the queue is empty.
TEST(CommandQueue, TasksRunOutOfOrderByteForByte)
{
    QueueHost h;
    h.write_blocks(0, 0x11, 8);
    h.write_blocks(4096, 0x22, 8);
    EXPECT_EQ(h.cmd(44, 1u << 30 | 8).status, CommandStatus::Timeout) << "queue still off";
    h.set_bits(2, 0x106, 0x03, 0x01);

    // Latencies by address: find two tasks that become ready in the other order.
    h.announce(0, true, 8, 0);
    h.announce(5, true, 8, 4096);
    h.announce(7, false, 1, 8192);
    EXPECT_EQ(h.card->queued_tasks(), 1u << 0 | 1u << 5 | 1u << 7);
    EXPECT_EQ(h.cmd(17, 0).status, CommandStatus::Timeout) << "plain reads wait for the queue";
    EXPECT_EQ(h.ready() & 0x21, 0u) << "reads wait for their media";
    uint32_t order[2] = {0, 0};
    unsigned seen = 0;
    for (int i = 0; i < 2000 && seen < 2; i++) {
        const uint32_t ready = h.ready() & 0x21 & ~(seen ? order[0] : 0);
        if (ready) {
            order[seen++] = ready & (0u - ready);
        }
        h.clock.advance_by(10'000);
    }
    ASSERT_EQ(seen, 2u);
    EXPECT_EQ(h.cmd(47, 0u << 16).status, CommandStatus::Timeout) << "task 0 is a read";
    for (uint32_t bit : order) {
        const unsigned id = bit == 1 ? 0 : 5;
        h.r1(46, id << 16);
        for (int b = 0; b < 8; b++)
            EXPECT_EQ(h.read(512)[0], id == 0 ? 0x11 : 0x22);
    }
    h.r1(47, 7u << 16);
    h.write(std::vector<uint8_t>(512, 0x77));
    h.wait_idle();
    EXPECT_EQ(h.media_byte(8192), 0x77);
    EXPECT_EQ(h.card->queued_tasks(), 0u);
    EXPECT_EQ(h.cmd(17, 0).status, CommandStatus::Ok);
}

// The card fetches queued reads one after another: however many are queued at once, the
// n-th is ready no sooner than n read latencies after they came, so a full queue reads at
// most one task per read latency.
TEST(CommandQueue, QueuedReadsComeReadyOneReadLatencyApart)
{
    QueueHost h;
    h.set_bits(2, 0x106, 0x03, 0x01);
    const Nanoseconds latency = h.card->profile().read_latency;
    const Nanoseconds start = h.clock.now();
    constexpr unsigned kTasks = 16;
    for (unsigned id = 0; id < kTasks; id++)
        h.announce(id, true, 8, id * 4099);
    unsigned ready_before = 0;
    for (Nanoseconds step = 10'000; h.clock.now() - start < kTasks * latency + 1'000'000;) {
        const unsigned ready = unsigned(__builtin_popcount(h.ready()));
        const Nanoseconds elapsed = h.clock.now() - start;
        EXPECT_LE(ready, elapsed / latency) << "at " << elapsed << " ns";
        ready_before = ready;
        h.clock.advance_by(step);
    }
    EXPECT_EQ(ready_before, kTasks);
}

// Sequential mode readies tasks in the order they came; CMD43 aborts a task or the queue;
// switching the queue off or losing power drops every task.
TEST(CommandQueue, SequentialModeAbortAndReset)
{
    QueueHost h;
    h.set_bits(2, 0x106, 0x03, 0x03);
    for (unsigned id = 0; id < 6; id++)
        h.announce(id, true, 1, id * 977);
    uint32_t last = 0;
    for (int i = 0; i < 2000; i++, h.clock.advance_by(10'000)) {
        const uint32_t ready = h.ready();
        EXPECT_EQ(ready & (ready + 1), 0u) << "a prefix of the queue, got " << ready;
        last = ready;
    }
    EXPECT_EQ(last, 0x3Fu);
    h.r1(43, 2 | 3u << 16);
    EXPECT_EQ(h.card->queued_tasks(), 0x37u);
    h.r1(43, 1);
    EXPECT_EQ(h.card->queued_tasks(), 0u);
    h.announce(2, true, 1, 0);
    h.set_bits(2, 0x106, 0x01, 0x00);
    EXPECT_EQ(h.card->queued_tasks(), 0u);
    h.set_bits(2, 0x106, 0x01, 0x01);
    h.announce(2, true, 1, 0);
    h.card->set_power(false, Voltage::V3_3);
    h.card->set_power(true, Voltage::V3_3);
    EXPECT_EQ(h.card->queued_tasks(), 0u);
    EXPECT_EQ(h.card->extension_register(2, 0x106), 0);
}

// In sequential mode the host runs the tasks in their order without asking: the oldest
// is taken before it is ready (its first block waits for the card), any other is refused.
TEST(CommandQueue, SequentialModeRunsTheOldestTaskAtOnce)
{
    QueueHost h;
    h.write_blocks(64, 0x5A, 2);
    h.set_bits(2, 0x106, 0x03, 0x03);
    h.announce(3, true, 2, 64);
    h.announce(4, false, 1, 128);
    EXPECT_EQ(h.ready() & 0x08, 0u) << "the read waits for its media";
    EXPECT_EQ(h.cmd(47, 4u << 16).status, CommandStatus::Timeout) << "not the oldest task";
    h.r1(46, 3u << 16);
    std::vector<uint8_t> block(512);
    const DataResult first = h.card->read_block(block.data(), block.size());
    EXPECT_EQ(first.status, DataStatus::Ok);
    EXPECT_GE(first.bus_time, h.card->profile().read_latency) << "the first block waited for the card";
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(h.read(512)[0], 0x5A);
    h.r1(47, 4u << 16);
    h.write(std::vector<uint8_t>(512, 0x44));
    h.wait_idle();
    EXPECT_EQ(h.card->queued_tasks(), 0u);
}

// A read task whose data the host gives up: its blocks go out whether taken or not, and
// once they have passed the card is back in the transfer state and takes commands.
TEST(CommandQueue, AbandonedReadTaskEndsOnItsOwn)
{
    QueueHost h;
    h.set_bits(2, 0x106, 0x03, 0x01);
    h.announce(2, true, 8, 0);
    h.clock.advance_by(2'000'000);
    h.r1(46, 2u << 16);
    h.read(512);
    EXPECT_EQ(h.cmd(49, extr_arg(2, 0x106, 0x03, true)).status, CommandStatus::Timeout) << "still sending";
    h.clock.advance_by(1'000'000);
    EXPECT_EQ(h.cmd(49, extr_arg(2, 0x106, 0x03, true)).status, CommandStatus::Ok);
}

// An eMMC 5.1 card queues once CMDQ_MODE_EN is set (an eMMC 4 card never): tasks are
// announced, reported ready by CMD13 and run as on an SD card; CMD48 discards the queue.
TEST(CommandQueue, EmmcQueueFollowsCmdqModeEnable)
{
    Host old("emmc4");
    old.identify();
    EXPECT_EQ(old.cmd(44, 1u << 30 | 1).status, CommandStatus::Timeout) << "no command queue class";

    Host h("emmc51");
    h.identify();
    const uint32_t rca = uint32_t(h.card->rca()) << 16;
    h.r1(24, 40);
    h.write(std::vector<uint8_t>(512, 0x3C));
    h.wait_idle();
    EXPECT_EQ(h.cmd(44, 1u << 30 | 1).status, CommandStatus::Timeout) << "queue still off";
    h.r1(6, 0x030F0100); // CMDQ_MODE_EN = 1
    h.wait_idle();
    h.r1(44, 1u << 30 | 31u << 16 | 1);
    h.r1(45, 40);
    h.r1(44, 4u << 16 | 1);
    h.r1(45, 41);
    EXPECT_EQ(h.card->queued_tasks(), 1u << 31 | 1u << 4);
    EXPECT_EQ(h.cmd(17, 40).status, CommandStatus::Timeout) << "plain reads wait for the queue";
    h.wait_idle();
    EXPECT_EQ(h.cmd(13, rca | 0x8000).word(), 1u << 31 | 1u << 4);
    h.r1(46, 31u << 16);
    EXPECT_EQ(h.read(512), std::vector<uint8_t>(512, 0x3C));
    h.r1(48, 1); // discard the queue
    EXPECT_EQ(h.card->queued_tasks(), 0u);
    h.r1(6, 0x030F0000);
    h.wait_idle();
    EXPECT_EQ(h.cmd(44, 1u << 30 | 1).status, CommandStatus::Timeout) << "queue off again";
}

} // namespace
} // namespace cardtest
