// The part of a seeded storm every driver's storm shares: the callers' requests
// (reads and writes of random sizes at random LBAs through the disk class, buffered and
// direct pass-through, or ReadFile/WriteFile on the reader's own device; TEST UNIT READY,
// SYNCHRONIZE CACHE), each timed against a bound of virtual time and checked against the
// reference copy of the card; the watch over every request while the storm runs; the
// checks at the end; the seed's verdict with its replay line, and
// the long run's registration. A driver's storm adds its scenario, its events and the
// requests only it takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ntsim/kernel.h>

#include "disk_class_stand_in.h"
#include "storm_random.h"
#include "storm_reference.h"
#include "storm_side_events.h"

namespace storm {

constexpr uint64_t kBoundNs = 120ull * 1000 * 1000 * 1000; // a request's bound in virtual time
constexpr uint32_t kHot = 4096;                            // sectors where callers meet most

// How a read or write reaches the card: through the disk class (split as it splits), as a
// user's tool sends a buffered or direct pass-through READ(10)/WRITE(10) to the child
// disk, or a raw ReadFile/WriteFile of whole sectors on the reader's own device.
enum class Via { disk_class, pass_through, pass_through_direct, raw };

// A reader's own device that takes raw reads and writes: its link, and the fewest and
// most sectors it takes in one request.
struct RawDevice {
    std::function<std::u16string()> link;
    uint32_t least = 1;
    uint32_t most = 512;
};

// The load a scenario draws: its callers, the requests of each in each phase, and each
// phase's event (one of a driver's `events` kinds).
struct Load {
    unsigned callers = 0;
    unsigned ops = 0;
    std::vector<unsigned> phases;
    void draw(Random& r, unsigned events);
    // "<callers> callers x <ops> requests, phases: [<name>] ...", by the driver's event names.
    std::string describe(const char* const* names) const;
};

// What a driver's storm does in a phase: its callers' requests, what happens while they
// send (`during`, given the phase's event) and once they are done (`after`). And the
// seed's busy ending (`busy`), with the driver's removal of the reader for it (`remove`:
// true once the reader is removed, false when a driver refused the queried removal).
struct Steps {
    std::function<void(Random)> caller;
    std::function<void(unsigned event, Random& r)> during;
    std::function<void(unsigned event, Random& r)> after;
    BusyRemoval busy{};
    std::function<bool(Ending)> remove{};
};

class Run {
public:
    Run(ntsim::Kernel& kernel, std::string replay) : kernel_(kernel), replay_(std::move(replay)) {}
    virtual ~Run() = default;
    // Each failure of the run, as a failure of the running test.
    void report() const;
    // `described` (the scenario) and what the requests did, in one line.
    std::string summary(const std::string& described) const;
    // Waits `ms` of virtual time in the running thread.
    static void delay_ms(ULONG ms);

protected:
    // The disk above the reader's child now, or nullptr; the card's bytes from its store.
    virtual ntsim_test::StandInDisk* disk() = 0;
    virtual std::vector<uint8_t> card_bytes(uint64_t lba, uint32_t count) = 0;
    // What the card holds against what the reference allows; empty when it holds. By
    // default the card's store is read (`card_bytes`); a driver whose card keeps its data
    // behind the driver's own mapping reads them back through it instead (`read_back`).
    virtual std::string check_card();
    // What the card holds once the reader is removed; by default check_card(). A driver
    // whose card can only be read back through it has nothing more to check there.
    virtual std::string removed_card_check() { return check_card(); }
    // The disk the callers' requests go to: disk(), or from the busy ending's start the
    // disk then above the child, which a caller holding it still sends to after the
    // reader's removal (its requests must fail).
    ntsim_test::StandInDisk* current_disk() { return pinned_ != nullptr ? pinned_ : disk(); }
    // The busy ending's removal has begun: from now on any request may fail.
    bool removal_begun() const { return removal_begun_; }

    void fail(const std::string& what);
    bool failed();
    static std::string sense_text(const ntsim_test::SrbResult& r);
    static bool good(const ntsim_test::SrbResult& r);
    // A request of its own (`what`), timed against the bound; while it runs, join() sees it.
    void timed(const std::string& what, const std::function<void()>& request);
    void count_refused() { refused_++; }

