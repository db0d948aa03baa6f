#include "transfer/session.h"

#include <cstring>

#include "transfer/ack_ranges.h"
#include "transfer/frag_bitmap.h"
#include "transfer/util.h"

namespace corvane::transfer {

std::uint32_t find_bit(const CallSlot& s, std::uint32_t from, std::uint32_t limit, bool value) {
  return bitmap_find(s.bitmap, from, limit, value);
}

std::uint32_t find_bit_down(const CallSlot& s, std::uint32_t below, std::uint32_t floor, bool value) {
  return bitmap_find_down(s.bitmap, below, floor, value);
}

std::uint16_t session_ranges(const CallSlot& s, std::uint32_t f, AckRange* out) {
  return ack_ranges_list(Arrivals{s.bitmap, s.cum, s.shape.frags}, f, out);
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
