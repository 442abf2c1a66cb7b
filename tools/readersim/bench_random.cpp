#include "bench_random.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <hwsim/cards/electrical.h>

#include "bench_table.h"
#include "disk_io.h"
#include "reader_setup.h"
#include "session.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/kernel_helpers.h"

namespace readersim {

namespace {

constexpr ULONG BLOCKS = 8;       // 4 KiB
constexpr unsigned CALLERS = 32;  // requests in flight, as deep as the card's queue
constexpr unsigned PER_CALLER = 16;
constexpr uint64_t AREA = 1ull << 21; // sectors the requests spread over (1 GiB)
const char* const A2_CARD = "a2-sdr104";

struct iops {
    double read = 0, write = 0;
    bool queued = false; // the reader ran the card's queue
};

// Each caller's requests, one after the other, at its own random 4 KiB-aligned LBAs.
double run_callers(Session& s, bool write)
{
    std::vector<PKTHREAD> threads;
    bool failed = false;
    const uint64_t start = s.now_ns();
    for (unsigned i = 0; i < CALLERS; i++)
        threads.push_back(s.kernel().start_thread("caller", [&s, &failed, i, write] {
            uint32_t seed = 977 * (i + 1);
            std::vector<UCHAR> data(BLOCKS * SECTOR, UCHAR(i));
            for (unsigned n = 0; n < PER_CALLER && !failed; n++) {
                seed = seed * 1103515245u + 12345u;
                const uint64_t lba = uint64_t(seed >> 8) % (AREA / BLOCKS) * BLOCKS;
                const bool ok = write ? write_sectors(s.disk(), lba, data) : read_sectors(s.disk(), lba, BLOCKS, &data);
                failed |= !ok;
            }
        }));
    for (PKTHREAD t : threads)
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    const uint64_t ns = s.now_ns() - start;
    return failed || ns == 0 ? 0 : double(CALLERS) * PER_CALLER * 1e9 / double(ns);
}

bool measure(const std::string& chip, bool queueing, iops* out, hwsim::cards::BusConditions* bus,
             hwsim::cards::CardProfile* card, std::string* error)
{
    Options o;
    o.chip = chip;
    o.card = A2_CARD;
    ReaderSetup setup;
    std::string notice;
    if (!make_reader_setup(o, &setup, error, &notice))
        return false;
    if (queueing) {
        setup.params.push_back({"SdCmdQueueRandEnable", 1});
        setup.params.push_back({"SdCmdQueueSeqEnable", 1});
        setup.params.push_back({"SdCmdQueueCacheEnable", 1});
    }
    return bench_session(std::move(setup), A2_CARD, error, [&](Session& s) {
        // The card-status update that hands the queue to the I/O engine follows the card.
        for (int i = 0; i < 100 && queueing && s.reader()->card_cq_info.sdCqSupport == 0; i++)
            tav_delay_ms(20);
        out->queued = s.reader()->card_cq_info.sdCqSupport != 0;
        *bus = s.card().conditions();
        *card = s.card().profile();
        out->read = run_callers(s, false);
        out->write = run_callers(s, true);
        if (out->read > 0 && out->write > 0)
            return true;
        *error = std::string("a random ") + (out->read > 0 ? "write" : "read") + " of the " + A2_CARD + " card " +
                 (queueing ? "with" : "without") + " command queueing failed";
        return false;
    });
}

// What the card model can deliver with CALLERS tasks in its queue: each task waits for its
// latency (a read its media, both the spread by address: half of it on average), then its
// 4 KiB move on the bus one after the other; the bus or the latencies bound it.
double card_limit(const hwsim::cards::CardProfile& card, const hwsim::cards::BusConditions& bus, bool write)
{
    const double transfer = double(BLOCKS) * double(write ? hwsim::cards::media_write_time(bus)
                                                          : hwsim::cards::media_read_time(bus));
    const double latency = double(write ? 0 : card.read_latency) + double(card.task_latency_spread) / 2;
    return std::min(1e9 / transfer, CALLERS * 1e9 / (latency + transfer));
}

void row(std::ostream& out, const char* what, double plain, double queued, double limit, double minimum)
{
    char line[200];
    std::snprintf(line, sizeof line, "  %-6s %10.0f %10.0f %10.0f %8.1f%% %9.0f\n", what, plain, queued, limit,
                  100 * queued / limit, minimum);
    out << line;
}

} // namespace

bool bench_random_iops(const std::string& chip, std::ostream& out, std::string* error)
{
    iops plain, queued;
    hwsim::cards::BusConditions bus;
    hwsim::cards::CardProfile card;
    if (!measure(chip, false, &plain, &bus, &card, error) || !measure(chip, true, &queued, &bus, &card, error))
        return false;
    char line[200];
    std::snprintf(line, sizeof line, "%s: random 4 KiB requests, %u callers x %u each way, %s card\n", chip.c_str(),
                  CALLERS, PER_CALLER, A2_CARD);
    out << line;
    if (!queued.queued) {
        out << "  the reader does not queue this card's commands\n\n";
        return true;
    }
    std::snprintf(line, sizeof line, "  %-6s %10s %10s %10s %9s %9s\n", "", "plain IOPS", "queued", "card IOPS",
                  "of card", "A2 min");
    out << line;
    row(out, "read", plain.read, queued.read, card_limit(card, bus, false), 4000);
    row(out, "write", plain.write, queued.write, card_limit(card, bus, true), 2000);
    out << "\n";
    return true;
}

} // namespace readersim
