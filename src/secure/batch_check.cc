/*
 * Does the cipher work of a whole receive at once and keeps each outcome until the packet's own
 * decrypt asks for it. batch_check fills g_notes and a parallel array of jobs, then runs the jobs
 * on the receive pool. batch_take looks a note up by buffer address and hands out its session or
 * frees it; batch_keep turns a taken note into an opened one, batch_drop ends it. The notes and
 * their counters are shared by all these functions without a lock, so the calls must not overlap.
 */
#include "secure/batch_check.h"

#include <sodium.h>

#include <cstring>

#include "common/bytes.h"
#include "rpc_util/wire.h"
#include "secure/cipher_pool.h"
#include "secure/noise_cipher.h"
#include "secure/open_ahead.h"
#include "secure/seal.h"
#include "secure/session_internal.h"

namespace wire = corvane::rpc::wire;

namespace corvane::secure {
namespace {

// kFree must keep the value 0: g_notes starts out zeroed, and batch_check_end frees notes with a
// memset.
enum class State : std::uint8_t {
  kFree,
  kChecked,  // checked by the batch, not yet taken
  kOpened,   // taken and accepted: the body is deciphered in place
};

struct Note {
  const rpc__pkt_t* pkt;
  secure__session_t* session;
  long len;
  std::uint32_t index;
  std::uint64_t counter;
  unsigned char tag[kTagLen];
  std::uint8_t good;  // the job's verdict
  State state;
};

// Plain process-wide data: nothing to destroy at exit.
Note g_notes[kBatchMax];
std::size_t g_used = 0;  // notes [0, g_used) were written by the last batch
std::size_t g_live = 0;  // of them, not free
std::size_t g_next = 0;  // where the next lookup starts: packets come in order

// Tries the slots from g_next on and wraps round: with g_used 3 and g_next 2 the order is 2, 0, 1.
// A hit moves g_next past it, so the next packet in received order is tried first.
Note* find(const rpc__pkt_t* pkt) {
  if (g_live == 0) return nullptr;
  for (std::size_t k = 0; k < g_used; ++k) {
    const std::size_t i = (g_next + k) % g_used;
    if (g_notes[i].state != State::kFree && g_notes[i].pkt == pkt) {
      g_next = i + 1 == g_used ? 0 : i + 1;
      return &g_notes[i];
    }
  }
  return nullptr;
}

// For live notes only: g_live is unsigned and would wrap below 0. The slot is not used again
// before the next batch.
void free_note(Note* n) {
  n->state = State::kFree;
  n->pkt = nullptr;
  n->session = nullptr;
  --g_live;
}

bool first_session(secure__session_t*, void*) { return true; }

// The session a packet of pkts[i] would be checked for, and its trailer;
// null when it goes the ordinary way.
secure__session_t* candidate(const rpc__pkt_t* pkt, std::size_t got, long* len, const unsigned char** trailer) {
  // Must come first: the header reads, the trailer reads and the subtraction below all need this
  // many bytes. A header and trailer with nothing between them still pass, as an empty body.
  if (got < wire::kHeaderSize + secure__trailer_len) return nullptr;
  if (wire::get8(pkt, wire::kAuthType) != static_cast<std::uint32_t>(g_type.type)) return nullptr;
  *len = static_cast<long>(got - secure__trailer_len);
  if (declared_length(pkt) != static_cast<std::uint64_t>(*len)) return nullptr;
  *trailer = wire::bytes(pkt) + *len;
  const std::uint32_t index = bytes::load32_le(*trailer + kIndexAt);
  const std::uint64_t counter = bytes::load64_le(*trailer + kCounterAt);
  // A shared index is tried session by session; a stale counter is refused.
  if (counter == kNonceSpent || table_count(index) != 1) return nullptr;
  secure__session_t* s = table_find(index, first_session, nullptr);
  return s != nullptr && replay_fresh(s->window, counter) ? s : nullptr;
}

}  // namespace

void batch_check(rpc__pkt_t* const* pkts, const std::size_t* lens, std::size_t n) {
  batch_check_end();
  const auto type = static_cast<std::uint32_t>(g_type.type);
  if (type == 0 || rpc__encr_rgy == nullptr || rpc__encr_rgy[type] != &g_type) return;
  CipherJob jobs[kBatchMax];
  for (std::size_t i = 0; i < n && g_used < kBatchMax; ++i) {
    long len = 0;
    const unsigned char* trailer = nullptr;
    secure__session_t* s = candidate(pkts[i], lens[i], &len, &trailer);
    if (s == nullptr) continue;
    Note& note = g_notes[g_used];
    note = Note{pkts[i], s, len, bytes::load32_le(trailer + kIndexAt), bytes::load64_le(trailer + kCounterAt),
                {}, 0, State::kChecked};
    std::memcpy(note.tag, trailer + kTagAt, kTagLen);
    unsigned char* header = wire::bytes(pkts[i]);
    CipherJob& job = jobs[g_used];
    // The job points into the note for its tag and verdict, so the note must stay in place until
    // the pool is done. The body is both input and output. Its length cannot wrap, since candidate
    // accepts no len below the header size.
    job = CipherJob{CipherWork::kCheck, header, header + wire::kHeaderSize, header + wire::kHeaderSize,
                    static_cast<std::size_t>(len) - wire::kHeaderSize, note.tag, {}, s->recv_key, &note.good};
    chachapoly_nonce(note.counter, job.nonce);
    ++g_used;
    ++g_live;
  }
  cipher_pool_run(receive_pool(), jobs, g_used);
}

void batch_check_end() {
  // Uses the old g_used, so it has to run before the counters are reset.
  std::memset(g_notes, 0, g_used * sizeof g_notes[0]);
  g_used = 0;
  g_live = 0;
  g_next = 0;
}

Noted batch_take(const rpc__pkt_t* pkt, long len, const unsigned char* trailer, secure__session_t** session) {
  Note* n = find(pkt);
  if (n == nullptr) return Noted::kNone;
  const bool matches = n->state == State::kChecked && trailer != nullptr && n->len == len &&
                       n->index == bytes::load32_le(trailer + kIndexAt) &&
                       n->counter == bytes::load64_le(trailer + kCounterAt) &&
                       sodium_memcmp(n->tag, trailer + kTagAt, kTagLen) == 0;
  // A note already opened counts as no match too, so taking the same buffer a second time frees
  // its note.
  if (!matches) {
    free_note(n);
    return Noted::kNone;
  }
  if (n->good == 0) {
    free_note(n);
    return Noted::kBad;
  }
  *session = n->session;
  return Noted::kGood;
}

void batch_keep(const rpc__pkt_t* pkt) {
  if (Note* n = find(pkt); n != nullptr) n->state = State::kOpened;
}

void batch_drop(const rpc__pkt_t* pkt) {
  if (Note* n = find(pkt); n != nullptr) free_note(n);
}

bool batch_opened(const rpc__pkt_t* pkt, const secure__session_t* s) {
  const Note* n = find(pkt);
  return n != nullptr && n->state == State::kOpened && n->session == s;
}

// Notes hold bare session pointers; without this, batch_take could hand out a session that is
// gone.
void batch_forget_session(const secure__session_t* s) {
  if (g_live == 0) return;
  for (std::size_t i = 0; i < g_used; ++i) {
    if (g_notes[i].state != State::kFree && g_notes[i].session == s) free_note(&g_notes[i]);
  }
}

std::size_t batch_noted() { return g_live; }

}  // namespace corvane::secure
