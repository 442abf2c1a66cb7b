/*
 * Keeps a simulated reader alive across fuzz inputs, so that its start is not paid for each time.
 * The fuzzer's thread hands an input to a session thread and blocks; the session thread runs it
 * inside the simulation, checks the reader's health and pool use, and then either takes the next
 * input or ends the session for a new one. The phase, guarded by one mutex and condition variable,
 * carries this handover. Inside a session, a separate caller thread issues the requests, so a hung
 * one can be timed. Any failed check aborts the process, which the fuzzer records as a crash.
 */
#include "reader_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <ntsim/kernel.h>
#include <support/disk_class_stand_in.h>

namespace fuzz {

void fail(const std::string& why)
{
    std::fprintf(stderr, "==fuzz== %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

void note(const char* format, ...)
{
    // Read once, at the first call; a later change of the environment has no effect.
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr && std::string(std::getenv("FUZZ_VERBOSE")) == "1";
    if (!verbose)
        return;
    va_list args;
    va_start(args, format);
    std::fputs("==fuzz== ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

namespace {

bool medium_ready(readersim::Session& session)
{
    std::string why;
    return session.disk() != nullptr && session.wait_ready(&why);
}

size_t pool_blocks(readersim::Session& session) { return session.kernel().pool().outstanding_blocks(); }

// The process's resident memory in MiB.
size_t resident_mib()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // statm counts in pages: 25600 resident pages of 4096 bytes give 100 MiB. An unreadable file
    // gives 0.
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) >> 20;
}

LARGE_INTEGER relative_ms(ULONG ms)
{
    // Negative means relative to now, in units of 100 ns: 5 ms becomes -50000.
    LARGE_INTEGER due;
    due.QuadPart = -LONGLONG(ms) * 10000;
    return due;
}

} // namespace

// --- the caller thread of a session ---------------------------------------------------

Reader::Reader(readersim::Session& s) : session(s)
{
    // Synchronization events reset themselves when a wait is satisfied, so each signal lets
    // exactly one request, or one completion, through.
    KeInitializeEvent(&start_, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done_, SynchronizationEvent, FALSE);
    caller_ = session.kernel().start_thread("fuzz caller", [this] { caller_loop(); });
}

Reader::~Reader()
{
    // Must be set before the event: the loop looks at it right after waking and would otherwise
    // call through work_, which is null between requests.
    quit_ = true;
    KeSetEvent(&start_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(caller_, Executive, KernelMode, FALSE, nullptr);
}

void Reader::caller_loop()
{
    for (;;) {
        KeWaitForSingleObject(&start_, Executive, KernelMode, FALSE, nullptr);
        if (quit_)
            return;
        (*work_)();
        KeSetEvent(&done_, IO_NO_INCREMENT, FALSE);
    }
}

void Reader::request(const char* what, const std::function<void()>& request)
{
    // Only a pointer is stored. The caller's function outlives its use because this method returns
    // only after done_ is signalled; on a time-out, fail aborts the process instead of returning.
    work_ = &request;
    KeSetEvent(&start_, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER limit = relative_ms(kRequestLimitMs);
    if (KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
        fail(std::string(what) + " did not complete within " + std::to_string(kRequestLimitMs / 1000) +
             " virtual seconds; threads:\n" + session.kernel().describe_threads());
    work_ = nullptr;
}

// --- sessions ---------------------------------------------------------------------------

ReaderHost::ReaderHost(Target target) : target_(std::move(target))
{
    if (!target_.healthy)
        target_.healthy = medium_ready;
    const char* fresh = std::getenv("FUZZ_FRESH_READER");
    fresh_each_input_ = fresh != nullptr && std::string(fresh) == "1";
    thread_ = std::thread([this] { sessions(); });
    std::unique_lock<std::mutex> lk(mutex_);
    // Returns once the first session has passed its health check and asks for input, so run never
    // meets a reader that is still starting.
    cv_.wait(lk, [this] { return phase_ == Phase::Idle; });
}

ReaderHost::~ReaderHost()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        phase_ = Phase::Stop;
    }
    cv_.notify_all();
    thread_.join();
}

void ReaderHost::run(const uint8_t* data, size_t size)
{
    std::unique_lock<std::mutex> lk(mutex_);
    data_ = data;
    size_ = size;
    phase_ = Phase::Input;
    cv_.notify_all();
    // Also keeps data valid: the session thread reads the caller's buffer directly, and Idle comes
    // only when it has finished with it.
    cv_.wait(lk, [this] { return phase_ == Phase::Idle; });
}

// One session after another, until the host stops: a session ends after an input that
// left the reader unhealthy, and the next one serves the input after it.
void ReaderHost::sessions()
{
    for (;;) {
        readersim::ReaderSetup setup;
        if (!hwsim::cards::builtin_profile(target_.card, &setup.profile))
            fail("no built-in card " + target_.card);
        readersim::Session session(std::move(setup));
        // Set before the session runs, so that a verifier failure during the reader's start aborts
        // as well.
        session.kernel().verifier().set_hook(
            [](const ntsim::VerifierFailure& f) { fail("ntsim verifier: " + f.text()); });
        bool served = false;
        const bool clean = session.run([&] {
            Reader reader(session);
            served = true;
            serve(reader);
        });
        if (!served)
            fail("the reader did not start");
        if (!clean)
            fail("the session ended unclean");
        // Without Stop the loop builds a new session. An input that ended the last one is still
        // open then, and run stays blocked until the new session's take_input closes it.
        std::lock_guard<std::mutex> lk(mutex_);
        if (phase_ == Phase::Stop)
            return;
    }
}

// Inside the simulation: inputs until the host stops or one leaves the reader unhealthy.
void ReaderHost::serve(Reader& reader)
{
    readersim::Session& session = reader.session;
    if (!target_.healthy(session))
        fail("the reader has no ready medium after its start");
    const size_t started_mib = resident_mib();
    for (;;) {
        Input input(nullptr, 0);
        if (!take_input(&input))
            return;
        // Taken anew for each input, so blocks the driver keeps from its start or from earlier
        // inputs are not charged to this one.
        const size_t blocks_before = pool_blocks(session);
        target_.run_input(reader, input);
        const bool healthy = target_.healthy(session);
        LARGE_INTEGER settle = relative_ms(target_.settle_ms);
        // Gives the driver virtual time to finish deferred work and free its blocks before they
        // are counted.
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        // An unhealthy reader may be stuck in the middle of something, so its blocks are not
        // compared; it is replaced below.
        if (healthy && pool_blocks(session) > blocks_before)
            fail("the driver holds " + std::to_string(pool_blocks(session) - blocks_before) +
                 " more pool block(s) after the input than before it");
        if (!healthy || fresh_each_input_ || resident_mib() > started_mib + kSessionGrowthMib) {
            note("a fresh reader for the next input (%s)", healthy ? "asked" : "this one is unhealthy");
            return; // the input is done once the next session is ready
        }
    }
}

// Hands the last input back (when one is open) and waits for the next. False when the
// host stops. The simulated thread waits here without telling the simulation, so
// virtual time does not run on between inputs.
bool ReaderHost::take_input(Input* input)
{
    std::unique_lock<std::mutex> lk(mutex_);
    // Starting covers the first session, which has no input to hand back but must still release
    // the constructor. In a later session input_open_ is still set from the input that ended the
    // one before.
    if (phase_ == Phase::Starting || input_open_) {
        phase_ = Phase::Idle;
        input_open_ = false;
        cv_.notify_all();
    }
    cv_.wait(lk, [this] { return phase_ == Phase::Input || phase_ == Phase::Stop; });
    if (phase_ == Phase::Stop)
        return false;
    input_open_ = true;
    *input = Input(data_, size_);
    return true;
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built at the first input and kept for the whole process; its destructor stops the session
    // thread at exit.
    static fuzz::ReaderHost host(fuzz::target());
    host.run(data, size);
    return 0;
}
