// One activity as the listener holds it: the grant, the two calls it
// gathers at once (each held by number in its own buffer, with a bitmap of
// the fragments that arrived), the digest so far, the sink and the result to
// repeat. Plain data: a fault landing releases it with session_release.
#ifndef CORVANE_TRANSFER_SESSION_H
#define CORVANE_TRANSFER_SESSION_H

#include <cstdint>

#include "transfer/body_digest.h"
#include "transfer/codec.h"
#include "transfer/frag_bitmap.h"
#include "transfer/sink.h"
#include "transfer/tree_unpack.h"

namespace corvane::transfer {

enum class SessionState : std::uint8_t { kFree, kActive, kFinished };

constexpr std::uint32_t kBitmapWords = (kMaxFragsPerCall + 63) / 64;
static_assert(kBitmapWords * 64 >= kMaxFragsPerCall, "a bit for every fragment of a call");

// One call being gathered: its fragments at fragment * frag_len in buf (a
// data call), the bitmap of those that arrived.
struct CallSlot {
  std::uint32_t call;  // 0: the slot holds no call
  CallShape shape;
  std::uint32_t count;     // fragments of the call that arrived
  std::uint32_t cum;       // fragments 0..cum-1 of it arrived
  std::uint32_t digested;  // bytes of the call in the digest already
  unsigned char* volatile buf;  // null when the body needs no buffer for it
  std::uint64_t bitmap[kBitmapWords];
};

constexpr std::uint32_t kCallSlots = kOpenCalls;
static_assert(kCallSlots == 2, "the current call and the next");

struct Session {
  SessionState state;
  uuid_t act;
  rpc__addr_t peer;
  char peer_name[48];
  Grant grant;
  std::uint32_t calls;  // data calls
  std::uint32_t call;   // the first incomplete call: slot[cur] holds it
  std::uint32_t cur;    // its slot; slot[1 - cur] holds call + 1 when that exists
  CallSlot slot[kCallSlots];
  std::uint64_t buf_bytes;  // what the slots' buffers hold room for (counted against the bounds)
  unsigned char close_body[kCloseBodySize];  // the closing call's fragment, once it arrived
  std::uint8_t close_drep;                    // and the drep byte 4 it came with
  BodyDigest md;
  std::uint64_t bytes;      // body bytes taken in
  std::uint64_t fragments;  // data fragments taken in
  std::uint32_t dups;
  Sink sink;
  ResponseBody resp;
  std::int64_t progress_ns;  // the last new fragment
  std::int64_t finished_ns;
  bool once_deciding;  // with once: this is the transfer that ends the listener
  // Bytes of the datagrams the activity's peer sent it, and of the replies
  // to them: no reply takes bytes_out above bytes_in.
  std::uint64_t bytes_in;
  std::uint64_t bytes_out;
  // Sent in every reply's server_boot; a request that echoes it proves its
  // source receives the replies (validated), and lifts the bound above.
  std::uint32_t cookie;
  bool validated;
  // The rate of progress: data fragments taken in by mark_ns.
  std::int64_t mark_ns;
  std::uint64_t mark_fragments;
  std::uint64_t hash;  // of act, under the table's key
  // A tree send (kAnnounceTree): the body is unpacked into --dir at the
  // commit, and what it stored is counted here.
  bool tree;
  TreeTally tally;
  char tree_top[kMaxNameLen + 1];  // the name announced
  // Lingering activities in the order they finished (slot numbers, kNoSlot
  // at the ends).
  std::uint32_t linger_prev;
  std::uint32_t linger_next;
};

constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

inline bool bit_set(const CallSlot& s, std::uint32_t f) { return bitmap_test(s.bitmap, f); }
inline void set_bit(CallSlot* s, std::uint32_t f) { bitmap_set(s->bitmap, f); }

// The first fragment at or after `from` (below `limit`) whose bit is `value`;
// limit when there is none.
std::uint32_t find_bit(const CallSlot& s, std::uint32_t from, std::uint32_t limit, bool value);
// The last fragment below `below` (and at or above `floor`) whose bit is
// `value`; floor when there is none (check floor's bit to tell).
std::uint32_t find_bit_down(const CallSlot& s, std::uint32_t below, std::uint32_t floor, bool value);

// The acknowledgement ranges above s.cum for one caused by fragment f, in
// the order ack_ranges.h defines.
std::uint16_t session_ranges(const CallSlot& s, std::uint32_t f, AckRange* out);

// Makes the slot hold call `call` of the grant, nothing of it arrived; its
// buffer stays. Clears only the bitmap words the call uses.
void slot_open(CallSlot* s, const Grant& g, std::uint32_t call);

// Gives back both buffers and removes the temporary; safe to repeat.
void session_release(Session* s);

// Makes a free slot a fresh one: every field zero but the descriptor, which
// stays -1. A free slot owns nothing (its buffers null, its descriptor -1),
// and no instant of the reset shows anything else: a landing that releases
// the slot half-way closes nothing it does not own.
void session_reset(Session* s);

}  // namespace corvane::transfer

#endif
