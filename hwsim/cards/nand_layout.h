// How a raw NAND card (legacy Memory Stick, xD) keeps its pages in its Media: page p of
// the card (block * pages per block + page, in physical block order) at offset p * kStride,
// its 512 data bytes first and then its 16 spare bytes. An image file of such a card holds
// exactly that, so its length says the card's geometry; an erased page is all 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwsim::cards::nand {

constexpr size_t kData = 512, kSpare = 16, kStride = kData + kSpare;
static_assert(kStride == 528, "a NAND page and its spare area");
constexpr uint8_t kErased = 0xFF;

constexpr uint64_t data_offset(uint64_t page) { return page * kStride; }
constexpr uint64_t spare_offset(uint64_t page) { return page * kStride + kData; }
// The bytes a card of `pages` pages takes in its Media (and in an image file).
constexpr uint64_t media_bytes(uint64_t pages) { return pages * kStride; }

} // namespace hwsim::cards::nand
