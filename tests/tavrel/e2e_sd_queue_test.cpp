// SD command queueing end to end (on kc32, and on kc53 and kc51 where noted): an A2 card identified with its queue and cache
// on (or off by the settings), random reads and writes from several callers as queued
// tasks that complete out of order, sequential runs in the sequential batch, and queued
// requests when a task fails, the card stops answering or leaves the slot.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <hwsim/kc/task_engine.h>
#include <ntsim/registry.h>

#include "drive_letter_lines.h"
#include "e2e_sd_queue_fixture.h"
#include "e2e_sd_pass_through.h"

namespace {

using e2e_sd::queue_on;
using hwsim::kc::ChipId;

class E2eSdQueue : public e2e_sd::SdQueueTest {};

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
        const size_t from = mark();
        const std::vector<std::string> faults = random_rounds(4, 24, 7);
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_FALSE(commands_since(from, {46}).empty()) << "reads ran as queued tasks";
        EXPECT_FALSE(commands_since(from, {47}).empty()) << "writes ran as queued tasks";
        EXPECT_GT(overtaking_tasks(from), 0u) << "tasks ran as the card had them ready";
        // Once the reader idles with nothing queued, the polling pass leaves the queue.
        tav_delay_ms(2000);
        EXPECT_EQ(ext()->card_cq_info.sdCqRuning, 0);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(card().extension_register(2, 0x106) & 0x01, 0) << "the card's queue is off";
    });
}

