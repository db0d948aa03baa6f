#include "transfer/session.h"

#include <cstring>

#include "transfer/util.h"

namespace corvane::transfer {

std::uint32_t find_bit(const CallSlot& s, std::uint32_t from, std::uint32_t limit, bool value) {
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

std::uint32_t find_bit_down(const CallSlot& s, std::uint32_t below, std::uint32_t floor, bool value) {
  std::uint32_t f = below;
  while (f > floor) {
    const std::uint32_t top = f - 1;  // the highest candidate
    std::uint64_t w = s.bitmap[top >> 6];
    if (!value) w = ~w;
    w &= ~std::uint64_t{0} >> (63 - (top & 63));
    if (w != 0) {
      const std::uint32_t at = (top & ~63u) + 63 - static_cast<std::uint32_t>(__builtin_clzll(w));
      return at >= floor ? at : floor;
    }
    f = top & ~63u;
  }
  return floor;
}

namespace {

// The run of arrived fragments that holds f (arrived, above cum).
AckRange run_at(const CallSlot& s, std::uint32_t f) {
  const std::uint32_t below = find_bit_down(s, f, s.cum, false);
  const std::uint32_t start = bit_set(s, below) ? below : below + 1;
  const std::uint32_t end = find_bit(s, f, s.shape.frags, false);
  return AckRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
}

}  // namespace

std::uint16_t session_ranges(const CallSlot& s, std::uint32_t f, AckRange* out) {
  const std::uint32_t frags = s.shape.frags;
  std::uint16_t n = 0;
  // Ranges from `low` up are given already; the ascending walk stops there.
  std::uint32_t low = frags;
  if (f > s.cum && f < frags && bit_set(s, f)) {
    out[n++] = run_at(s, f);
    low = out[0].start;
    // Just below it: what arrived since the last acknowledgement asked.
    while (n < kMaxRanges / 2 && low > s.cum + 1) {
      // low - 1 is a hole; the next run ends at the highest arrival below.
      const std::uint32_t last = find_bit_down(s, low - 1, s.cum, true);
      if (last <= s.cum) break;
      out[n++] = run_at(s, last);
      low = out[n - 1].start;
    }
  }
  std::uint32_t at = s.cum;
  while (n < kMaxRanges) {
    const std::uint32_t start = find_bit(s, at, low, true);
    if (start >= low) break;
    const std::uint32_t end = find_bit(s, start, frags, false);
    out[n++] = AckRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
    at = end;
  }
  return n;
}

void slot_open(CallSlot* s, const Grant& g, std::uint32_t call) {
  s->call = call;
  s->shape = call_shape(g, call);
  // Only the words the call uses: one more would, for a call of the most
  // fragments, run past the bitmap.
  std::memset(s->bitmap, 0, sizeof(std::uint64_t) * ((s->shape.frags + 63) / 64));
  s->count = 0;
  s->cum = 0;
  s->digested = 0;
}

namespace {

Session fresh_session() {
  Session s{};
  s.sink.fd = -1;
  return s;
}

// Every reset copies from here: the descriptor and buffer fields are
// written with the values a free slot holds already.
const Session kFreshSession = fresh_session();

}  // namespace

void session_reset(Session* s) { *s = kFreshSession; }

void session_release(Session* s) {
  for (CallSlot& c : s->slot) free_block(&c.buf);
  release_sink(&s->sink);
}

}  // namespace corvane::transfer
