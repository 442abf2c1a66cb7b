/*
 * Runs a seeded storm: caller threads send reads and writes to a disk while the storm's own thread
 * takes it through the drawn phases, and a Reference judges what comes back. storm starts the
 * watch thread and hands over to phases, which waits for the card, makes the Reference, runs each
 * phase, and ends with last_checks and perhaps busy_removal. Requests go through timed, which lets
 * the watch notice one that does not return. Failures gather in failures_ under lock_ until report
 * passes them to googletest. The last functions make seeds repeatable from the command line.
 */
#include "storm_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "scsi_pass_through.h"

namespace storm {

namespace {

using Bytes = std::vector<UCHAR>;

// The LBA goes big endian into bytes 2-5 and the count into bytes 7-8; higher bits are cut off, so
// the LBA must fit 32 bits and the count 16. LBA 0x12345 with 16 sectors gives 00 01 23 45 and 00
// 10.
Bytes cdb10(UCHAR op, uint64_t lba, uint32_t count)
{
    return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(count >> 8), UCHAR(count), 0};
}

// Each name ends in a space because the callers put it straight before "read" or "write".
const char* via_name(Via via)
{
    switch (via) {
    case Via::pass_through: return "pass-through ";
    case Via::pass_through_direct: return "direct pass-through ";
    case Via::raw: return "raw ";
    default: return "";
    }
}

// ReadFile/WriteFile of `data` at sector `lba` on a device that takes whole sectors.
bool raw_transfer(ntsim_test::UserCaller& app, bool write, uint64_t lba, Bytes* data)
{
    // The size of `data` sets the length both ways, so a reader must size it before the call. A
    // short transfer counts as failed, and a failed read leaves `data` as it was.
    ntsim_test::UserBuffer buffer(data->size(), app.process());
    if (write)
        buffer.fill(*data);
    ULONG_PTR moved = 0;
    const LONGLONG offset = LONGLONG(lba) * kSector;
    const NTSTATUS s = write ? app.write(buffer, &moved, offset) : app.read(buffer, &moved, offset);
    if (s != STATUS_SUCCESS || moved != data->size())
        return false;
    if (!write)
        *data = buffer.bytes(data->size());
    return true;
}

} // namespace

// Gives 2 to 4 callers, 6 to 13 requests each, and 3 to 5 phases numbered below `events`. The
// order of the draws is part of what a seed means: a draw added or moved changes the load that old
// seeds replay.
void Load::draw(Random& r, unsigned events)
{
    callers = 2 + unsigned(r.below(3));
    ops = 6 + unsigned(r.below(8));
    const unsigned n = 3 + unsigned(r.below(3));
    for (unsigned i = 0; i < n; i++)
        phases.push_back(unsigned(r.below(events)));
}

std::string Load::describe(const char* const* names) const
{
    std::string o = std::to_string(callers) + " callers x " + std::to_string(ops) + " requests, phases:";
    for (unsigned e : phases)
        o += std::string(" [") + names[e] + "]";
    return o;
}

void Run::report() const
{
    for (const std::string& f : failures_)
        ADD_FAILURE() << f;
}

std::string Run::summary(const std::string& described) const
{
    return described + (busy_refused_ ? " (its query refused)" : "") + "; " + std::to_string(checked_) + " reads checked, " + std::to_string(acknowledged_) +
           " writes acknowledged, " + std::to_string(refused_) + " requests failed, " +
           std::to_string(ended_ns_ / 1000000) + " ms virtual";
}

