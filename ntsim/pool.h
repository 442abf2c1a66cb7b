// Pool: tagged accounting of every allocation (bytes and blocks per tag), failure
// injection by tag or by call count, and the leak report. Non-paged and paged
// pool are ordinary host heap memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nt/host/types.h>

namespace ntsim {

class Verifier;

constexpr ULONG kAnyTag = 0;

struct PoolTagStats {
    size_t bytes = 0;        // outstanding
    size_t blocks = 0;       // outstanding
    size_t allocations = 0;  // successful, ever
    size_t failures = 0;     // injected, ever
    size_t executable = 0;   // successful allocations of executable (non-paged, not no-execute) memory, ever
};

class Pool {
public:
    explicit Pool(Verifier& verifier) : verifier_(verifier) {}
    ~Pool();

    // Returns nullptr when an injected failure applies. Memory that is not zeroed
    // is filled with 0xA5 so that reads of uninitialised pool stand out. `executable`:
    // the block may hold code (non-paged pool without the no-execute attribute).
    void* allocate(SIZE_T bytes, ULONG tag, bool paged, bool zero, bool executable = false);
    // Verifier failure (and no free) for a pointer that is not an allocation, a
    // double free, or, with check_tag, a tag other than the allocation's.
    void free(const char* call, void* p, ULONG tag, bool check_tag);

    // The n-th allocation (1 = the next one) with `tag` (kAnyTag: any tag) from now on fails.
    void fail_nth(ULONG tag, unsigned n);
    // Every allocation with `tag` (kAnyTag: every allocation) from now on fails.
    void fail_all(ULONG tag = kAnyTag);
    void stop_failing();

    PoolTagStats stats(ULONG tag) const;
    size_t outstanding_blocks() const;
    // One verifier failure per tag still holding memory; true when nothing is held.
    bool report_leaks(const std::string& when);
    // Run before memory is released, with the range, so the kernel can catch live objects in it.
    void set_release_check(std::function<void(const char* call, uintptr_t begin, uintptr_t end)> check);

    static std::string tag_name(ULONG tag);

private:
    struct Block {
        size_t bytes;
        ULONG tag;
        bool paged;
    };
    struct Rule {
        ULONG tag;
        unsigned countdown;  // 0: every allocation
    };

    bool inject_failure(ULONG tag);

    Verifier& verifier_;
    mutable std::mutex mutex_;
    std::map<uintptr_t, Block> blocks_;
    std::map<ULONG, PoolTagStats> stats_;
    std::vector<Rule> rules_;
    std::function<void(const char*, uintptr_t, uintptr_t)> release_check_;
};

} // namespace ntsim
