// SD command queueing through the stack, for the queue tests: an A2 card on kc32 (or the
// case's chip) identified with its queue and cache on, several callers at once, and the
// order in which the card ran their queued tasks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "e2e_sd_fixture.h"

namespace e2e_sd {

using hwsim::kc::ChipId;

inline const char* const queue_on = "\"SdCmdQueueRandEnable\"=dword:00000001\n"
                                    "\"SdCmdQueueSeqEnable\"=dword:00000001\n"
                                    "\"SdCmdQueueCacheEnable\"=dword:00000001\n";

class SdQueueTest : public SdReaderTest {
protected:
    ChipId chip_ = ChipId::kc32;
    const char* card_ = "a2-sdr104";

    reader_test::ReaderSetup a2(const char* parameters = queue_on) const
    {
        reader_test::ReaderSetup setup;
        setup.chip = chip_;
        setup.card = card_;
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

    // Waits (1 ms steps of virtual time) until the card was sent `index` since `from`.
    bool wait_command(size_t from, uint32_t index, ULONG ms)
    {
        for (ULONG waited = 0; waited < ms; waited++) {
            if (!commands_since(from, {index}).empty())
                return true;
            tav_delay_ms(1);
        }
        return false;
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

    // `callers` callers, each writing and reading back `rounds` random 4 KiB blocks in its
    // own area; the rounds that failed or read back other data, by caller.
    std::vector<std::string> random_rounds(unsigned callers, unsigned rounds, uint32_t seed0)
    {
        std::vector<std::vector<std::string>> faults(callers);
        run_callers(callers, [&](unsigned i) {
            uint32_t seed = seed0 + i;
            for (unsigned round = 0; round < rounds; round++) {
                seed = seed * 1103515245u + 12345u;
                const ULONG lba = 4096 + i * 100000 + (seed >> 8) % 4096 * 8;
                const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, int(seed));
                const ntsim_test::SrbResult w = write(lba, data);
                std::vector<UCHAR> got;
                const ntsim_test::SrbResult r = read(lba, 8, &got);
                if (w.srb_status != SRB_STATUS_SUCCESS || r.srb_status != SRB_STATUS_SUCCESS || got != data ||
                    card_view(lba, ULONG(data.size())) != data)
                    faults[i].push_back("caller " + std::to_string(i) + " round " + std::to_string(round));
            }
        });
        std::vector<std::string> all;
        for (const auto& f : faults)
            all.insert(all.end(), f.begin(), f.end());
        return all;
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

} // namespace e2e_sd
