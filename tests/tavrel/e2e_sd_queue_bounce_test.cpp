// An A2 card pulled and put back while the driver identifies it again on the reader's wake
// from runtime D3, with callers' writes waiting: the identification is retried on the card
// put back and succeeds, but the interrupt's report of the removal waits for the next
// polling pass, which releases the card and powers it off (its write cache with it). The
// writes queued as tasks meanwhile must not run on the card; each write is refused with
// medium not present or is on the card in the end.
#include <string>
#include <vector>

#include "e2e_sd_queue_fixture.h"

namespace {

using e2e_sd::SdCommand;

// Runtime D3 after 2 s idle: the wake identifies the card again while the card-status
// update still holds it ready, so its queue support stays known to the I/O engine.
const std::string queue_and_rtd3 = std::string(e2e_sd::queue_on) +
                                   "\"RTD3Enable\"=dword:00000001\n"
                                   "\"IdleInterval\"=dword:00000002\n";

constexpr uint32_t GO_IDLE = 0, QUEUE_TASK = 44;
constexpr unsigned CALLERS = 4, ROUNDS = 12;
constexpr USHORT BLOCKS = 8;

// Where the identification is when the card is pulled: the card has just been given its
// address, or the clock's sampling phase is being scanned.
struct bounce_case {
    const char* name;
    uint32_t command; // the card is pulled once it was sent this
};

const bounce_case bounce_cases[] = {
    {"AtItsAddress", 3},
    {"InTheTuning", 19},
};

void PrintTo(const bounce_case& c, std::ostream* os) { *os << c.name; }

class E2eSdQueueBounce : public e2e_sd::SdQueueTest, public ::testing::WithParamInterface<bounce_case> {
protected:
    // Tasks announced to the card between the identification that followed its pull (the
    // second since `from`) and the one after the pass released it (the third).
    size_t tasks_queued_before_the_release(size_t from)
    {
        size_t resets = 0, tasks = 0;
        for (const SdCommand& c : commands_since(from, {GO_IDLE, QUEUE_TASK})) {
            if (c.first == GO_IDLE)
                resets++;
            else if (resets == 2)
                tasks++;
        }
        return tasks;
    }
};

TEST_P(E2eSdQueueBounce, WritesQueuedBeforeThePassReleasesTheCardAreRefusedOrLand)
{
    run_queued(
        [&] {
            ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3; }, 30000));
            const size_t from = mark();
            bool pulled = false;
            PKTHREAD user = kernel.start_thread("user", [&] {
                if (!wait_command(from, GetParam().command, 10000))
                    return;
                remove_card();
                tav_delay_ms(2);
                insert_card();
                pulled = true;
            });
            // Each caller writes its rounds, sending a refused write again until it is taken.
            std::vector<std::string> faults[CALLERS];
            run_callers(CALLERS, [&](unsigned i) {
                for (unsigned round = 0; round < ROUNDS; round++) {
                    const ULONG lba = 8192 + i * 4096 + round * BLOCKS;
                    const std::vector<UCHAR> data = pattern(BLOCKS * reader_test::BLOCK, int(lba));
                    const std::string what = "write " + std::to_string(lba);
                    bool taken = false;
                    for (int tries = 0; tries < 1000; tries++) {
                        const ntsim_test::SrbResult w = write(lba, data);
                        taken = w.srb_status == SRB_STATUS_SUCCESS;
                        if (taken)
                            break;
                        if (w.sense.size() < 13 || (w.sense[2] & 0x0F) != 0x02 || w.sense[12] != 0x3A)
                            faults[i].push_back(what + " refused without medium not present");
                        tav_delay_ms(2);
                    }
                    if (!taken)
                        faults[i].push_back(what + " never taken");
                }
            });
            KeWaitForSingleObject(user, Executive, KernelMode, FALSE, nullptr);
            ASSERT_TRUE(pulled) << "the card was never identified again";
            EXPECT_GT(tasks_queued_before_the_release(from), 0u)
                << "writes were queued on the card put back before the pass released it";
            ASSERT_TRUE(wait_ready());
            for (unsigned i = 0; i < CALLERS; i++) {
                for (unsigned round = 0; round < ROUNDS; round++) {
                    const ULONG lba = 8192 + i * 4096 + round * BLOCKS;
                    if (card_view(lba, BLOCKS * reader_test::BLOCK) != pattern(BLOCKS * reader_test::BLOCK, int(lba)))
                        faults[i].push_back("write " + std::to_string(lba) + " acknowledged but not on the card");
                }
                EXPECT_TRUE(faults[i].empty()) << faults[i].front() << " (" << faults[i].size() << " faults)";
            }
        },
        queue_and_rtd3.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eSdQueueBounce, ::testing::ValuesIn(bounce_cases),
                         [](const ::testing::TestParamInfo<bounce_case>& info) { return std::string(info.param.name); });

} // namespace
