/*
 * Hands out host heap blocks as pool memory and keeps a map of live blocks by address beside
 * counters by tag. An allocation first runs through the failure rules, then enters both maps; a
 * free is checked against the block map before anything changes. One mutex guards the maps, rules
 * and release check, and is dropped before the verifier or the release check is called.
 */
#include "pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "verifier.h"

namespace ntsim {

namespace {
// What the kernel guarantees for every pool block: 16 bytes on 64-bit, 8 on 32-bit.
constexpr size_t kPoolAlignment = 2 * sizeof(void*);
constexpr size_t kPageSize = 4096;
}

Pool::~Pool()
{
    // Blocks still held here go back to the host heap without a verifier report or release check,
    // so leaks must be reported earlier.
    for (auto& [address, block] : blocks_)
        std::free(reinterpret_cast<void*>(address));
}

std::string Pool::tag_name(ULONG tag)
{
    std::string s;
    // The lowest byte comes first, so 0x64636261 reads "abcd"; unprintable bytes become dots.
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

// The caller must hold mutex_. A countdown of 0 fails every matching allocation and stays; with 3,
// two matching allocations pass (3 to 2 to 1) and the third fails and removes the rule.
bool Pool::inject_failure(ULONG tag)
{
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->tag != kAnyTag && it->tag != tag)
            continue;
        if (it->countdown == 0)
            return true;
        if (--it->countdown == 0) {
            rules_.erase(it);
            return true;
        }
    }
    return false;
}

void* Pool::allocate(SIZE_T bytes, ULONG tag, bool paged, bool zero, bool executable)
{
    std::lock_guard<std::mutex> lock(mutex_);
    PoolTagStats& s = stats_[tag];
    if (inject_failure(tag)) {
        s.failures++;
        return nullptr;
    }
    // As the kernel does, a block of a page or more starts on a page boundary.
    const size_t alignment = bytes >= kPageSize ? kPageSize : kPoolAlignment;
    // aligned_alloc wants a multiple of the alignment: 4100 bytes become 8192. A request for zero
    // bytes still gets one alignment unit, hence an address of its own to track.
    const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded ? rounded : alignment);
    if (p == nullptr)
        return nullptr;
    std::memset(p, zero ? 0 : 0xA5, bytes);
    blocks_[reinterpret_cast<uintptr_t>(p)] = Block{bytes, tag, paged};
    s.bytes += bytes;
    s.blocks++;
    s.allocations++;
    if (executable)
        s.executable++;
    return p;
}

void Pool::free(const char* call, void* p, ULONG tag, bool check_tag)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(p));
    if (it == blocks_.end()) {
        lock.unlock();
        char text[96];
        std::snprintf(text, sizeof text, "%p is not an allocated pool block (freed twice, or never allocated)", p);
        verifier_.fail(call, text);
        return;
    }
    const Block block = it->second;
    if (check_tag && tag != block.tag) {
        lock.unlock();
        verifier_.fail(call, "freeing a block of tag '" + tag_name(block.tag) + "' with tag '" + tag_name(tag) + "'");
        return;
    }
    // The entry goes before the memory does, so a second free of this address is reported instead
    // of reaching the host heap.
    blocks_.erase(it);
    PoolTagStats& s = stats_[block.tag];
    s.bytes -= block.bytes;
    s.blocks--;
    auto check = release_check_;
    lock.unlock();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    if (check)
        check(call, begin, begin + block.bytes);
    std::free(p);
}

void Pool::fail_nth(ULONG tag, unsigned n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero is ignored because a stored countdown of 0 would mean every allocation.
    if (n > 0)
        rules_.push_back(Rule{tag, n});
}

void Pool::fail_all(ULONG tag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back(Rule{tag, 0});
}

void Pool::stop_failing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

PoolTagStats Pool::stats(ULONG tag) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stats_.find(tag);
    return it == stats_.end() ? PoolTagStats{} : it->second;
}

size_t Pool::outstanding_blocks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
}

bool Pool::report_leaks(const std::string& when)
{
    std::vector<std::pair<ULONG, PoolTagStats>> leaks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Blocks are tested rather than bytes, so a leaked zero-byte block counts too.
        for (const auto& [tag, s] : stats_)
            if (s.blocks != 0)
                leaks.emplace_back(tag, s);
    }
    for (const auto& [tag, s] : leaks)
        verifier_.fail("pool", "tag '" + tag_name(tag) + "' still holds " + std::to_string(s.blocks) + " block(s), " +
                                   std::to_string(s.bytes) + " bytes " + when);
    return leaks.empty();
}

void Pool::set_release_check(std::function<void(const char*, uintptr_t, uintptr_t)> check)
{
    std::lock_guard<std::mutex> lock(mutex_);
    release_check_ = std::move(check);
}

} // namespace ntsim
