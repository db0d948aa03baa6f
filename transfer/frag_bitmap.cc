/*
 * Each search masks off the bits of a word that lie outside the range, then counts zeros to reach
 * the nearest match; looking for clear bits inverts the word first.
 */
#include "transfer/frag_bitmap.h"

namespace corvane::transfer {

std::uint32_t bitmap_find(const std::uint64_t* words, std::uint32_t from, std::uint32_t limit, bool value) {
  std::uint32_t f = from;
  while (f < limit) {
    std::uint64_t w = words[f >> 6];
    if (!value) w = ~w;
    w &= ~std::uint64_t{0} << (f & 63);
    if (w != 0) {
      const std::uint32_t at = (f & ~63u) + static_cast<std::uint32_t>(__builtin_ctzll(w));
      // The word can match past the range: with limit 70, a first match at 75 yields 70.
      return at < limit ? at : limit;
    }
    f = (f & ~63u) + 64;
  }
  return limit;
}

std::uint32_t bitmap_find_down(const std::uint64_t* words, std::uint32_t below, std::uint32_t floor, bool value) {
  std::uint32_t f = below;
  while (f > floor) {
    const std::uint32_t top = f - 1;  // the highest candidate
    std::uint64_t w = words[top >> 6];
    if (!value) w = ~w;
    // With below 70, top is 69, so bits 0 to 5 of word 1 stay.
    w &= ~std::uint64_t{0} >> (63 - (top & 63));
    if (w != 0) {
      const std::uint32_t at = (top & ~63u) + 63 - static_cast<std::uint32_t>(__builtin_clzll(w));
      return at >= floor ? at : floor;
    }
    f = top & ~63u;
  }
  return floor;
}

}  // namespace corvane::transfer
