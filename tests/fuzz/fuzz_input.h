// A fuzz input read from the front as the fields a target decodes: little-endian numbers,
// choices, byte strings. Past the end every field reads as zero (or empty), so every
// input, however short, decodes to something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t left() const { return size_ - at_; }

    uint8_t u8() { return empty() ? 0 : data_[at_++]; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }
    bool flag() { return (u8() & 1) != 0; }
    // One of `n` choices (n > 0).
    size_t pick(size_t n) { return u8() % n; }

    // Up to `n` bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, left());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }
    // A byte string with a 16-bit length in front, at most `limit` bytes.
    std::vector<uint8_t> sized(size_t limit) { return bytes(std::min<size_t>(u16(), limit)); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace fuzz