// A negative due time is relative and counts units of 100 ns, so 1 ms is 10000 of them.
void Run::delay_ms(ULONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// Takes lock_, which is not recursive, so it must be called without it; timed and overdue let go
// of the lock before a failure is recorded.
void Run::fail(const std::string& what)
{
    std::lock_guard<std::mutex> guard(lock_);
    failures_.push_back("at " + std::to_string(kernel_.now() / 1000000) + " ms: " + what);
}

bool Run::failed()
{
    std::lock_guard<std::mutex> guard(lock_);
    return !failures_.empty();
}

// Shows key, ASC and ASCQ from bytes 2, 12 and 13, with 0 for a byte that short sense data lacks.
// Bytes 0x06, 0x28 and 0x00 read as "sense 6/28/00".
std::string Run::sense_text(const ntsim_test::SrbResult& r)
{
    char text[64];
    snprintf(text, sizeof text, "SRB %#x sense %x/%02x/%02x", r.srb_status, r.sense.size() > 2 ? r.sense[2] & 0x0F : 0,
             r.sense.size() > 12 ? r.sense[12] : 0, r.sense.size() > 13 ? r.sense[13] : 0);
    return text;
}

// SRB_STATUS strips the flag bits, such as the one for valid sense data, that may be set beside
// the status code.
bool Run::good(const ntsim_test::SrbResult& r)
{
    return r.status == STATUS_SUCCESS && SRB_STATUS(r.srb_status) == SRB_STATUS_SUCCESS;
}

// Enters the request in pending_ before it starts, so that overdue can find one that never
// returns. One that returns late is caught by the check at the end. The lock is not held while the
// request runs, or the callers' requests could not overlap.
void Run::timed(const std::string& what, const std::function<void()>& request)
{
    const uint64_t begun = kernel_.now();
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ticket = next_ticket_++;
        pending_[ticket] = {what, begun};
    }
    request();
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.erase(ticket);
    }
    if (kernel_.now() - begun > kBoundNs)
        fail(what + " took " + std::to_string((kernel_.now() - begun) / 1000000) + " ms");
}

std::string Run::overdue()
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [ticket, p] : pending_)
        if (kernel_.now() - p.second > kBoundNs)
            return p.first + " begun at " + std::to_string(p.second / 1000000) + " ms has not completed";
    return {};
}

bool Run::new_reference()
{
    // A card changed while the reader slept is first reported with UNIT ATTENTION (the
    // reader may have answered TEST UNIT READY from what it knew before); the disk class
    // asks again, as here.
    Bytes data;
    ntsim_test::SrbResult r;
    ntsim_test::StandInDisk* d = current_disk();
    for (int attempt = 0; d != nullptr && attempt < 3; attempt++) {
        r = d->execute({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &data, 8);
        if (good(r) || r.sense.size() < 3 || (r.sense[2] & 0x0F) != SCSI_SENSE_UNIT_ATTENTION)
            break;
    }
    // The capacity reply names the last LBA, so the count is one more. A failed or short reply
    // gives 0, which the size check below turns into a failure.
    const uint64_t sectors =
        good(r) && data.size() >= 8 ? (uint64_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]) + 1 : 0;
    // pick_range starts most ranges below kHot and makes them at most 1024 sectors long, without
    // checking them against the card's end; this minimum keeps them inside.
    if (sectors < kHot + 2048) {
        fail(std::string("READ CAPACITY failed: ") + (d ? sense_text(r) + ", " + std::to_string(sectors) + " sectors" : "no disk"));
        return false;
    }
    // The new model takes every sector as blank and counts write ids from 1 again.
    ref_ = std::make_unique<Reference>(sectors, blank_);
    return true;
}

std::string Run::check_card()
{
    return ref_->check_card([&](uint64_t lba, uint32_t count) { return card_bytes(lba, count); });
}

// Serves the Reference's single-sector questions, which come in ascending order, from a window of
// 64 sectors. Asked for sectors 100, 130 and 170, it reads 100+64, answers 130 from that, and
// reads again from 170. The callback runs under the Reference's lock, so it may use sectors() but
// no method that locks.
std::string Run::read_back()
{
    // The reference asks sector by sector; the disk class reads runs of them.
    constexpr uint32_t kRun = 64;
    uint64_t held = UINT64_MAX;
    Bytes run;
    bool read_failed = false;
    const std::string wrong = ref_->check_card([&](uint64_t lba, uint32_t) {
        if (held == UINT64_MAX || lba < held || lba >= held + kRun) {
            held = lba;
            const uint32_t count = uint32_t(std::min<uint64_t>(kRun, ref_->sectors() - lba));
            if (!transfer("check read of " + std::to_string(lba) + "+" + std::to_string(count), false,
                          Via::disk_class, lba, count, &run))
                read_failed = true;
            // Fills the window up after a read cut short at the card's end or a failed one, so
            // that the copy below stays inside `run`. After a failure the verdict on the bytes
            // means little, which is why read_failed is reported with it.
            run.resize(size_t(kRun) * kSector, 0);
        }
        const auto at = run.begin() + ptrdiff_t((lba - held) * kSector);
        return Bytes(at, at + kSector);
    });
    return read_failed ? "a read of the check failed; " + wrong : wrong;
}