// The LUN drive map asked while callers keep tasks queued on the card: its read of the
// card's GPT header (plain READ(10), illegal while tasks are queued) waits until the queue
// is left, and both the map and every caller's data come out right.
TEST_F(E2eSdQueue, GptReadOfTheDriveMapLeavesTheQueueFirst)
{
    run_queued([&] {
        const UCHAR guid[16] = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F,
                                0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
        std::vector<UCHAR> header(2 * reader_test::BLOCK, 0);
        std::memcpy(header.data(), "EFI PART", 8);
        std::memcpy(header.data() + reader_test::BLOCK + 16, guid, sizeof(guid));
        fill_card(1, header);
        ASSERT_TRUE(ntsim::registry::load_fixture(
            "[\\Registry\\Machine\\System\\MountedDevices]\n" +
            drive_letter_test::mounted_line('E', drive_letter_test::gpt_volume_id(guid))));
        bool done = false;
        unsigned asked = 0, wrong = 0;
        PKTHREAD asker = kernel.start_thread("asker", [&] {
            while (!done) {
                wrong += drive_letter_test::lun_drive_map(pdo())['E' - 'A'] != 0;
                asked++;
                tav_delay_ms(1);
            }
        });
        const std::vector<std::string> faults = random_rounds(4, 16, 23);
        done = true;
        KeWaitForSingleObject(asker, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_GT(asked, 0u);
        EXPECT_EQ(wrong, 0u) << "of " << asked << " maps";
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

// A queued task that fails, a card that stops answering while tasks wait on it, a card
// that leaves the slot or a reader stopped with tasks queued: every request completes,
// the failed ones with an error and sense data, and afterwards reads and writes work
// again (through the queue where the recovery kept it: a CRC error only re-tunes the
// clock; a card that stopped answering is identified again without its queue, a card
// that comes back, or a reader started again, finds it anew).
enum class meanwhile { nothing, removal, stop };

struct failure_case {
    const char* name;
    hwsim::cards::Fault fault; // armed before the reads start; times 0: none
    meanwhile event;           // what happens 2 ms after the reads start
    bool queue_after;
};

hwsim::cards::Fault card_fault(hwsim::cards::FaultKind kind, uint8_t command, unsigned times,
                               hwsim::cards::FaultPhase phase = hwsim::cards::FaultPhase::Command)
{
    hwsim::cards::Fault f;
    f.kind = kind;
    f.command = command;
    f.times = times;
    f.phase = phase;
    return f;
}

const failure_case failure_cases[] = {
    {"TaskDataCrc", card_fault(hwsim::cards::FaultKind::DataCrc, 46, 1, hwsim::cards::FaultPhase::Data),
     meanwhile::nothing, true},
    {"CardStopsAnswering", card_fault(hwsim::cards::FaultKind::NoResponse, 46, 8), meanwhile::nothing, false},
    {"RemovalWithTasksQueued", card_fault(hwsim::cards::FaultKind::NoResponse, 0, 0), meanwhile::removal, true},
    {"StopWithTasksQueued", card_fault(hwsim::cards::FaultKind::NoResponse, 0, 0), meanwhile::stop, true},
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class E2eSdQueueFailure : public E2eSdQueue, public ::testing::WithParamInterface<failure_case> {};

TEST_P(E2eSdQueueFailure, EveryRequestCompletesAndIoGoesOn)
{
    const failure_case& c = GetParam();
    run_queued([&] {
        constexpr unsigned CALLERS = 4, ROUNDS = 6;
        const ULONG area = 8 * reader_test::BLOCK;
        for (unsigned i = 0; i < CALLERS; i++)
            fill_card(4096 + i * 100000, pattern(ROUNDS * area, int(i)));
        if (c.fault.times != 0) {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            card().faults().add(c.fault);
        }
        const size_t from = mark();
        std::vector<ntsim_test::SrbResult> results(CALLERS * ROUNDS);
        std::vector<std::vector<UCHAR>> got(CALLERS * ROUNDS);
        PKTHREAD other = nullptr;
        if (c.event != meanwhile::nothing)
            other = kernel.start_thread("user", [&] {
                tav_delay_ms(2);
                if (c.event == meanwhile::removal) {
                    remove_card();
                } else {
                    EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
                }
            });
        run_callers(CALLERS, [&](unsigned i) {
            for (unsigned round = 0; round < ROUNDS; round++)
                results[i * ROUNDS + round] = read(4096 + i * 100000 + round * 8, 8, &got[i * ROUNDS + round]);
        });
        if (other != nullptr)
            KeWaitForSingleObject(other, Executive, KernelMode, FALSE, nullptr);
        EXPECT_FALSE(commands_since(from, {44}).empty()) << "the reads were queued";
        unsigned failed = 0;
        for (size_t n = 0; n < results.size(); n++) {
            const ntsim_test::SrbResult& r = results[n];
            if (r.srb_status == SRB_STATUS_SUCCESS) {
                const std::vector<UCHAR> whole = pattern(ROUNDS * area, int(n / ROUNDS));
                EXPECT_TRUE(std::equal(got[n].begin(), got[n].end(), whole.begin() + long(n % ROUNDS * area)))
                    << "request " << n;
                continue;
            }
            failed++;
            // Refused without running: the reader going down, or stopped when it arrived.
            if (r.status == STATUS_DELETE_PENDING || (c.event == meanwhile::stop && r.status == STATUS_IO_DEVICE_ERROR))
                continue;
            EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_ERROR) << "request " << n;
            EXPECT_TRUE(r.srb_status & SRB_STATUS_AUTOSENSE_VALID) << "request " << n;
        }
        EXPECT_GT(failed, 0u) << "the failure reached the callers";
        if (c.event == meanwhile::removal)
            insert_card();
        if (c.event == meanwhile::stop) {
            ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        }
        if (c.event != meanwhile::nothing) {
            ASSERT_TRUE(wait_ready());
            ASSERT_TRUE(wait_queue_known());
        }
        const size_t after = mark();
        const std::vector<std::string> faults = random_rounds(CALLERS, 6, 99);
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_EQ(commands_since(after, {47}).empty(), !c.queue_after);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdQueueFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case>& info) { return info.param.name; });

// As many callers as the card has task ids: a batch of a full queue is announced in more
// than one ADMA3 chain (the descriptor area takes 30 tasks), and every read is the card's.
TEST_F(E2eSdQueue, AFullQueueOfReads)
{
    run_queued([&] {
        constexpr unsigned CALLERS = 32;
        const ULONG area = 8 * reader_test::BLOCK;
        for (unsigned i = 0; i < CALLERS; i++)
            fill_card(4096 + i * 64, pattern(area, int(i)));
        std::vector<std::string> faults(CALLERS);
        run_callers(CALLERS, [&](unsigned i) {
            std::vector<UCHAR> got;
            if (read(4096 + i * 64, 8, &got).srb_status != SRB_STATUS_SUCCESS || got != pattern(area, int(i)))
                faults[i] = "caller " + std::to_string(i);
        });
        for (const std::string& f : faults)
            EXPECT_TRUE(f.empty()) << f;
    });
}

// A tool's SFFDISK commands (SEND_CSD deselects the card, SD_STATUS is an application
// command: neither is a command the card takes while tasks wait in its queue) and its
// relayed SEND_STATUS, sent again and again while other callers' random reads and writes
// run as queued tasks: each answers the card's own registers and every task lands.
TEST_F(E2eSdQueue, RelayedCommandsAmongQueuedTasks)
{
    run_queued([&] {
        std::vector<std::string> tool_faults;
        const size_t from = mark();
        PKTHREAD tool = kernel.start_thread("tool", [&] {
            ntsim_test::UserCaller app;
            if (app.open(disk()->link()) != STATUS_SUCCESS) {
                tool_faults.push_back("open");
                return;
            }
            hwsim::cards::Reg128 csd;
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                csd = card().csd();
            }
            for (int round = 0; round < 12; round++) {
                tav_delay_ms(2);
                const std::string at = " in round " + std::to_string(round);
                const e2e_sd::SffReply c = e2e_sd::sffdisk_command(app, 9, 16);
                if (c.status != STATUS_SUCCESS || c.data[0] != csd[14] || c.data[14] != csd[0])
                    tool_faults.push_back("SEND_CSD" + at);
                const e2e_sd::SffReply st = e2e_sd::sffdisk_command(app, 13, 64);
                if (st.status != STATUS_SUCCESS || st.data[0] >> 6 != 2)
                    tool_faults.push_back("SD_STATUS" + at);
                const e2e_sd::Spt on = e2e_sd::pass_through(app, {0xD0, 1, 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0},
                                                            SCSI_IOCTL_DATA_IN, 18);
                const e2e_sd::Spt status = e2e_sd::pass_through(
                    app, {0xD1, 0, 13, UCHAR(sd()->rca >> 24), UCHAR(sd()->rca >> 16), 0, 0, 0, 0, 0, 4, 0},
                    SCSI_IOCTL_DATA_UNSPECIFIED, 0);
                const e2e_sd::Spt off = e2e_sd::pass_through(app, {0xD0, 0, 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0},
                                                             SCSI_IOCTL_DATA_IN, 18);
                if (!on.good() || !status.good() || !off.good())
                    tool_faults.push_back("relayed SEND_STATUS" + at + ": " + std::to_string(on.key()) + "/" +
                                          std::to_string(on.asc()) + " " + std::to_string(status.key()) + "/" +
                                          std::to_string(status.asc()) + " " + std::to_string(off.key()) + "/" +
                                          std::to_string(off.asc()));
            }
        });
        const std::vector<std::string> faults = random_rounds(4, 16, 5);
        KeWaitForSingleObject(tool, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_TRUE(tool_faults.empty()) << tool_faults.front();
        EXPECT_FALSE(commands_since(from, {46}).empty()) << "reads ran as queued tasks";
        EXPECT_EQ(commands_since(from, {9}).size(), 12u);
    });
}

// With "SdCmdQueueParallelEnable" on, kc32 and kc53 hand the last tasks of a batch to the
// chip's parallel new-task list and take ready tasks from the chip's task-status registers.
const char* const queue_parallel = "\"SdCmdQueueRandEnable\"=dword:00000001\n"
                                   "\"SdCmdQueueSeqEnable\"=dword:00000001\n"
                                   "\"SdCmdQueueCacheEnable\"=dword:00000001\n"
                                   "\"SdCmdQueueParallelEnable\"=dword:00000001\n";

// The other chips that queue, and an eMMC card's queue: kc53 announces its tasks in ADMA3
// chains with the parallel task list as kc32 does (with its own count register), kc51
// sends CMD44/45 one by one; an eMMC 5.1 card's queue is switched on through EXT_CSD.
// On each, random reads and writes from several callers run as queued tasks, complete
// out of order and land byte for byte.
struct queue_road {
    const char* name;
    ChipId chip;
    const char* card;
    const char* parameters = queue_on;
};

const queue_road queue_roads[] = {
    {"Kc53", ChipId::kc53, "a2-sdr104"},
    {"Kc51", ChipId::kc51, "a2-sdr104"},
    {"Kc32Emmc", ChipId::kc32, "emmc51"},
    {"Kc32Parallel", ChipId::kc32, "a2-sdr104", queue_parallel},
    {"Kc53Parallel", ChipId::kc53, "a2-sdr104", queue_parallel},
};

void PrintTo(const queue_road& c, std::ostream* os) { *os << c.name; }

class E2eSdQueueRoads : public E2eSdQueue, public ::testing::WithParamInterface<queue_road> {
protected:
    E2eSdQueueRoads()
    {
        chip_ = GetParam().chip;
        card_ = GetParam().card;
    }

    // Starts of the chip's parallel new-task list since a journal mark (host 0x24 written
    // with bit 31).
    size_t parallel_starts_since(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const auto all = chip().journal().entries();
        size_t n = 0;
        for (size_t i = from; i < all.size(); i++)
            n += all[i].access == hwsim::kc::Access::host_write && all[i].addr == hwsim::kc::host::kTaskCtrl &&
                 (all[i].value & hwsim::kc::TaskEngine::kStart);
        return n;
    }
};

TEST_P(E2eSdQueueRoads, RandomReadsAndWritesRunQueued)
{
    run_queued(
        [&] {
            EXPECT_EQ(sd()->cq_support, 1u);
            EXPECT_EQ(sd()->cache_on, 1);
            const size_t from = mark();
            const std::vector<std::string> faults = random_rounds(4, 16, 31);
            EXPECT_TRUE(faults.empty()) << faults.front();
            EXPECT_FALSE(commands_since(from, {46}).empty()) << "reads ran as queued tasks";
            EXPECT_FALSE(commands_since(from, {47}).empty()) << "writes ran as queued tasks";
            EXPECT_GT(overtaking_tasks(from), 0u) << "tasks ran as the card had them ready";
            EXPECT_TRUE(commands_since(from, {0, 19}).empty()) << "no re-identification or tuning ran";
            if (GetParam().parameters == queue_parallel) {
                EXPECT_GT(parallel_starts_since(from), 0u) << "the parallel new-task list was used";
            }
        },
        GetParam().parameters);
}

// Tasks longer than 255 blocks: the task's whole block count reaches the card (CMD44 bits
// 15:0) and every block of it moves, from callers at once so that the tasks queue.
TEST_P(E2eSdQueueRoads, LongTasksKeepTheirWholeBlockCount)
{
    constexpr USHORT counts[] = {256, 300, 1000};
    run_queued(
        [&] {
            const size_t from = mark();
            std::vector<std::string> faults(std::size(counts));
            run_callers(unsigned(std::size(counts)), [&](unsigned i) {
                const ULONG lba = 200000 + i * 4096;
                const std::vector<UCHAR> data = pattern(counts[i] * reader_test::BLOCK, int(40 + i));
                std::vector<UCHAR> got;
                const std::string task = "task of " + std::to_string(counts[i]) + " blocks: ";
                if (write(lba, data).srb_status != SRB_STATUS_SUCCESS)
                    faults[i] = task + "write failed";
                else if (read(lba, counts[i], &got).srb_status != SRB_STATUS_SUCCESS)
                    faults[i] = task + "read failed";
                else if (got != data)
                    faults[i] = task + "read other bytes";
                else if (card_view(lba, ULONG(data.size())) != data)
                    faults[i] = task + "the card holds other bytes";
            });
            for (const std::string& f : faults)
                EXPECT_TRUE(f.empty()) << f;
            for (USHORT n : counts) {
                const std::vector<e2e_sd::SdCommand> announced = commands_since(from, {44});
                EXPECT_TRUE(std::any_of(announced.begin(), announced.end(),
                                        [n](const e2e_sd::SdCommand& c) { return (c.second & 0xFFFF) == n; }))
                    << n << " blocks announced as one task";
            }
        },
        GetParam().parameters);
}

INSTANTIATE_TEST_SUITE_P(Roads, E2eSdQueueRoads, ::testing::ValuesIn(queue_roads),
                         [](const ::testing::TestParamInfo<queue_road>& info) { return std::string(info.param.name); });

} // namespace
