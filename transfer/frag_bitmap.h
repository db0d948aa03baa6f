// A call's record of arrived fragments: bit f of words[f / 64] set when
// fragment f arrived. Searches run a word at a time.
#ifndef CORVANE_TRANSFER_FRAG_BITMAP_H
#define CORVANE_TRANSFER_FRAG_BITMAP_H

#include <cstdint>

namespace corvane::transfer {

inline bool bitmap_test(const std::uint64_t* words, std::uint32_t f) { return ((words[f >> 6] >> (f & 63)) & 1) != 0; }
inline void bitmap_set(std::uint64_t* words, std::uint32_t f) { words[f >> 6] |= std::uint64_t{1} << (f & 63); }

// The first fragment at or after `from` (below `limit`) whose bit is `value`;
// limit when there is none.
std::uint32_t bitmap_find(const std::uint64_t* words, std::uint32_t from, std::uint32_t limit, bool value);
// The last fragment below `below` (and at or above `floor`) whose bit is
// `value`; floor when there is none (check floor's bit to tell).
std::uint32_t bitmap_find_down(const std::uint64_t* words, std::uint32_t below, std::uint32_t floor, bool value);

}  // namespace corvane::transfer

#endif
