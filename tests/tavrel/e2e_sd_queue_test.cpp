// SD command queueing end to end on kc32: an A2 card identified with its queue and cache
// on (or off by the settings), random reads and writes from several callers as queued
// tasks that complete out of order, and sequential runs in the sequential batch.
#include <functional>
#include <string>
#include <vector>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

const char* const queue_on = "\"SdCmdQueueRandEnable\"=dword:00000001\n"
                             "\"SdCmdQueueSeqEnable\"=dword:00000001\n"
                             "\"SdCmdQueueCacheEnable\"=dword:00000001\n";

class E2eSdQueue : public e2e_sd::SdReaderTest {
protected:
    static reader_test::ReaderSetup a2(const char* parameters = queue_on)
    {
        reader_test::ReaderSetup setup;
        setup.chip = ChipId::kc32;
        setup.card = "a2-sdr104";
        setup.parameters = parameters;
        return setup;
    }

    // The card-status update that follows the card's arrival hands its queue support to
    // the I/O engine; it may run after the first TEST UNIT READY has succeeded.
    bool wait_queue_known()
    {
        for (int i = 0; i < 100 && ext()->card_cq_info.sdCqSupport == 0; i++)
            tav_delay_ms(20);
        return ext()->card_cq_info.sdCqSupport != 0;
    }
    void run_queued(const std::function<void()>& body, const char* parameters = queue_on)
    {
        run_sd(a2(parameters), [&] {
            ASSERT_TRUE(wait_queue_known());
            body();
        });
    }

    // `n` callers at once, each running `caller` (its index); returns when all are done.
    // With `staggered` they start 1 ms apart, so their first requests arrive in order.
    void run_callers(unsigned n, const std::function<void(unsigned)>& caller, bool staggered = false)
    {
        std::vector<PKTHREAD> threads;
        for (unsigned i = 0; i < n; i++) {
            threads.push_back(kernel.start_thread("caller", [&caller, i] { caller(i); }));
            if (staggered)
                tav_delay_ms(1);
        }
        for (PKTHREAD t : threads)
            KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    }

    // Queued tasks the card executed before an older one (CMD46/47 of a task announced
    // after another still waiting).
    unsigned overtaking_tasks(size_t from)
    {
        std::vector<uint32_t> waiting; // task ids in the order of their CMD44
        unsigned overtaking = 0;
        for (const e2e_sd::SdCommand& c : commands_since(from, {44, 46, 47})) {
            const uint32_t id = c.second >> 16 & 0x1F;
            if (c.first == 44) {
                waiting.push_back(id);
                continue;
            }
            for (size_t i = 0; i < waiting.size(); i++)
                if (waiting[i] == id) {
                    overtaking += i != 0;
                    waiting.erase(waiting.begin() + long(i));
                    break;
                }
        }
        return overtaking;
    }
};

TEST_F(E2eSdQueue, A2CardIdentifiedWithQueueAndCache)
{
    run_queued([&] {
        EXPECT_EQ(sd()->cq_support, 1u);
        EXPECT_EQ(sd()->cq_depth, 31);
        EXPECT_EQ(sd()->cache_on, 1);
        EXPECT_EQ(ext()->card_cq_info.sdCqSupport, 1u);
        EXPECT_EQ(ext()->card_cq_info.sdCqRandSupport, 1u);
    });
}

TEST_F(E2eSdQueue, SettingsOffLeaveThePlainRoad)
{
    run_sd(a2(""), [&] {
        EXPECT_EQ(sd()->cq_support, 0u);
        EXPECT_EQ(sd()->cache_on, 0);
        EXPECT_EQ(ext()->card_cq_info.sdCqSupport, 0u);
    });
}

