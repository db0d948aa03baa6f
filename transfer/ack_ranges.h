// The order of an acknowledgement's ranges: the contract between the
// listener, which lists them, and the sender, which reads from their order
// what the list leaves unsaid.
//
// Over a call whose fragments 0..cum-1 arrived, a list of at most kMaxRanges
// ranges (each a run of arrived fragments, cum < start < end <= fragments of
// the call) is two parts, none overlapping:
//   - the near part, at most kMaxRanges / 2 ranges: the run holding the
//     fragment that caused the acknowledgement, then the runs just below it,
//     descending (what arrived since the last acknowledgement asked);
//   - the oldest part: the runs ascending from cum, all below the near part
//     (where resent fragments fill the oldest holes).
// The lowest range begins the oldest part; the near part may be empty. The
// list says nothing at or above its highest end and, when it holds
// kMaxRanges ranges, nothing between the oldest part's top and the near
// part's bottom. Every other fragment above cum that no range holds is
// missing.
#ifndef CORVANE_TRANSFER_ACK_RANGES_H
#define CORVANE_TRANSFER_ACK_RANGES_H

#include <cstddef>
#include <cstdint>

#include "transfer/protocol.h"

namespace corvane::transfer {

// The near part's most ranges.
constexpr std::size_t kNearRanges = kMaxRanges / 2;

// A call's arrivals as the listener keeps them (frag_bitmap.h): fragments
// 0..cum-1 all arrived, fragment cum did not (when cum < frags).
struct Arrivals {
  const std::uint64_t* words;
  std::uint32_t cum;
  std::uint32_t frags;
};

// The listener's list for an acknowledgement caused by fragment f: a near
// part when f arrived above cum, then the oldest part; returns its length.
std::uint16_t ack_ranges_list(const Arrivals& a, std::uint32_t f, AckRange* out);

// Whether n ranges over a call of `frags` fragments, cum of them arrived,
// keep the order above.
bool ack_ranges_ordered(std::uint32_t cum, const AckRange* r, std::size_t n, std::uint32_t frags);

// What an ordered list leaves unsaid: everything at or above top, and
// gap_lo..gap_hi-1 (empty when gap_lo == gap_hi).
struct AckUnsaid {
  std::uint32_t top;
  std::uint32_t gap_lo;
  std::uint32_t gap_hi;
};
AckUnsaid ack_ranges_unsaid(std::uint32_t cum, const AckRange* r, std::size_t n);

}  // namespace corvane::transfer

#endif
