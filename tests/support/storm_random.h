// The storm's random numbers: one 64-bit seed gives the same sequence on every host and
// compiler (the standard library's distributions do not promise that).
#pragma once

#include <cstdint>

namespace storm {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t x = (state_ += 0x9E3779B97F4A7C15ull);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    // 0 .. n-1 (n > 0).
    uint64_t below(uint64_t n) { return next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    // A generator of its own for the n-th part of a scenario.
    Random fork(uint64_t n) { return Random(next() ^ (n * 0xD1B54A32D192ED03ull)); }

private:
    uint64_t state_;
};

} // namespace storm
