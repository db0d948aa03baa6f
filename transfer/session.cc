#include "transfer/session.h"

#include "transfer/util.h"

namespace corvane::transfer {

std::uint32_t find_bit(const Session& s, std::uint32_t from, std::uint32_t limit, bool value) {
  std::uint32_t f = from;
  while (f < limit) {
    std::uint64_t w = s.bitmap[f >> 6];
    if (!value) w = ~w;
    w &= ~std::uint64_t{0} << (f & 63);
    if (w != 0) {
      const std::uint32_t at = (f & ~63u) + static_cast<std::uint32_t>(__builtin_ctzll(w));
      return at < limit ? at : limit;
    }
    f = (f & ~63u) + 64;
  }
  return limit;
}

std::uint16_t session_ranges(const Session& s, std::uint32_t f, AckRange* out) {
  const std::uint32_t frags = s.shape.frags;
  std::uint16_t n = 0;
  std::uint32_t first_start = 0;
  if (f > s.cum && f < frags && bit_set(s, f)) {
    std::uint32_t start = f;
    while (start > s.cum + 1 && bit_set(s, start - 1)) --start;
    const std::uint32_t end = find_bit(s, f, frags, false);
    out[n++] = AckRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
    first_start = start;
  }
  std::uint32_t at = s.cum;
  while (n < kMaxRanges) {
    const std::uint32_t start = find_bit(s, at, frags, true);
    if (start >= frags) break;
    const std::uint32_t end = find_bit(s, start, frags, false);
    if (start != first_start || n == 0) {
      out[n++] = AckRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
    }
    at = end;
  }
  return n;
}

void session_release(Session* s) {
  free_block(&s->buf);
  release_sink(&s->sink);
}

}  // namespace corvane::transfer