// Random 4 KiB reads and writes from several callers at once: the requests run as queued
// tasks (the card sees CMD44/45 and CMD46/47), complete out of order, and every byte
// read back and on the card is the one written.
TEST_F(E2eSdQueue, RandomReadsAndWritesFromSeveralCallers)
{
    run_queued([&] {
        constexpr unsigned CALLERS = 4, ROUNDS = 24;
        constexpr USHORT BLOCKS = 8;
        const size_t from = mark();
        std::vector<std::string> faults[CALLERS];
        std::vector<std::pair<ULONG, std::vector<UCHAR>>> written[CALLERS];
        run_callers(CALLERS, [&](unsigned i) {
            uint32_t seed = 7 + i;
            for (unsigned round = 0; round < ROUNDS; round++) {
                seed = seed * 1103515245u + 12345u;
                const ULONG lba = 4096 + i * 100000 + (seed >> 8) % 4096 * BLOCKS;
                const std::vector<UCHAR> data = pattern(BLOCKS * reader_test::BLOCK, int(seed));
                const ntsim_test::SrbResult w = write(lba, data);
                std::vector<UCHAR> got;
                const ntsim_test::SrbResult r = read(lba, BLOCKS, &got);
                if (w.srb_status != SRB_STATUS_SUCCESS || r.srb_status != SRB_STATUS_SUCCESS || got != data)
                    faults[i].push_back("caller " + std::to_string(i) + " round " + std::to_string(round));
                written[i].push_back({lba, data});
            }
        });
        for (unsigned i = 0; i < CALLERS; i++)
            EXPECT_TRUE(faults[i].empty()) << faults[i].front();
        EXPECT_FALSE(commands_since(from, {46}).empty()) << "reads ran as queued tasks";
        EXPECT_FALSE(commands_since(from, {47}).empty()) << "writes ran as queued tasks";
        EXPECT_GT(overtaking_tasks(from), 0u) << "tasks ran as the card had them ready";
        for (unsigned i = 0; i < CALLERS; i++)
            for (const auto& [lba, data] : written[i])
                EXPECT_EQ(card_view(lba, ULONG(data.size())), data) << "lba " << lba;
    });
}

// Callers that write and then read one contiguous run together: the queued requests form a
// sequential run, the card is switched to sequential mode (the tasks run in the order they
// were queued, without task-status polls) and every byte lands.
TEST_F(E2eSdQueue, SequentialRunsTakeTheSequentialBatch)
{
    run_queued([&] {
        constexpr unsigned CALLERS = 4, ROUNDS = 8;
        constexpr USHORT BLOCKS = 64;
        constexpr ULONG BASE = 0x10000;
        const size_t from = mark();
        // The card's queue mode, sampled every millisecond while the callers run.
        bool done = false, sequential_seen = false;
        PKTHREAD observer = kernel.start_thread("observer", [&] {
            while (!done) {
                {
                    std::lock_guard<std::recursive_mutex> guard(function().lock());
                    sequential_seen |= (card().extension_register(2, 0x106) & 0x03) == 0x03;
                }
                tav_delay_ms(1);
            }
        });
        std::vector<std::string> faults[CALLERS];
        for (bool reading : {false, true}) {
            // A long read first, so that the callers' first requests wait together.
            PKTHREAD blocker = kernel.start_thread("blocker", [&] {
                std::vector<UCHAR> got;
                read(0x40000, 2040, &got);
            });
            tav_delay_ms(1);
            run_callers(
                CALLERS,
                [&](unsigned i) {
                    for (unsigned round = 0; round < ROUNDS; round++) {
                        const ULONG lba = BASE + (round * CALLERS + i) * BLOCKS;
                        const std::vector<UCHAR> data = pattern(BLOCKS * reader_test::BLOCK, int(lba));
                        std::vector<UCHAR> got;
                        const ntsim_test::SrbResult r = reading ? read(lba, BLOCKS, &got) : write(lba, data);
                        if (r.srb_status != SRB_STATUS_SUCCESS || (reading && got != data))
                            faults[i].push_back((reading ? "read " : "write ") + std::to_string(lba));
                    }
                },
                true);
            KeWaitForSingleObject(blocker, Executive, KernelMode, FALSE, nullptr);
        }
        done = true;
        KeWaitForSingleObject(observer, Executive, KernelMode, FALSE, nullptr);
        for (unsigned i = 0; i < CALLERS; i++)
            EXPECT_TRUE(faults[i].empty()) << faults[i].front();
        EXPECT_TRUE(sequential_seen) << "the card ran its queue in sequential mode";
        EXPECT_FALSE(commands_since(from, {46}).empty());
        EXPECT_FALSE(commands_since(from, {47}).empty());
        EXPECT_EQ(overtaking_tasks(from), 0u);
        std::vector<UCHAR> all;
        for (ULONG n = 0; n < CALLERS * ROUNDS; n++) {
            const std::vector<UCHAR> part = pattern(BLOCKS * reader_test::BLOCK, int(BASE + n * BLOCKS));
            all.insert(all.end(), part.begin(), part.end());
        }
        EXPECT_EQ(card_view(BASE, ULONG(all.size())), all);
    });
}

} // namespace
