#include "bench_random.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include <hwsim/cards/electrical.h>

#include "bench_table.h"
#include "disk_io.h"
#include "reader_setup.h"
#include "session.h"

namespace readersim {

namespace {

constexpr ULONG BLOCKS = 8;       // 4 KiB
constexpr unsigned CALLERS = 32;  // requests in flight, as deep as the card's queue
constexpr unsigned PER_CALLER = 16;
constexpr unsigned REQUESTS = CALLERS * PER_CALLER;
// Completions left out at each end of a run: the start-up (the first request goes
// unqueued, the queue is switched on, the first tasks wait out their latency) and the
// drain (fewer callers than the queue holds).
constexpr unsigned EDGE = CALLERS;
static_assert(REQUESTS > 2 * EDGE, "the steady window holds completions");
constexpr uint64_t AREA = 1ull << 21; // sectors the requests spread over (1 GiB)
const char* const A2_CARD = "a2-sdr104";

// One direction's run: its rate, and the host and virtual time the whole run took.
struct run_result {
    double rate = 0;
    double host_s = 0;
    uint64_t virtual_ns = 0;
};

struct iops {
    run_result read, write;
    bool queued = false; // the reader ran the card's queue
};

// Each caller's requests, one after the other, at its own random 4 KiB-aligned LBAs:
// requests per virtual second over the steady window, between the EDGE-th completion and
// the EDGE-th from the end; 0 after a failure.
double callers_rate(Session& s, bool write)
{
    std::vector<PKTHREAD> threads;
    std::vector<uint64_t> done(REQUESTS, 0); // each caller writes its own slots
    bool failed = false;
    for (unsigned i = 0; i < CALLERS; i++)
        threads.push_back(s.kernel().start_thread("caller", [&s, &failed, &done, i, write] {
            uint32_t seed = 977 * (i + 1);
            std::vector<UCHAR> data(BLOCKS * SECTOR, UCHAR(i));
            for (unsigned n = 0; n < PER_CALLER && !failed; n++) {
                seed = seed * 1103515245u + 12345u;
                const uint64_t lba = uint64_t(seed >> 8) % (AREA / BLOCKS) * BLOCKS;
                const bool ok = write ? write_sectors(s.disk(), lba, data) : read_sectors(s.disk(), lba, BLOCKS, &data);
                failed |= !ok;
                done[i * PER_CALLER + n] = s.now_ns();
            }
        }));
    for (PKTHREAD t : threads)
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
    if (failed)
        return 0;
    std::sort(done.begin(), done.end());
    const uint64_t ns = done[REQUESTS - EDGE - 1] - done[EDGE - 1];
    return ns == 0 ? 0 : double(REQUESTS - 2 * EDGE) * 1e9 / double(ns);
}

run_result run_callers(Session& s, bool write)
{
    const auto host_start = std::chrono::steady_clock::now();
    const uint64_t virtual_start = s.now_ns();
    run_result r;
    r.rate = callers_rate(s, write);
    r.virtual_ns = s.now_ns() - virtual_start;
    r.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    return r;
}

// Both runs of a direction (plain and queued) in host time and ratio.
std::string host_of(const run_result& a, const run_result& b)
{
    return host_columns(a.host_s + b.host_s, a.virtual_ns + b.virtual_ns);
}

// The limits a queued random row is held against, in requests per virtual second.
struct limits {
    double bus = 0;  // what the bus must carry per task, back to back
    double card = 0; // what the card's latencies allow with its queue full
    double lower() const { return std::min(bus, card); }
};

struct measured {
    iops plain, queued;
    hwsim::cards::BusConditions bus;
    hwsim::cards::CardProfile card;
    unsigned depth = 0; // the card's queue
};

bool measure(const std::string& chip, bool queueing, iops* out, measured* m, std::string* error)
{
    Options o;
    o.chip = chip;
    o.card = A2_CARD;
    ReaderSetup setup;
    std::string notice;
    if (!make_reader_setup(o, &setup, error, &notice))
        return false;
    // A driver without settings for command queueing measures the plain rows alone.
    if (queueing && !queueing_settings(&setup))
        return true;
    return bench_session(std::move(setup), A2_CARD, error, [&](Session& s) {
        out->queued = queueing && reader_queues(s);
        m->bus = s.transfer_bus();
        m->card = s.card().profile();
        m->depth = s.card().queue_depth();
        out->read = run_callers(s, false);
        out->write = run_callers(s, true);
        if (out->read.rate > 0 && out->write.rate > 0)
            return true;
        *error = std::string("a random ") + (out->read.rate > 0 ? "write" : "read") + " of the " + A2_CARD + " card " +
                 (queueing ? "with" : "without") + " command queueing failed";
        return false;
    });
}

// The limits of a queued 4 KiB task on the card model's bus timing. The bus carries, one
// after the other, the task's CMD44 and CMD45 (the card takes them only between data
// transfers), its CMD46 or CMD47 and its blocks, and its share of the CMD13 task-status
// checks: one reply reports every ready task, so at least one per queue of tasks. The card
// fetches queued reads one after another, each in its read latency; it takes writes into
// its cache, which, full, takes a page only as it writes one back: a random page's program
// and the cache's cost of a page elsewhere. Either way the queue holds each task at least
// its latency (the spread by address: half of it on average) and its own time on the bus.
limits queued_limits(const measured& m, bool write)
{
    using namespace hwsim::cards;
    const double command = double(command_time(ResponseType::R1, m.bus.clock_hz));
    const double blocks = double(BLOCKS) * double(write ? media_write_time(m.bus) : media_read_time(m.bus));
    const unsigned depth = std::max(1u, m.depth);
    const double task = 3 * command + command / depth + blocks;
    const double latency = double(write ? 0 : m.card.read_latency) + double(m.card.task_latency_spread) / 2;
    const WriteTiming cache = cache_timing(m.card);
    const double card_own = write ? 1e9 / double(cache.page_program + cache.random_program) : 1e9 / double(m.card.read_latency);
    return {1e9 / task, std::min(card_own, std::min(CALLERS, depth) * 1e9 / (latency + task))};
}

void row(std::ostream& out, const char* what, const run_result& plain, const run_result& queued, const limits& l,
         double minimum)
{
    char line[240];
    std::snprintf(line, sizeof line, "  %-6s %10.0f %10.0f %10.0f %10.0f %8.1f%% %9.0f%s\n", what, plain.rate,
                  queued.rate, l.bus, l.card, 100 * queued.rate / l.lower(), minimum, host_of(plain, queued).c_str());
    out << line;
}

} // namespace

bool bench_random_iops(const std::string& chip, std::ostream& out, std::string* error)
{
    measured m;
    if (!measure(chip, false, &m.plain, &m, error) || !measure(chip, true, &m.queued, &m, error))
        return false;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s: random 4 KiB requests, %u callers x %u each way, %s card, the steady %u in the middle\n",
                  chip.c_str(), CALLERS, PER_CALLER, A2_CARD, REQUESTS - 2 * EDGE);
    out << line;
    if (!m.queued.queued) {
        std::snprintf(line, sizeof line, "  %-6s %10s%s\n", "", "plain IOPS", host_columns_header());
        out << line;
        for (const auto& [what, run] : {std::pair{"read", m.plain.read}, std::pair{"write", m.plain.write}}) {
            std::snprintf(line, sizeof line, "  %-6s %10.0f%s\n", what, run.rate, host_of(run, {}).c_str());
            out << line;
        }
        out << "  the reader does not queue this card's commands\n\n";
        return true;
    }
    std::snprintf(line, sizeof line, "  %-6s %10s %10s %10s %10s %9s %9s%s\n", "", "plain IOPS", "queued", "bus IOPS",
                  "card IOPS", "of lower", "A2 min", host_columns_header());
    out << line;
    row(out, "read", m.plain.read, m.queued.read, queued_limits(m, false), 4000);
    row(out, "write", m.plain.write, m.queued.write, queued_limits(m, true), 2000);
    out << "\n";
    return true;
}

} // namespace readersim
