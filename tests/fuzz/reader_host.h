// The started reader a fuzz target runs its inputs against: one readersim session (a kc
// reader with Tavrel loaded, a card in the slot, the stand-in disk class driver above the
// child) kept alive across inputs, so an input costs what it sends and not a whole start.
//
// libFuzzer calls the target on its own thread; the session's body, the simulated
// PASSIVE_LEVEL thread, takes each input from there, runs it and hands back. While it
// waits for the next input it counts as running, so virtual time stands still between
// inputs and nothing of the reader runs on without the input that caused it.
//
// A target defines fuzz::target(); the harness's libFuzzer entry makes the host from it
// on the first input:
//
//     fuzz::Target fuzz::target() { return {.run_input = [](fuzz::Reader& r, fuzz::Input& in) { ... }}; }
//
// What fails (each one aborts, so libFuzzer keeps the input that caused it):
// - a verifier failure of the simulated kernel (misuse, deadlock, livelock), at once;
// - pool the driver still holds once an input is over and more than it held before it
//   (after the reader settled for the target's `settle_ms` of virtual time);
// - a request that does not complete within `kRequestLimitMs` of virtual time;
// - anything the session's end finds (pool, objects, threads still held).
// After an input that leaves the reader unhealthy (`healthy` false: the child disk gone,
// no ready medium) the session ends with its checks and a fresh one starts before the
// next input; FUZZ_FRESH_READER=1 in the environment does so after every input. So does
// a session under which the process grew by kSessionGrowthMib (the simulation keeps
// records that grow with use).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nt/kernel.h>

#include "readersim/session.h"

#include "fuzz_input.h"

namespace fuzz {

// Virtual time a single request may take before it counts as lost.
constexpr ULONG kRequestLimitMs = 600'000;
// Growth of resident memory under one session after which the next input gets a fresh one.
constexpr size_t kSessionGrowthMib = 256;

// What an input runs against, inside the simulation.
class Reader {
public:
    explicit Reader(readersim::Session& session);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    readersim::Session& session;
    // Runs `request` on the session's caller thread and waits for it; a request still
    // running after kRequestLimitMs of virtual time aborts, naming `what`.
    void request(const char* what, const std::function<void()>& request);

private:
    void caller_loop();
    KEVENT start_, done_;
    const std::function<void()>* work_ = nullptr;
    bool quit_ = false;
    PKTHREAD caller_ = nullptr;
};

struct Target {
    std::string card = "sdhc"; // the built-in card in the slot when the reader starts
    // Runs one input, inside the simulation, as the session's PASSIVE_LEVEL thread.
    std::function<void(Reader&, Input&)> run_input;
    // After an input: false makes the next input start on a fresh reader. Default: the
    // child disk has a ready medium.
    std::function<bool(readersim::Session&)> healthy;
    // Virtual time the reader gets after an input before its pool is compared.
    ULONG settle_ms = 200;
};

class ReaderHost {
public:
    explicit ReaderHost(Target target);
    // Ends the session; what its end-of-run checks find aborts.
    ~ReaderHost();
    ReaderHost(const ReaderHost&) = delete;
    ReaderHost& operator=(const ReaderHost&) = delete;

    // Runs one input on the reader and returns once it is done.
    void run(const uint8_t* data, size_t size);

private:
    enum class Phase { Starting, Idle, Input, Stop };

    void sessions();
    void serve(Reader& reader);
    bool take_input(Input* input);

    Target target_;
    bool fresh_each_input_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    Phase phase_ = Phase::Starting;
    bool input_open_ = false; // taken by the session and not yet handed back
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::thread thread_;
};

// What the target's file defines: its card and how it runs an input.
Target target();

// With FUZZ_VERBOSE=1 in the environment, prints what an input did (a line to stderr).
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints `why` as a fuzzing failure and aborts (libFuzzer keeps the input).
[[noreturn]] void fail(const std::string& why);

} // namespace fuzz
