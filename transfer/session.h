// One activity as the listener holds it: the grant, the call being gathered
// (its fragments held by number in one buffer, a bitmap of those that
// arrived), the digest so far, the sink and the result to repeat. Plain
// data: a fault landing releases it with session_release.
#ifndef CORVANE_TRANSFER_SESSION_H
#define CORVANE_TRANSFER_SESSION_H

#include <cstdint>

#include "transfer/codec.h"
#include "transfer/sink.h"

namespace corvane::transfer {

enum class SessionState : std::uint8_t { kFree, kActive, kFinished };

constexpr std::uint32_t kBitmapWords = (kMaxFragsPerCall + 63) / 64;
static_assert(kBitmapWords * 64 >= kMaxFragsPerCall, "a bit for every fragment of a call");

struct Session {
  SessionState state;
  uuid_t act;
  rpc__addr_t peer;
  char peer_name[48];
  Grant grant;
  std::uint32_t calls;  // data calls
  std::uint32_t call;   // the call being gathered
  CallShape shape;
  std::uint32_t count;  // fragments of the call that arrived
  std::uint32_t cum;    // fragments 0..cum-1 of it arrived
  std::uint32_t digested;  // bytes of the call in the digest already
  unsigned char* volatile buf;  // the call's fragments, at fragment * frag_size
  std::uint64_t buf_bytes;      // what buf holds room for (counted against the bounds)
  unsigned char close_body[kCloseBodySize];
  std::uint64_t bitmap[kBitmapWords];
  MD4Context md;
  std::uint64_t bytes;      // body bytes taken in
  std::uint64_t fragments;  // data fragments taken in
  std::uint32_t dups;
  Sink sink;
  ResponseBody resp;
  std::int64_t progress_ns;  // the last new fragment
  std::int64_t finished_ns;
  bool once_deciding;  // with once: this is the transfer that ends the listener
};

inline bool bit_set(const Session& s, std::uint32_t f) { return ((s.bitmap[f >> 6] >> (f & 63)) & 1) != 0; }
inline void set_bit(Session* s, std::uint32_t f) { s->bitmap[f >> 6] |= std::uint64_t{1} << (f & 63); }

// The first fragment at or after `from` (below `limit`) whose bit is `value`;
// limit when there is none.
std::uint32_t find_bit(const Session& s, std::uint32_t from, std::uint32_t limit, bool value);
// The last fragment below `below` (and at or above `floor`) whose bit is
// `value`; floor when there is none (check floor's bit to tell).
std::uint32_t find_bit_down(const Session& s, std::uint32_t below, std::uint32_t floor, bool value);

// The acknowledgement ranges above s.cum: the one holding fragment f first
// (when it arrived above cum), then those just below it, descending, up to
// half of kMaxRanges, then the rest ascending from cum; at most kMaxRanges,
// none twice.
std::uint16_t session_ranges(const Session& s, std::uint32_t f, AckRange* out);

// Gives back the buffer and removes the temporary; safe to repeat.
void session_release(Session* s);

}  // namespace corvane::transfer

#endif
