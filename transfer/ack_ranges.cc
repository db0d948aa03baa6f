#include "transfer/ack_ranges.h"

#include "transfer/frag_bitmap.h"

namespace corvane::transfer {
namespace {

AckRange range_of(std::uint32_t start, std::uint32_t end) {
  return AckRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
}

// The run of arrived fragments that holds f (arrived, above cum).
AckRange run_at(const Arrivals& a, std::uint32_t f) {
  const std::uint32_t below = bitmap_find_down(a.words, f, a.cum, false);
  const std::uint32_t start = bitmap_test(a.words, below) ? below : below + 1;
  return range_of(start, bitmap_find(a.words, f, a.frags, false));
}

// Where the oldest part begins: the lowest range.
std::size_t oldest_at(const AckRange* r, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (r[i].start < r[k].start) k = i;
  }
  return k;
}

}  // namespace

std::uint16_t ack_ranges_list(const Arrivals& a, std::uint32_t f, AckRange* out) {
  std::uint16_t n = 0;
  // The near part's bottom: the oldest part stays below it.
  std::uint32_t low = a.frags;
  if (f > a.cum && f < a.frags && bitmap_test(a.words, f)) {
    out[n++] = run_at(a, f);
    low = out[0].start;
    while (n < kNearRanges && low > a.cum + 1) {
      // low - 1 is a hole; the next run ends at the highest arrival below.
      const std::uint32_t last = bitmap_find_down(a.words, low - 1, a.cum, true);
      if (last <= a.cum) break;
      out[n++] = run_at(a, last);
      low = out[n - 1].start;
    }
  }
  std::uint32_t at = a.cum;
  while (n < kMaxRanges) {
    const std::uint32_t start = bitmap_find(a.words, at, low, true);
    if (start >= low) break;
    const std::uint32_t end = bitmap_find(a.words, start, a.frags, false);
    out[n++] = range_of(start, end);
    at = end;
  }
  return n;
}

bool ack_ranges_ordered(std::uint32_t cum, const AckRange* r, std::size_t n, std::uint32_t frags) {
  if (n > kMaxRanges || cum > frags) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i].start <= cum || r[i].end <= r[i].start || r[i].end > frags) return false;
  }
  if (n == 0) return true;
  const std::size_t k = oldest_at(r, n);
  if (k > kNearRanges) return false;
  // Descending down to the lowest, ascending from it.
  for (std::size_t i = 1; i <= k; ++i) {
    if (r[i].end > r[i - 1].start) return false;
  }
  for (std::size_t i = k + 1; i < n; ++i) {
    if (r[i].start < r[i - 1].end) return false;
  }
  // The oldest part below the near part.
  return k == 0 || r[n - 1].end <= r[k - 1].start;
}

AckUnsaid ack_ranges_unsaid(std::uint32_t cum, const AckRange* r, std::size_t n) {
  AckUnsaid u{cum, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    if (r[i].end > u.top) u.top = r[i].end;
  }
  if (n == kMaxRanges) {
    const std::size_t k = oldest_at(r, n);
    u.gap_lo = r[n - 1].end;
    u.gap_hi = k == 0 ? u.top : r[k - 1].start;
  }
  return u;
}

}  // namespace corvane::transfer