ntsim_test::SrbResult Run::test_unit_ready()
{
    Bytes none;
    ntsim_test::StandInDisk* d = current_disk();
    return d ? d->execute({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, &none, 0)
             : ntsim_test::SrbResult{};
}

void Run::pick_for(Random& r, Via via, uint64_t* lba, uint32_t* count)
{
    pick_range(r, lba, count, via == Via::disk_class ? 1024 : via == Via::raw ? raw_.most : 16);
    // Raising the count can push the range past the last sector, so the start is pulled back. On
    // 10000 sectors with a least count of 8, a draw of 9999+1 becomes 9992+8.
    if (via == Via::raw && *count < raw_.least) {
        *count = raw_.least;
        *lba = std::min<uint64_t>(*lba, ref_->sectors() - *count);
    }
}

// Half of the draws are up to 16 sectors long, three in ten up to 256 and two in ten up to 1024,
// all then cut to `most`. Five starts in eight fall below kHot, where the callers' ranges often
// meet; the others lie at the card's end, within 63 sectors of it, or anywhere the range fits.
void Run::pick_range(Random& r, uint64_t* lba, uint32_t* count, uint32_t most)
{
    const uint64_t sectors = ref_->sectors();
    const uint64_t size = r.below(10);
    *count = uint32_t(size < 5 ? 1 + r.below(16) : size < 8 ? 1 + r.below(256) : 1 + r.below(1024));
    *count = std::min(*count, most);
    switch (r.below(8)) {
    case 5: *lba = sectors - *count; break; // up to the last sector
    case 6: *lba = sectors - *count - std::min<uint64_t>(r.below(64), sectors - *count); break;
    case 7: *lba = r.below(sectors - *count + 1); break;
    default: *lba = r.below(kHot); break;
    }
}

// The one path for reads and writes by every way. `data` is the input of a write and the result of
// a read. False covers a missing disk, a refused open, a failed request and a short read alike.
// The time for opening the device counts towards the bound as well.
bool Run::transfer(const std::string& what, bool write, Via via, uint64_t lba, uint32_t count, Bytes* data)
{
    bool ok = false;
    timed(what, [&] {
        ntsim_test::StandInDisk* d = current_disk();
        if (d == nullptr)
            return;
        if (via == Via::disk_class) {
            ok = good(d->transfer(write, lba, count, kSector, data));
            return;
        }
        ntsim_test::UserCaller app;
        if (via == Via::raw) {
            // raw_transfer takes its length from the vector's size, so a read needs it sized
            // first.
            if (!write)
                data->assign(size_t(count) * kSector, 0);
            ok = raw_.link && app.open(raw_.link()) == STATUS_SUCCESS && raw_transfer(app, write, lba, data);
            return;
        }
        if (app.open(d->link()) != STATUS_SUCCESS)
            return;
        const ntsim_test::Spt s =
            ntsim_test::pass_through(app, cdb10(write ? SCSIOP_WRITE : SCSIOP_READ, lba, count),
                                     write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN, count * kSector,
                                     write ? *data : Bytes{}, via == Via::pass_through_direct);
        // A good status is not enough for a read: pass_through returns fewer bytes after a short
        // transfer, and none when the header reports more than was asked for.
        ok = s.good() && (write || s.data.size() == count * kSector);
        if (!write)
            *data = s.data;
    });
    return ok;
}

void Run::read_op(Random& r, Via via)
{
    uint64_t lba;
    uint32_t count;
    pick_for(r, via, &lba, &count);
    const std::string what = std::string(via_name(via)) + "read of " + std::to_string(lba) + "+" + std::to_string(count);
    // Must come before the request is sent, and end_read after it has returned, so that the
    // interval the Reference knows covers the whole request. A later start could miss old contents
    // that the read rightly returned.
    const uint32_t token = ref_->begin_read(lba, count);
    Bytes data;
    if (!transfer(what, false, via, lba, count, &data)) {
        ref_->drop_read(token);
        refused_++;
        return;
    }
    checked_++;
    const std::string wrong = ref_->end_read(token, data);
    if (!wrong.empty())
        fail(what + ": " + wrong);
}

void Run::write_op(Random& r, Via via)
{
    uint64_t lba;
    uint32_t count;
    Bytes data;
    uint32_t id = 0;
    // Draws again while another caller's write holds part of the range, so how many numbers this
    // takes from `r` depends on what is in flight.
    do
        pick_for(r, via, &lba, &count);
    while (!ref_->begin_write(lba, count, &data, &id));
    const std::string what = std::string(via_name(via)) + "write " + std::to_string(id) + " of " +
                             std::to_string(lba) + "+" + std::to_string(count);
    const bool ok = transfer(what, true, via, lba, count, &data);
    // Needed after a failure too: it frees the range for other writes and lets the sectors hold
    // either the old or the new data.
    ref_->end_write(id, ok);
    (ok ? acknowledged_ : refused_)++;
}

bool Run::flush(std::string* answer, bool* deferred)
{
    // Taken before the command is sent, so that a write ending while the flush runs gets a later
    // event and is not counted as durable.
    const uint64_t since = ref_->begin_flush();
    ntsim_test::SrbResult r;
    timed("SYNCHRONIZE CACHE", [&] {
        if (ntsim_test::StandInDisk* d = current_disk())
            r = d->execute({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    });
    const bool ok = good(r);
    if (ok)
        ref_->flushed(since);
    if (answer != nullptr)
        *answer = sense_text(r);
    // Response code 0x71 marks a deferred error in fixed-format sense, one that belongs to an
    // earlier command. The mask drops the valid bit, so 0xF1 matches too. Medium error with ASC
    // 0x0C is a write error.
    if (deferred != nullptr)
        *deferred = !ok && r.sense.size() > 12 && (r.sense[0] & 0x7F) == 0x71 &&
                    (r.sense[2] & 0x0F) == SCSI_SENSE_MEDIUM_ERROR && r.sense[12] == 0x0C;
    return ok;
}

// Looks once per virtual second and ends after the first overdue request. Setting hung_ is what
// frees wait_for_all from a thread that will not finish. The replay text goes to std::cerr at
// once, without waiting for report.
void Run::watch()
{
    while (!watch_stop_ && !hung_) {
        delay_ms(1000);
        const std::string late = overdue();
        if (late.empty())
            continue;
        fail(late);
        std::cerr << late << "; replay: " << replay_ << std::endl;
        hung_ = true;
    }
}

std::vector<PKTHREAD> Run::start_callers(size_t index, const Load& load, Random& r, const Steps& steps)
{
    std::vector<PKTHREAD> threads;
    for (unsigned c = 0; c < load.callers; c++) {
        // Each caller gets a generator of its own by value, so the order in which threads run does
        // not mix their draws. Phase 1, caller 2 forks with 1 * 16 + 2 = 18; the numbers stay
        // distinct while there are at most 16 callers. fork also advances `r`, so the loop order
        // counts.
        Random own = r.fork(index * 16 + c);
        threads.push_back(kernel_.start_thread("caller", [caller = steps.caller, own] { caller(own); }));
    }
    return threads;
}

// `during` runs on this thread while the callers send their requests. False means a request hung
// and its caller is still running.
bool Run::phase(size_t index, const Load& load, Random& r, const Steps& steps)
{
    const std::vector<PKTHREAD> threads = start_callers(index, load, r, steps);
    steps.during(load.phases[index], r);
    return wait_for_all(threads);
}

bool Run::wait_for_all(const std::vector<PKTHREAD>& threads)
{
    for (PKTHREAD t : threads) {
        LARGE_INTEGER second;
        // Ten million units of 100 ns: the wait wakes after a second to look at hung_. A thread
        // that has already ended satisfies its wait at once, so the order of the list does not
        // matter.
        second.QuadPart = -10 * 1000 * 1000;
        while (KeWaitForSingleObject(t, Executive, KernelMode, FALSE, &second) == STATUS_TIMEOUT)
            if (hung_)
                return false; // the hung request keeps its caller
    }
    return true;
}

void Run::storm(uint64_t seed, const Load& load, const Steps& steps, const std::function<bool()>& ready,
                bool takes_flush)
{
    // Started before phases because the wait for the ready card is timed too. It uses this object,
    // so it is stopped and waited for before storm returns.
    PKTHREAD watcher = kernel_.start_thread("watch", [this] { watch(); });
    phases(seed, load, steps, [&] {
        bool ok = false;
        timed("TEST UNIT READY until ready", [&] { ok = ready(); });
        return ok;
    }, takes_flush);
    watch_stop_ = true;
    KeWaitForSingleObject(watcher, Executive, KernelMode, FALSE, nullptr);
    ended_ns_ = kernel_.now();
}

void Run::phases(uint64_t seed, const Load& load, const Steps& steps, const std::function<bool()>& ready,
                 bool takes_flush)
{
    if (!ready()) {
        fail("the card never became ready");
        return;
    }
    // Needs a ready card for its READ CAPACITY, and must come before any caller starts because the
    // requests use ref_.
    if (!new_reference())
        return;
    Random r(seed ^ 0x5707);
    for (size_t index = 0; index < load.phases.size() && !failed(); index++) {
        if (!phase(index, load, r, steps))
            break;
        // Runs once all callers of the phase have ended, so it has no storm requests beside it.
        // The first failure or hang ends the phases.
        steps.after(load.phases[index], r);
    }
    if (failed())
        return;
    last_checks(seed, ready, takes_flush);
    // The busy ending comes once those held; when a driver refused its queried removal,
    // the storm ends as without it.
    if (steps.busy.ending != Ending::none && !failed() && !busy_removal(load, r, steps) && !failed())
        last_checks(seed, ready, takes_flush);
}

void Run::last_checks(uint64_t seed, const std::function<bool()>& ready, bool takes_flush)
{
    // A fresh request works, the writes go to the card, and the card holds what it may.
    if (!ready())
        fail("the reader does not serve at the end");
    // Whether a write-back failed with a card that left depends on how the callers'
    // requests met (a set written back before the card went, or after): the deferred
    // error that reports such a loss, once, is allowed when no request took it before.
    std::string answer;
    bool deferred = false;
    // Comes before check_card so that data still in a write-back cache has reached the card when
    // its sectors are compared. A reader that takes no flush skips this step.
    bool flushed = !takes_flush || flush(&answer, &deferred);
    if (!flushed && deferred && cache_lost_)
        flushed = flush(&answer);
    if (!flushed)
        fail("the last SYNCHRONIZE CACHE failed: " + answer);
    Random last(seed ^ 0xE0D);
    read_op(last, Via::disk_class);
    const std::string wrong = check_card();
    if (!wrong.empty())
        fail(wrong);
}

// True means the storm is over, by a removal or by a hang; false means the removal was refused,
// and phases then repeats last_checks on the reader that stayed.
bool Run::busy_removal(const Load& load, Random& r, const Steps& steps)
{
    pinned_ = disk();
    // Uses the index after the last phase, which gives these callers fork numbers that no phase
    // has used.
    const std::vector<PKTHREAD> callers = start_callers(load.phases.size(), load, r, steps);
    delay_ms(steps.busy.delay_ms);
    // The removal on a thread of its own, timed as a request: a removal that waits for a
    // request the driver never ends is a hang the watch reports.
    auto removed = std::make_shared<std::atomic<bool>>(false);
    const std::string what = steps.busy.ending == Ending::removal ? "the reader's orderly removal" : "the reader's surprise removal";
    // The thread holds its own copies and a share of `removed`, because after a hang this function
    // returns while the thread may still be running.
    PKTHREAD remover = kernel_.start_thread("removal", [this, what, removed, remove = steps.remove, ending = steps.busy.ending] {
        removal_begun_ = true;
        timed(what, [&] { *removed = remove(ending); });
    });
    // After a hang the checks below are skipped, since they would send further requests to the
    // same stuck reader.
    if (!wait_for_all({remover}) || !wait_for_all(callers))
        return true; // a hang: the watch said so
    if (!*removed) {
        pinned_ = nullptr; // the reader stays: the storm ends as without this ending
        removal_begun_ = false;
        busy_refused_ = true;
        return false;
    }
    check_gone();
    const std::string wrong = removed_card_check();
    if (!wrong.empty())
        fail("after the reader's removal: " + wrong);
    return true;
}

void Run::check_gone()
{
    // The disk's own answer says the device is gone (the class driver's, after an orderly
    // removal; the child's, after a surprise removal).
    const ntsim_test::SrbResult t = test_unit_ready();
    if (t.status != STATUS_DELETE_PENDING && t.status != STATUS_NO_SUCH_DEVICE && t.status != STATUS_DEVICE_DOES_NOT_EXIST) {
        char status[16];
        snprintf(status, sizeof status, "%#x", unsigned(t.status));
        fail(std::string("TEST UNIT READY after the reader's removal ended with ") + status + ", " + sense_text(t));
    }
    // Tries each way in turn; a read that succeeds is the failure here, whatever error the others
    // end with. The reads go through transfer and so are timed, which exposes one that hangs
    // instead of failing.
    for (Via via : {Via::disk_class, Via::pass_through, Via::pass_through_direct, Via::raw}) {
        if (via == Via::raw && !raw_.link)
            continue;
        const uint32_t count = via == Via::raw ? raw_.least : 1;
        Bytes data;
        if (transfer(std::string(via_name(via)) + "read after the reader's removal", false, via, 0, count, &data))
            fail(std::string("a ") + via_name(via) + "read after the reader's removal succeeded");
    }
}

// Sets the two variables that register_long_run reads. Seed 42 gives STORM_SEED=42 STORM_COUNT=1,
// which registers the single test seed_42.
std::string replay_line(const std::string& binary, const std::string& suite, uint64_t seed)
{
    return "STORM_SEED=" + std::to_string(seed) + " STORM_COUNT=1 " + binary + " --gtest_filter='" + suite + ".*'";
}

// Judges a seed by whether `go` added results to the running test, so several seeds in one test
// each get their own verdict. `go` must therefore report its failures before it returns, and the
// call must come from inside a test, where current_test_info is not null.
bool run_seed(uint64_t seed, const std::string& replay, const std::function<std::string()>& go)
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    const std::string described = go();
    const bool ok = result->total_part_count() == before;
    if (ok)
        std::cerr << "storm seed " << seed << ": " << described << std::endl;
    else
        std::cerr << "storm seed " << seed << " failed (" << described << "); replay: " << replay << std::endl;
    return ok;
}

namespace {

class LongSeed : public testing::Test {
public:
    LongSeed(uint64_t seed, std::function<void(uint64_t)> body) : seed_(seed), body_(std::move(body)) {}
    void TestBody() override { body_(seed_); }

private:
    uint64_t seed_;
    std::function<void(uint64_t)> body_;
};

} // namespace

// Registers one test per seed and must run before RUN_ALL_TESTS. STORM_SEED=7 with STORM_COUNT=3
// gives seed_7, seed_8 and seed_9. Base 0 lets both values be written in hexadecimal with 0x.
// Without STORM_COUNT nothing is registered and the result is false; a count of 0 registers
// nothing but returns true.
bool register_long_run(const char* suite, const char* file, int line, std::function<void(uint64_t)> body)
{
    const char* count = std::getenv("STORM_COUNT");
    if (count == nullptr)
        return false;
    const char* first = std::getenv("STORM_SEED");
    const uint64_t seed = first != nullptr ? std::strtoull(first, nullptr, 0) : 1;
    for (uint64_t i = 0, n = std::strtoull(count, nullptr, 0); i < n; i++)
        testing::RegisterTest(suite, ("seed_" + std::to_string(seed + i)).c_str(), nullptr, nullptr, file, line,
                              [s = seed + i, body]() -> testing::Test* { return new LongSeed(s, body); });
    return true;
}

} // namespace storm