    // A reference copy of the card in the slot, sized by READ CAPACITY; false (and the
    // failure noted) when the card does not answer.
    bool new_reference();
    // The reference's sectors read back through the disk class, in runs as a driver reads
    // them, checked against what the reference allows; empty when they hold.
    std::string read_back();
    void pick_range(Random& r, uint64_t* lba, uint32_t* count, uint32_t most);
    // A range for a request `via`: within what that route takes.
    void pick_for(Random& r, Via via, uint64_t* lba, uint32_t* count);
    void read_op(Random& r, Via via);
    void write_op(Random& r, Via via);
    // SYNCHRONIZE CACHE; `answer` (when given) gets the answer in short, `deferred` (when
    // given) whether it failed with a deferred write error (a write-back lost before it).
    bool flush(std::string* answer = nullptr, bool* deferred = nullptr);
    ntsim_test::SrbResult test_unit_ready();

    // The seed's storm, in the simulation: once the card is ready (`ready`, timed as every
    // request), its reference copy; each phase of `load` with `steps`; at the end the
    // reader serves, the last flush (of a driver that takes SYNCHRONIZE CACHE) and a read
    // work, and the card holds what it may; then the seed's busy ending, if any. Throughout, a watch checks every virtual
    // second for a request past the bound. Notes the virtual time it ended at.
    void storm(uint64_t seed, const Load& load, const Steps& steps, const std::function<bool()>& ready,
               bool takes_flush = true);

    ntsim::Kernel& kernel_;
    std::unique_ptr<Reference> ref_;
    RawDevice raw_; // the reader's own device, for Via::raw
    // What a never-written sector reads: zeros, or 0xFF on a raw NAND card (erased).
    uint8_t blank_ = 0;
    // A card left while the driver's write-back cache was on: a write-back may have failed,
    // and the driver owes the loss to the next request that is not a poll.
    std::atomic<bool> cache_lost_{false};

private:
    bool transfer(const std::string& what, bool write, Via via, uint64_t lba, uint32_t count,
                  std::vector<UCHAR>* data);
    std::string overdue();
    // Every virtual second until the storm ends: a request past the bound fails the seed
    // and the replay line goes out at once, since the hung request keeps its thread and
    // the take-down may wait for it.
    void watch();
    // Starts the phase's callers, runs `during` meanwhile, and waits for them; false when a
    // request hung (the watch said so; the hung caller is left).
    bool phase(size_t index, const Load& load, Random& r, const Steps& steps);
    // The callers of phase `index`, started; and waited for (false when a request hung).
    std::vector<PKTHREAD> start_callers(size_t index, const Load& load, Random& r, const Steps& steps);
    bool wait_for_all(const std::vector<PKTHREAD>& threads);
    // The busy ending, after the last checks: one more phase's callers, and the reader's
    // removal while they send;
    // then every request sent after it fails, and the card holds what it may. False when
    // the queried removal was refused (the storm then ends as without it).
    bool busy_removal(const Load& load, Random& r, const Steps& steps);
    // A request of each route fails once the reader is removed.
    void check_gone();
    void phases(uint64_t seed, const Load& load, const Steps& steps, const std::function<bool()>& ready,
                bool takes_flush);
    // At the storm's end: a fresh request works, the last flush (of a driver that takes
    // SYNCHRONIZE CACHE) and a read work, and the card holds what it may.
    void last_checks(uint64_t seed, const std::function<bool()>& ready, bool takes_flush);

    const std::string replay_;
    std::mutex lock_;
    std::vector<std::string> failures_;
    uint64_t next_ticket_ = 0;
    std::map<uint64_t, std::pair<std::string, uint64_t>> pending_; // requests running: what, begun
    std::atomic<unsigned> checked_{0}, acknowledged_{0}, refused_{0};
    std::atomic<bool> hung_{false}, watch_stop_{false};
    uint64_t ended_ns_ = 0;
    ntsim_test::StandInDisk* pinned_ = nullptr;
    std::atomic<bool> removal_begun_{false};
    bool busy_refused_ = false; // a driver refused the busy ending's queried removal
};

// The replay line of `seed` for `binary`'s long-run suite `suite`.
std::string replay_line(const std::string& binary, const std::string& suite, uint64_t seed);
// One seed in the running test: `go` runs it and says what it did; its verdict goes to
// stderr (with `replay` when it failed). True when the seed held.
bool run_seed(uint64_t seed, const std::string& replay, const std::function<std::string()>& go);
// One seed of a driver's storm `R`: R(seed).go() runs it, R::replay(seed) is its replay
// line, R::summary() says what it did.
template <typename R>
bool run_seed_of(uint64_t seed)
{
    return run_seed(seed, R::replay(seed), [seed] {
        R run(seed);
        run.go();
        return run.summary();
    });
}
// The long run: STORM_COUNT seeds from STORM_SEED (1 when unset), each a test of its own
// (`suite`.seed_<n>) that calls `body`(n), registered only when a count is given.
bool register_long_run(const char* suite, const char* file, int line, std::function<void(uint64_t)> body);

} // namespace storm
