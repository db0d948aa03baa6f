// The listener's protocol core: the sessions table, every datagram checked
// in full before anything enters it. Everything here is plain data in heap
// records that a fault may abandon at any point; a landing releases what
// their slots hold (core_release).
#include "transfer/listener.h"

#include <netinet/in.h>
#include <sodium.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/bytes.h"
#include "rpc_util/wire.h"
#include "secure/key_file.h"
#include "secure/open_ahead.h"
#include "transfer/codec.h"
#include "transfer/file_meta.h"
#include "transfer/handshake_limit.h"
#include "transfer/resume_store.h"
#include "transfer/session.h"
#include "transfer/store_worker.h"
#include "transfer/util.h"

namespace corvane::transfer {

namespace wire = corvane::rpc::wire;

// The digest follows the call's arrived prefix in pieces of at least this,
// so that completing a call leaves little to digest: no long pause in the
// acknowledgements of the next call's fragments.
constexpr std::uint32_t kDigestPiece = 256 << 10;
// The most digested at once, about half a millisecond of work: a call
// completed with much of it undigested is digested a slice at a time
// between receives, and no acknowledgement waits longer.
constexpr std::uint32_t kDigestSlice = 2 * kDigestPiece;

// Activities already served (or dropped) that the listener still knows, so
// that a replay of a whole transfer after its linger is refused at once.
constexpr std::uint32_t kRememberedActs = 1024;

// What the store path keeps beside a session while the worker writes and
// commits its body: write jobs outstanding per call slot (the slot takes no
// further call before they are done) and, while the commit runs, where its
// response goes.
struct StoreBook {
  std::uint32_t pending[kCallSlots];
  bool reopen[kCallSlots];  // the slot waits for its writes to take its next call
  bool committing;
  bool commit_wanted;  // the commit waits for the writes to be done
  bool digesting;  // the current call is complete, its digest under way
  int route;
  rpc__encr_ctx_t* ctx;
  rpc__pkt_hdr_t hdr;  // the closing request's header
};

// Every body stored while the listener runs, as bits of a filter over the
// activity, the length and the digest under a secret key: a replay of a
// stored body is never stored again, however many activities came between.
// The filter forgets nothing; as it fills, a new body matches one stored
// with a chance of (1 - e^(-probes * stored / bits))^probes: 1.8 % after
// four million bodies.
constexpr std::uint32_t kStoredBits = 1u << 25;
constexpr std::uint32_t kStoredProbes = 8;

// While a newcomer was refused for want of a place in the last
// kRateWindowNs, an activity that took in fewer than kMinRateBytes of new
// fragments over its last window gives way.
constexpr std::int64_t kRateWindowNs = 2'000'000'000;
constexpr std::uint64_t kMinRateBytes = 64 << 10;

// What a secure activity keeps beside its session: its packet protection,
// and the grant it was sent with the digest of the initiation it answered
// (a repeated initiation gets the same grant again).
struct SecureBook {
  secure__session_t* session;
  unsigned char init_digest[crypto_generichash_BYTES];
  std::uint16_t grant_len;
  unsigned char grant[secure::kSecondMessageOverhead + kGrantMaxSize];
};

// What a body stored by rename (never one written through, never a tree)
// keeps for resuming (resume_store.h): the key of its candidate, the prefix
// offered, what is known written, and the digest's state at the last few
// call boundaries, so that an abandoned body leaves its written prefix with
// that prefix's digest at once, reading nothing back.
enum class ResumeMode : std::uint8_t {
  kOff,       // leaves no candidate
  kEligible,  // leaves one when abandoned
  kOffered,   // a candidate's prefix was offered: the first data fragment decides
  kResumed,   // the sender took it
};
// Writes may lag the digest by two calls (a slot takes no call before the
// writes of its last one are done): the boundary written last is among the
// last three digested.
constexpr std::uint32_t kPrefixSnaps = 3;
constexpr std::uint64_t kNoSnap = ~std::uint64_t{0};
struct PrefixSnap {
  volatile std::uint64_t end;  // the boundary; kNoSnap while md is being written
  BodyDigest md;               // the digest's state there
};
// Candidates kept at once off the receive path; beyond them, here.
constexpr std::uint32_t kKeepSlots = kResumeLimits.max_count;
struct ResumeBook {
  ResumeMode mode;
  bool prefix_digesting;  // the worker feeds the resumed prefix to the digest
  ResumeKey key;
  ResumeOffer offer;   // length 0: none
  volatile std::uint64_t written;  // body bytes [0, written) are written to the file
  std::uint64_t queued_end[kCallSlots];  // the end of the last write queued from each slot
  std::uint32_t next_snap;
  PrefixSnap snap[kPrefixSnaps];
};

struct SourceCount {
  std::uint64_t addr;  // family and address; 0 empty
  std::uint32_t home;
  std::uint32_t count;
};

struct ListenCore {
  ListenConfig cfg;
  std::uint32_t max_frag;
  std::uint32_t rcv_window;
  ReplyFn reply_fn;
  void* reply_user;
  rpc__pkt_t* volatile reply;
  std::uint32_t capacity;  // sessions in the table: under way and lingering
  std::uint32_t active;
  std::uint64_t buffered;
  bool once_decided;
  bool once_over;
  bool once_ok;
  ListenSummary sum;
  // The request being answered.
  const rpc__pkt_t* req;
  const rpc__addr_t* from;
  rpc__encr_ctx_t* ctx;
  int route;
  std::int64_t now;
  std::uint32_t trailer;  // of the request and of every reply to it
  std::uint32_t req_left;  // bytes that may still go to a source without an activity
  Session* answering;      // the activity the request speaks for, or null
  bool refused;            // a newcomer was refused for want of a place, at refused_ns
  std::int64_t refused_ns;
  std::uint64_t refused_source;
  // Activities by act: slot numbers + 1 (0 empty), linear probing, index_mask
  // + 1 entries, at least twice the slots.
  std::uint32_t* index;
  std::uint32_t index_mask;
  // Free slots, taken from the top.
  std::uint32_t* free_slots;
  std::uint32_t free_count;
  // Lingering activities, the oldest first.
  std::uint32_t linger_head;
  std::uint32_t linger_tail;
  // Activities under way by source address (without the port), probed like
  // the index and as large.
  SourceCount* sources;
  std::uint64_t* stored;  // kStoredBits
  unsigned char act_key[crypto_shorthash_KEYBYTES];
  unsigned char body_key[crypto_shorthash_siphashx24_KEYBYTES];
  std::uint32_t remembered_next;
  uuid_t remembered[kRememberedActs];
  // The store workers, each null until its first job: one writes, one
  // commits, so that no write waits behind another body's flush.
  StoreWorker* volatile store[2];
  StoreBook* books;  // one per session, after them
  std::uint32_t digesting;  // sessions whose books say so
  Session* sessions;  // capacity entries, after this record
  SecureBook* secure;  // one per session, after the books
  ResumeBook* resume;  // one per session, after the secure books
  bool resume_on;      // bodies stored by rename may leave candidates
  // Candidates being kept by the commit worker (flushing a prefix takes as
  // long as its writes did: never on the receive path).
  ResumeKeepJob keeps[kKeepSlots];
  bool keep_busy[kKeepSlots];
  const unsigned char* announcing_key;  // the sender's public key while its announcement is read, else null
  // The handshake being read or answered; erased after each.
  secure::Handshake hs;
  HandshakeLimit limit;
  mode_t umask;  // the process's, read at the start: what trees' entries are stored within
};

namespace {

ResumeBook& resume_of(ListenCore* l, const Session* s) { return l->resume[s - l->sessions]; }
const ResumeBook& resume_of(const ListenCore* l, const Session* s) { return l->resume[s - l->sessions]; }
std::size_t offer_tail(const ListenCore* l, const Session& s, unsigned char* out);

// ---- replies

rpc__pkt_t* start_reply(ListenCore* l, std::uint8_t ptype, std::uint16_t len) {
  rpc__pkt_t* r = l->reply;
  std::memcpy(r, l->req, rpc__pkt_hdr_size);
  wire::set8(r, wire::kPtype, ptype);
  wire::set8(r, wire::kFlags, 0);
  wire::set8(r, wire::kFlags2, 0);
  wire::set8(r, wire::kAuthType, 0);
  wire::set16(r, wire::kLen, len);
  if (l->answering != nullptr) wire::set32(r, wire::kServerBoot, l->answering->cookie);
  return r;
}

// Whether a reply of `size` bytes may go to the request's source, which has
// proved nothing of its address: the activity's peer gets no more bytes than
// it sent (over the whole activity), and a source without an activity no
// more than this one request's.
bool within_budget(ListenCore* l, std::uint32_t size) {
  if (Session* s = l->answering; s != nullptr) {
    if (s->validated) return true;
    if (s->bytes_out + size > s->bytes_in) return false;
    s->bytes_out += size;
    return true;
  }
  if (size > l->req_left) return false;
  l->req_left -= size;
  return true;
}

void send_reply(ListenCore* l, rpc__pkt_t* r) {
  if (!within_budget(l, rpc__pkt_hdr_size + wire::body_len(r) + l->trailer)) {
    ++l->sum.withheld;
    return;
  }
  rpc__addr_t to = *l->from;
  l->reply_fn(l->reply_user, r, &to, l->route, l->ctx);
}

void send_reject(ListenCore* l, status_t why) {
  ++l->sum.refused;
  if (l->cfg.refusal != nullptr) l->cfg.refusal(*l->from, why, l->cfg.user);
  rpc__pkt_t* r = start_reply(l, rpc__reject_ptype, 4);
  rpc__set_pkt_body_st(r, why);
  send_reply(l, r);
}

// What a datagram takes of a receive buffer, estimated: about twice its
// bytes and the system's bookkeeping. The receive window is counted in
// datagrams of the default fragment.
constexpr std::uint64_t datagram_cost(std::uint32_t frag_size) { return 2 * (frag_size + 80ull) + 1024; }

std::uint32_t window_for(const ListenCore* l, const Session& s) {
  const std::uint64_t share = std::uint64_t{l->rcv_window} / (l->active == 0 ? 1 : l->active);
  const std::uint64_t frags = share * datagram_cost(kDefaultFragSize) / datagram_cost(s.grant.frag_size);
  return frags < 4 ? 4 : static_cast<std::uint32_t>(frags);
}

// The slot that holds call `call`: the current one's or the next one's;
// kCallSlots for any other call.
std::uint32_t slot_of(const Session& s, std::uint32_t call) {
  if (call == s.call) return s.cur;
  if (call == s.call + 1 && s.call <= s.calls) return 1 - s.cur;
  return kCallSlots;
}

// An acknowledgement of `call`, for the request being answered. Its ranges
// begin with the run holding the request's fragment, unless `oldest`: then
// they are the lowest ones, ascending from the cumulative point.
AckBody ack_of(ListenCore* l, const Session& s, std::uint32_t call, bool asked, bool oldest) {
  AckBody a{};
  a.window = window_for(l, s);
  a.frag_size = static_cast<std::uint16_t>(s.grant.frag_size);
  a.frags_per_call = static_cast<std::uint16_t>(s.grant.frags_per_call);
  a.echo = wire::get16(l->req, wire::kAhint);
  a.calls_open = kOpenCalls;
  a.flags = asked ? kAckAsked : 0;
  const std::uint32_t held = s.state == SessionState::kActive ? slot_of(s, call) : kCallSlots;
  if (held < kCallSlots) {
    const CallSlot* c = &s.slot[held];
    a.cum = static_cast<std::uint16_t>(c->cum);
    a.ranges = session_ranges(*c, oldest ? c->cum : wire::get16(l->req, wire::kFragnum), a.range);
    if (c->cum == c->shape.frags) a.flags |= kAckComplete;
  } else {
    // An earlier call, complete.
    a.cum = static_cast<std::uint16_t>(call == kAnnounceCall ? 1 : call_shape(s.grant, call).frags);
    a.flags |= kAckComplete;
  }
  return a;
}

void send_ack(ListenCore* l, const Session& s, std::uint32_t call, bool asked, bool oldest = false) {
  const AckBody a = ack_of(l, s, call, asked, oldest);
  rpc__pkt_t* r = start_reply(l, rpc__fack_ptype, 0);
  wire::set32(r, wire::kSeq, call);
  std::size_t n = encode_ack(a, wire::body(r));
  if (call == kAnnounceCall) n += offer_tail(l, s, wire::body(r) + n);
  wire::set16(r, wire::kLen, static_cast<std::uint16_t>(n));
  send_reply(l, r);
}

void send_response(ListenCore* l, const Session& s) {
  rpc__pkt_t* r = start_reply(l, rpc__response_ptype, 0);
  wire::set32(r, wire::kSeq, s.calls + 1);
  wire::set16(r, wire::kLen, static_cast<std::uint16_t>(encode_response(s.resp, wire::body(r))));
  rpc__set_pkt_body_st(r, s.resp.status);
  send_reply(l, r);
}

// ---- the table: activities by act in constant time, free slots, lingering
// ones in the order they finished

std::uint32_t slot_number(const ListenCore* l, const Session* s) {
  return static_cast<std::uint32_t>(s - l->sessions);
}

std::uint64_t act_hash(const ListenCore* l, const uuid_t& act) {
  unsigned char in[sizeof(uuid_t)];
  std::memcpy(in, &act, sizeof in);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, l->act_key);
  static_assert(sizeof out == 8, "a 64-bit hash");
  return corvane::bytes::load64_be(out);
}

// The index never holds more entries than slots, half its size at most: a
// probe always meets an empty entry, and never walks more than the index.
Session* find_session(ListenCore* l, const uuid_t& act) {
  std::uint32_t i = static_cast<std::uint32_t>(act_hash(l, act)) & l->index_mask;
  for (std::uint32_t n = 0; n <= l->index_mask && l->index[i] != 0; ++n, i = (i + 1) & l->index_mask) {
    Session* s = &l->sessions[l->index[i] - 1];
    if (uuid__equal(&s->act, &act) != 0) return s;
  }
  return nullptr;
}

void index_insert(ListenCore* l, Session* s) {
  s->hash = act_hash(l, s->act);
  std::uint32_t i = static_cast<std::uint32_t>(s->hash) & l->index_mask;
  while (l->index[i] != 0) i = (i + 1) & l->index_mask;
  l->index[i] = slot_number(l, s) + 1;
}

// Takes s out of the index, moving back the entries after it that its place
// let probe past their home.
void index_remove(ListenCore* l, const Session* s) {
  const std::uint32_t mask = l->index_mask;
  std::uint32_t hole = static_cast<std::uint32_t>(s->hash) & mask;
  while (l->index[hole] != slot_number(l, s) + 1) {
    if (l->index[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  for (std::uint32_t j = (hole + 1) & mask; l->index[j] != 0; j = (j + 1) & mask) {
    const std::uint32_t home = static_cast<std::uint32_t>(l->sessions[l->index[j] - 1].hash) & mask;
    // The entry at j stays when its home lies in (hole, j], cyclically.
    if (((j - home) & mask) < ((j - hole) & mask)) continue;
    l->index[hole] = l->index[j];
    hole = j;
  }
  l->index[hole] = 0;
}

// ---- activities under way by source address

std::uint64_t source_of(const rpc__addr_t& a) {
  sockaddr_in in;
  std::memcpy(&in, &a.sa, sizeof in);
  return (std::uint64_t{in.sin_family} << 32) | in.sin_addr.s_addr;
}

std::uint32_t source_home(const ListenCore* l, std::uint64_t addr) {
  unsigned char in[8];
  corvane::bytes::store64(in, addr);
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, l->act_key);
  return (std::uint32_t{out[0]} | std::uint32_t{out[1]} << 8 | std::uint32_t{out[2]} << 16 |
          std::uint32_t{out[3]} << 24) &
         l->index_mask;
}

// The entry of addr, or the empty one where it would go.
SourceCount* source_entry(ListenCore* l, std::uint64_t addr) {
  std::uint32_t i = source_home(l, addr);
  for (std::uint32_t n = 0; n < l->index_mask && l->sources[i].addr != 0 && l->sources[i].addr != addr; ++n) {
    i = (i + 1) & l->index_mask;
  }
  return &l->sources[i];
}

std::uint32_t source_count(ListenCore* l, const rpc__addr_t& a) {
  const SourceCount* e = source_entry(l, source_of(a));
  return e->addr == 0 ? 0 : e->count;
}

void source_add(ListenCore* l, const rpc__addr_t& a) {
  const std::uint64_t addr = source_of(a);
  SourceCount* e = source_entry(l, addr);
  if (e->addr == 0) *e = SourceCount{addr, source_home(l, addr), 0};
  ++e->count;
}

void source_drop(ListenCore* l, const rpc__addr_t& a) {
  SourceCount* e = source_entry(l, source_of(a));
  if (e->addr == 0 || --e->count != 0) return;
  const std::uint32_t mask = l->index_mask;
  std::uint32_t hole = static_cast<std::uint32_t>(e - l->sources);
  for (std::uint32_t j = (hole + 1) & mask; l->sources[j].addr != 0; j = (j + 1) & mask) {
    if (((j - l->sources[j].home) & mask) < ((j - hole) & mask)) continue;
    l->sources[hole] = l->sources[j];
    hole = j;
  }
  l->sources[hole] = SourceCount{};
}

void linger_append(ListenCore* l, Session* s) {
  const std::uint32_t n = slot_number(l, s);
  s->linger_prev = l->linger_tail;
  s->linger_next = kNoSlot;
  if (l->linger_tail == kNoSlot) {
    l->linger_head = n;
  } else {
    l->sessions[l->linger_tail].linger_next = n;
  }
  l->linger_tail = n;
}

void linger_unlink(ListenCore* l, Session* s) {
  if (s->linger_prev == kNoSlot) {
    l->linger_head = s->linger_next;
  } else {
    l->sessions[s->linger_prev].linger_next = s->linger_next;
  }
  if (s->linger_next == kNoSlot) {
    l->linger_tail = s->linger_prev;
  } else {
    l->sessions[s->linger_next].linger_prev = s->linger_prev;
  }
  s->linger_prev = kNoSlot;
  s->linger_next = kNoSlot;
}

// ---- bodies stored

// The probes of s's body (its activity, length and digest) in the filter.
void body_probes(const ListenCore* l, const Session& s, const CloseBody& c, std::uint32_t* out) {
  unsigned char in[sizeof(uuid_t) + 8 + sizeof c.digest];
  std::memcpy(in, &s.act, sizeof(uuid_t));
  corvane::bytes::store64_le(in + sizeof(uuid_t), c.length);
  std::memcpy(in + sizeof(uuid_t) + 8, c.digest, sizeof c.digest);
  unsigned char h[crypto_shorthash_siphashx24_BYTES];
  crypto_shorthash_siphashx24(h, in, sizeof in, l->body_key);
  const std::uint64_t a = corvane::bytes::load64_be(h);
  const std::uint64_t b = corvane::bytes::load64_be(h + 8) | 1;
  for (std::uint32_t i = 0; i < kStoredProbes; ++i) out[i] = static_cast<std::uint32_t>((a + i * b) % kStoredBits);
}

bool stored_before(const ListenCore* l, const Session& s, const CloseBody& c) {
  std::uint32_t p[kStoredProbes];
  body_probes(l, s, c, p);
  for (const std::uint32_t bit : p) {
    if (((l->stored[bit >> 6] >> (bit & 63)) & 1) == 0) return false;
  }
  return true;
}

void note_stored(ListenCore* l, const Session& s) {
  CloseBody c;
  if (!decode_close(s.close_body, kCloseBodySize, s.close_drep, &c)) return;
  std::uint32_t p[kStoredProbes];
  body_probes(l, s, c, p);
  for (const std::uint32_t bit : p) l->stored[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

// ---- sessions

void report(ListenCore* l, const Session& s, ListenEventKind kind, int cause) {
  if (l->cfg.report == nullptr) return;
  ListenEvent e{};
  e.kind = kind;
  e.act = s.act;
  std::memcpy(e.peer, s.peer_name, sizeof e.peer);
  e.name = kind == ListenEventKind::kReceived || s.sink.placed ? s.sink.final_name : "";
  e.bytes = s.bytes;
  e.fragments = s.fragments;
  e.dups = s.dups;
  e.cause = cause;
  if (kind == ListenEventKind::kReceived) {
    std::memcpy(e.digest, s.md.digest, sizeof e.digest);
    e.mode_known = s.sink.placed;
    e.mode = static_cast<std::uint16_t>(s.sink.mode & 07777);
  }
  e.tree = s.tree && (kind == ListenEventKind::kReceived || kind == ListenEventKind::kStoreFailed) ? &s.tally : nullptr;
  e.top = s.tree_top;
  const ResumeBook& r = resume_of(l, &s);
  e.resumed_at = r.mode == ResumeMode::kResumed ? r.offer.length : 0;
  l->cfg.report(e, l->cfg.user);
}

StoreBook& book_of(ListenCore* l, const Session* s) { return l->books[s - l->sessions]; }
SecureBook& secure_of(ListenCore* l, const Session* s) { return l->secure[s - l->sessions]; }

// The slot's packet protection ends: its keys are erased.
void drop_secure(ListenCore* l, std::uint32_t slot) {
  SecureBook& b = l->secure[slot];
  secure__close(b.session);
  sodium_memzero(&b, sizeof b);
}

// Nothing of the session's stays with the worker: its buffers and sink are
// the listener's again.
void settle_store(ListenCore* l, Session* s) {
  for (StoreWorker* w : l->store) {
    if (w != nullptr) store_settle(w, s);
  }
  if (book_of(l, s).digesting) --l->digesting;
  std::memset(static_cast<void*>(&book_of(l, s)), 0, sizeof(StoreBook));
}

void give_back(ListenCore* l, Session* s) {
  settle_store(l, s);
  if (s->buf_bytes != 0) {
    l->buffered -= s->buf_bytes;
    s->buf_bytes = 0;
  }
  session_release(s);
}

// ---- resuming

std::uint64_t call_bytes(const Grant& g) { return std::uint64_t{g.frag_size} * g.frags_per_call; }

// The digest's state at the boundary of the call just digested whole.
void snap_prefix(ListenCore* l, const Session* s) {
  ResumeBook& r = resume_of(l, s);
  if (r.mode == ResumeMode::kOff) return;
  PrefixSnap& p = r.snap[r.next_snap++ % kPrefixSnaps];
  p.end = kNoSnap;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(static_cast<void*>(&p.md), &s->md, sizeof p.md);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  p.end = s->bytes;
}

// The digest of the body's first `end` bytes, when the session knows it.
bool prefix_digest(const ResumeBook& r, std::uint64_t end, unsigned char* out) {
  if (r.mode != ResumeMode::kEligible && r.offer.length == end) {
    std::memcpy(out, r.offer.digest, kBodyDigestSize);
    return true;
  }
  for (const PrefixSnap& p : r.snap) {
    if (p.end != end) continue;
    BodyDigest d;
    std::memcpy(static_cast<void*>(&d), &p.md, sizeof d);
    body_digest_final(&d);
    std::memcpy(out, d.digest, kBodyDigestSize);
    return true;
  }
  return false;
}

StoreWorker* worker_for(ListenCore* l, StoreKind kind);

// Hands a candidate to the commit worker: the temporary is the keep's
// from then on. False when no keep slot or worker is free.
bool queue_keep(ListenCore* l, Session* s, const ResumeKeepJob& k) {
  for (std::uint32_t i = 0; i < kKeepSlots; ++i) {
    if (l->keep_busy[i]) continue;
    StoreWorker* w = worker_for(l, StoreKind::kCommit);
    if (w == nullptr) return false;
    // The keep owns the descriptor and the name before the job is queued:
    // a landing in between finds them there (settle_keeps).
    l->keeps[i] = k;
    l->keep_busy[i] = true;
    s->sink.fd = -1;
    s->sink.temp[0] = '\0';
    if (store_push(w, StoreJob{&l->keeps[i], 0, StoreKind::kKeep, nullptr, nullptr, 0, 0, nullptr, &l->keeps[i]}) == 0) {
      return true;
    }
    s->sink.fd = k.fd;
    std::memcpy(s->sink.temp, k.temp, sizeof s->sink.temp);
    l->keep_busy[i] = false;
    return false;
  }
  return false;
}

// A keep the worker finished (or, with here, one it never ran, kept now):
// what was not kept is removed.
void finish_keep(ListenCore* l, std::uint32_t i, bool here) {
  ResumeKeepJob& k = l->keeps[i];
  if (here && k.fd >= 0) run_keep(&k);
  release_fd(&k.fd);
  if (k.temp[0] != '\0') unlinkat(k.dir_fd, k.temp, 0);
  k.temp[0] = '\0';
  l->keep_busy[i] = false;
}

// Once the workers stopped: every keep still held is finished here.
void settle_keeps(ListenCore* l) {
  for (std::uint32_t i = 0; i < kKeepSlots; ++i) {
    if (l->keep_busy[i]) finish_keep(l, i, true);
  }
}

// An abandoned body's temporary becomes its candidate: its whole calls
// written, flushed, with their digest (resume_store.h), on the commit
// worker unless `here` (or no keep slot is free). Nothing of the worker's
// may run on the sink any more. Plain system calls only here: a fault
// landing keeps candidates too. What is not kept is removed as before.
void keep_prefix(ListenCore* l, Session* s, bool here) {
  ResumeBook& r = resume_of(l, s);
  if (r.mode == ResumeMode::kOff) return;
  const std::uint64_t per_call = call_bytes(s->grant);
  const std::uint64_t end = per_call == 0 ? 0 : r.written / per_call * per_call;
  ResumePrefix p{end, {}};
  const bool known = s->sink.fd >= 0 && !s->sink.through && s->sink.temp[0] != '\0' && end != 0 &&
                     end < s->grant.length && prefix_digest(r, end, p.digest);
  r.mode = ResumeMode::kOff;
  if (!known) return;
  ResumeKeepJob k{s->sink.dir_fd, s->sink.fd, {}, r.key, p, 0};
  std::memcpy(k.temp, s->sink.temp, sizeof k.temp);
  if (!here && queue_keep(l, s, k)) return;
  if (resume_keep(s->sink.dir_fd, s->sink.fd, s->sink.temp, r.key, p, kResumeLimits, std::time(nullptr)) == 0) {
    s->sink.temp[0] = '\0';
  }
}

// A new activity of a body stored by rename: its key, and the candidate
// of that key when there is one (renamed to the body's temporary). Offered
// only when the prefix is a whole number of this grant's calls, at least
// kOpenCalls of them, and leaves a call to send; any other is dropped.
void take_candidate(ListenCore* l, Session* s, const AnnounceBody& a) {
  ResumeBook& r = resume_of(l, s);
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  for (PrefixSnap& p : r.snap) p.end = kNoSnap;
  if (!l->resume_on || (a.flags & kAnnounceTree) != 0 || s->sink.fd < 0 || s->sink.through ||
      s->sink.temp[0] == '\0') {
    return;
  }
  // Generated data is named after its activity: no later send finds it.
  char generated[kMaxNameLen + 1];
  generated_name(s->act, generated, sizeof generated);
  if (a.name_len == 0 || std::strcmp(a.name, generated) == 0) return;
  r.key = resume_key(a.name, a.name_len, a.length, l->announcing_key);
  // A sender that takes no prefix sends the body whole: its candidate is
  // stale, and it leaves none.
  if ((a.flags & kAnnounceNoResume) != 0) {
    resume_drop(s->sink.dir_fd, r.key);
    return;
  }
  r.mode = ResumeMode::kEligible;
  ResumePrefix p{};
  int fd = -1;
  if (resume_take(s->sink.dir_fd, r.key, kResumeLimits, std::time(nullptr), s->sink.temp, &p, &fd) != 0) return;
  // The empty temporary open_sink made is replaced by the candidate.
  release_fd(&s->sink.fd);
  s->sink.fd = fd;
  const std::uint64_t per_call = call_bytes(s->grant);
  const std::uint64_t calls = p.length / per_call;
  if (p.length % per_call != 0 || calls < kOpenCalls || calls >= s->calls) {
    if (ftruncate(fd, 0) != 0) r.mode = ResumeMode::kOff;
    return;
  }
  r.mode = ResumeMode::kOffered;
  r.offer.length = p.length;
  std::memcpy(r.offer.digest, p.digest, sizeof r.offer.digest);
  r.written = p.length;
}

// The offer's bytes after the ranges of an acknowledgement of call 0.
std::size_t offer_tail(const ListenCore* l, const Session& s, unsigned char* out) {
  const ResumeBook& r = resume_of(l, &s);
  return r.mode == ResumeMode::kOffered ? encode_offer(r.offer, out) : 0;
}

void store_failed(ListenCore* l, Session* s, int err);

// The first data (or closing) fragment of an offered body decides: of a
// call within the prefix, the body starts over and the prefix goes; of a
// later one, it resumed after the prefix, whose bytes the worker feeds to
// the digest before any new ones. False when the transfer failed for it.
bool decide_resume(ListenCore* l, Session* s, std::uint32_t seq) {
  ResumeBook& r = resume_of(l, s);
  const auto prefix_calls = static_cast<std::uint32_t>(r.offer.length / call_bytes(s->grant));
  if (seq <= prefix_calls) {
    r.mode = ResumeMode::kEligible;
    r.offer = ResumeOffer{};
    r.written = 0;
    if (ftruncate(s->sink.fd, 0) != 0) {
      store_failed(l, s, errno);
      return false;
    }
    return true;
  }
  r.mode = ResumeMode::kResumed;
  s->call = prefix_calls + 1;
  s->cur = 0;
  slot_open(&s->slot[0], s->grant, s->call);
  slot_open(&s->slot[1], s->grant, s->call + 1);
  s->bytes = r.offer.length;
  StoreWorker* w = worker_for(l, StoreKind::kDigest);
  const int e = w == nullptr ? ENOMEM
                             : store_push(w, StoreJob{s, 0, StoreKind::kDigest, &s->sink, nullptr, r.offer.length, 0,
                                                      &s->md});
  if (e != 0) {
    store_failed(l, s, e);
    return false;
  }
  r.prefix_digesting = true;
  transfer_add(slot_number(l, s), r.offer.length);
  report(l, *s, ListenEventKind::kResumed, 0);
  return true;
}

void remember(ListenCore* l, const uuid_t& act) {
  l->remembered[l->remembered_next % kRememberedActs] = act;
  ++l->remembered_next;
}

bool remembered(const ListenCore* l, const uuid_t& act) {
  const std::uint32_t n = l->remembered_next < kRememberedActs ? l->remembered_next : kRememberedActs;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (uuid__equal(&l->remembered[i], &act) != 0) return true;
  }
  return false;
}

void forget(ListenCore* l, Session* s) {
  remember(l, s->act);
  give_back(l, s);
  if (s->state == SessionState::kActive) {
    --l->active;
    source_drop(l, s->peer);
  }
  if (s->state == SessionState::kFinished) linger_unlink(l, s);
  if (s->once_deciding) l->once_over = true;
  if (l->answering == s) l->answering = nullptr;
  index_remove(l, s);
  drop_secure(l, slot_number(l, s));
  s->state = SessionState::kFree;
  l->free_slots[l->free_count++] = slot_number(l, s);
  progress().active.store(l->active);
  transfer_close(slot_number(l, s));
}

void abandon(ListenCore* l, Session* s, ListenEventKind why) {
  ++l->sum.abandoned;
  report(l, *s, why, 0);
  settle_store(l, s);
  // The listener's end keeps here: its workers are gone.
  if (why != ListenEventKind::kReplayed) keep_prefix(l, s, why == ListenEventKind::kAbandonedEnd);
  // What was written through stays written: no later body may follow it.
  if (l->cfg.once && !l->once_decided && s->sink.through && s->bytes != 0) {
    l->once_decided = true;
    l->once_ok = false;
    s->once_deciding = true;
  }
  forget(l, s);
}

// The transfer is over with the result in s->resp: answer, report, linger.
void finish(ListenCore* l, Session* s, ListenEventKind kind, int cause) {
  give_back(l, s);
  s->state = SessionState::kFinished;
  linger_append(l, s);
  --l->active;
  source_drop(l, s->peer);
  progress().active.store(l->active);
  transfer_close(slot_number(l, s));
  s->finished_ns = l->now;
  s->resp.dups = s->dups;
  s->resp.length = s->bytes;
  std::memcpy(s->resp.digest, s->md.digest, sizeof s->resp.digest);
  if (kind == ListenEventKind::kReceived) {
    ++l->sum.received;
    note_stored(l, *s);
    // The sender is told the name the body was stored under.
    if (s->sink.placed) {
      s->resp.name_len = static_cast<std::uint16_t>(std::strlen(s->sink.final_name));
      std::memcpy(s->resp.name, s->sink.final_name, s->resp.name_len + 1u);
    }
  } else {
    ++l->sum.failed;
  }
  // Decided, reported, then answered: an interrupt landing anywhere after
  // the count finds the --once listener's outcome settled, and what was
  // stored said (the body is in place before the sender hears of it).
  if (l->cfg.once && !l->once_decided) {
    l->once_decided = true;
    l->once_ok = kind == ListenEventKind::kReceived;
    s->once_deciding = true;
  }
  report(l, *s, kind, cause);
  send_response(l, *s);
}

void store_failed(ListenCore* l, Session* s, int err) {
  // A name taken while the body arrived is refused as at the announcement.
  const bool taken = err == EEXIST && s->sink.clobber == Clobber::kRefuse;
  s->resp.status = taken ? kStatusNameExists : kStatusStoreFailed;
  s->resp.cause = static_cast<std::uint32_t>(err);
  finish(l, s, ListenEventKind::kStoreFailed, err);
}

// Commits, unpacks and keeps go to the second worker, so that a long flush
// or unpack never holds up the writes; a resumed prefix's digest goes with
// the writes, before them.
bool on_commit_worker(StoreKind kind) {
  return kind == StoreKind::kCommit || kind == StoreKind::kUnpack || kind == StoreKind::kKeep;
}

// Jobs a worker may hold at once. Every write but a call's last covers a
// digest piece or more of a buffer that takes nothing new until it is
// written, so the buffer bound bounds them; then a call's last write per
// slot. One commit, unpack or keep per activity, and the keeps in hand.
std::uint32_t store_capacity(const ListenCore* l, StoreKind kind) {
  if (on_commit_worker(kind)) return l->cfg.max_transfers + kKeepSlots + 8;
  const std::uint64_t n = l->cfg.max_buffer_bytes / kDigestPiece + 2ull * l->cfg.max_transfers + 8;
  return n < (1u << 22) ? static_cast<std::uint32_t>(n) : 1u << 22;
}

// The worker of a kind of job, made at its first: the digest of a resumed
// prefix goes before the body's writes, in the writer's order.
StoreWorker* worker_for(ListenCore* l, StoreKind kind) {
  StoreWorker* volatile& w = l->store[on_commit_worker(kind) ? 1 : 0];
  if (w == nullptr) w = store_create(store_capacity(l, kind));
  return w;
}

// Hands a job of s to its worker; 0 or errno.
int queue_store(ListenCore* l, Session* s, StoreKind kind, std::uint32_t slot, std::uint32_t from, std::uint32_t to) {
  StoreWorker* w = worker_for(l, kind);
  if (w == nullptr) return ENOMEM;
  const CallSlot& c = s->slot[slot];
  StoreJob j{s, slot, kind, &s->sink, c.buf + from, to - from, c.shape.offset + from};
  if (kind == StoreKind::kUnpack) {
    j.unpack = TreeUnpackJob{-1, s->grant.length, l->cfg.sink.dir_fd, l->umask, l->cfg.tree_log, l->cfg.sink.clobber,
                             nullptr, nullptr};
    j.tally = &s->tally;
  }
  const int e = store_push(w, j);
  if (e == 0 && kind == StoreKind::kWrite) {
    ++book_of(l, s).pending[slot];
    resume_of(l, s).queued_end[slot] = j.offset + j.len;
  }
  return e;
}

// Bytes [from, to) of slot's call go to the sink, through the worker;
// false when the transfer failed for it (s is finished then). A body
// written through (a FIFO, a device, standard output) is written here, in
// order: what the listener then says went out has gone out, whatever ends
// the transfer after.
bool store_bytes(ListenCore* l, Session* s, std::uint32_t slot, std::uint32_t from, std::uint32_t to) {
  if (s->sink.fd < 0 || from == to) return true;
  const int e = s->sink.through ? write_sink(&s->sink, s->slot[slot].buf + from, to - from,
                                             s->slot[slot].shape.offset + from)
                                : queue_store(l, s, StoreKind::kWrite, slot, from, to);
  if (e != 0) {
    store_failed(l, s, e);
    return false;
  }
  return true;
}

// Slot i takes the call it holds next: the current call, or the one after
// it when that exists.
void reopen_slot(Session* s, std::uint32_t i) {
  const std::uint32_t call = i == s->cur ? s->call : s->call + 1;
  if (call <= s->calls + 1) {
    slot_open(&s->slot[i], s->grant, call);
  } else {
    s->slot[i].call = 0;
  }
}

// The current call is done with: the next one becomes current and the
// slot given up takes the call after it, when there is one. A data call
// waits until the worker has written what the slot held: until then the
// slot fits no fragment.
void next_call(ListenCore* l, Session* s) {
  const std::uint32_t done = s->cur;
  s->cur = 1 - s->cur;
  ++s->call;
  StoreBook& b = book_of(l, s);
  if (s->call < s->calls && b.pending[done] != 0) {
    b.reopen[done] = true;
    s->slot[done].call = 0;
    s->slot[done].shape.frags = 0;
    s->slot[done].count = 0;
  } else if (s->call <= s->calls) {
    slot_open(&s->slot[done], s->grant, s->call + 1);
  } else {
    s->slot[done].call = 0;
  }
}

// Digests up to `ready` bytes of the current call, a slice at most, and
// hands them to the sink; false when that failed (s is finished).
bool digest_slice(ListenCore* l, Session* s, std::uint32_t ready) {
  CallSlot* c = &s->slot[s->cur];
  const std::uint32_t from = c->digested;
  const std::uint32_t to = ready - from > kDigestSlice ? from + kDigestSlice : ready;
  body_digest_update(&s->md, c->buf + from, to - from);
  c->digested = to;
  return store_bytes(l, s, s->cur, from, to);
}

// Digests the current call's arrived prefix when a piece of it is ready.
bool digest_prefix(ListenCore* l, Session* s) {
  if (resume_of(l, s).prefix_digesting) return true;
  const CallSlot* c = &s->slot[s->cur];
  const std::uint64_t prefix = std::uint64_t{c->cum} * c->shape.frag_len;
  const std::uint32_t ready = prefix < c->shape.length ? static_cast<std::uint32_t>(prefix) : c->shape.length;
  if (ready - c->digested < kDigestPiece) return true;
  return digest_slice(l, s, ready);
}

// The wanted commit starts when no write of s is left.
void start_commit(ListenCore* l, Session* s) {
  StoreBook& b = book_of(l, s);
  if (!b.commit_wanted || b.pending[0] != 0 || b.pending[1] != 0) return;
  b.commit_wanted = false;
  const StoreKind kind = s->tree ? StoreKind::kUnpack : StoreKind::kCommit;
  if (const int e = queue_store(l, s, kind, s->cur, 0, 0); e != 0) store_failed(l, s, e);
}

// The closing call is complete: the body is over.
void finish_close(ListenCore* l, Session* s) {
  CloseBody c;
  const bool decoded = decode_close(s->close_body, kCloseBodySize, s->close_drep, &c);
  const bool match = decoded && s->bytes == s->grant.length && c.length == s->bytes &&
                     std::memcmp(s->md.digest, c.digest, sizeof c.digest) == 0;
  if (!match) {
    s->resp.status = kStatusDigestMismatch;
    finish(l, s, ListenEventKind::kDigestMismatch, 0);
    return;
  }
  if (s->sink.fd >= 0) {
    // The commit worker flushes and renames once every write is done; the
    // response goes when it is done (collect_store).
    StoreBook& b = book_of(l, s);
    b.committing = true;
    b.commit_wanted = true;
    b.route = l->route;
    b.ctx = l->ctx;
    std::memcpy(&b.hdr, l->req, sizeof b.hdr);
    start_commit(l, s);
    return;
  }
  s->resp.status = 0;
  finish(l, s, ListenEventKind::kReceived, 0);
}

// Whether the session's current call, complete, still waits for its digest.
void set_digesting(ListenCore* l, Session* s, bool on) {
  StoreBook& b = book_of(l, s);
  if (b.digesting == on) return;
  b.digesting = on;
  if (on) {
    ++l->digesting;
  } else {
    --l->digesting;
  }
}

// The current call is complete: it is digested to its end and stored, in
// body order, and so is every call after it already complete. More than a
// slice left to digest waits for the next turn (advance_digests).
void finish_calls(ListenCore* l, Session* s) {
  for (;;) {
    if (s->call > s->calls) {
      ++rpc__stats.calls_in;
      finish_close(l, s);
      return;
    }
    // A resumed body's prefix goes first: the worker says when it is in.
    if (resume_of(l, s).prefix_digesting) return;
    CallSlot* c = &s->slot[s->cur];
    const std::uint32_t n = c->shape.length;
    const bool last_slice = n - c->digested <= kDigestSlice;
    if (!digest_slice(l, s, n)) return;
    set_digesting(l, s, !last_slice);
    if (!last_slice) return;
    ++rpc__stats.calls_in;
    s->bytes += n;
    if (s->call == s->calls) {
      body_digest_final(&s->md);
    } else {
      snap_prefix(l, s);
    }
    next_call(l, s);
    const CallSlot& now = s->slot[s->cur];
    if (book_of(l, s).reopen[s->cur]) return;
    if (now.count != now.shape.frags) {
      if (s->call <= s->calls) digest_prefix(l, s);
      return;
    }
  }
}

// Whether the fragment fits call slot c exactly.
bool fragment_fits(const Session& s, const CallSlot& c, const rpc__pkt_t* pkt) {
  const std::uint8_t flags = wire::get8(pkt, wire::kFlags);
  const std::uint32_t f = wire::get16(pkt, wire::kFragnum);
  const std::uint16_t expected = c.call <= s.calls ? kOpData : kOpClose;
  if (wire::get16(pkt, wire::kOpnum) != expected || f >= c.shape.frags) return false;
  const bool last = f + 1 == c.shape.frags;
  return ((flags & rpc__pf_last_frag) != 0) == last &&
         wire::body_len(pkt) == (last ? c.shape.last_len : c.shape.frag_len);
}

// One job the worker finished, of session s.
void store_done(ListenCore* l, Session* s, const StoreDone& d) {
  StoreBook& b = book_of(l, s);
  if (d.err != 0 && d.kind != StoreKind::kUnpack) {
    store_failed(l, s, d.err);
    return;
  }
  if (d.kind == StoreKind::kDigest) {
    resume_of(l, s).prefix_digesting = false;
    const CallSlot& c = s->slot[s->cur];
    if (c.count == c.shape.frags) {
      finish_calls(l, s);
    } else {
      digest_prefix(l, s);
    }
    return;
  }
  if (d.kind != StoreKind::kWrite) {
    // The book is cleared as the session finishes: the header is answered
    // from a copy.
    rpc__pkt_hdr_t hdr;
    std::memcpy(&hdr, &b.hdr, sizeof hdr);
    b.committing = false;
    l->req = reinterpret_cast<const rpc__pkt_t*>(&hdr);
    l->from = &s->peer;
    l->route = b.route;
    l->ctx = b.ctx;
    if (d.err != 0) {
      // A tree some of whose entries could not be stored: the rest are, and
      // the sender is told it failed.
      store_failed(l, s, d.err);
    } else {
      s->resp.status = 0;
      finish(l, s, ListenEventKind::kReceived, 0);
    }
    tree_tally_free(&s->tally);
    l->req = nullptr;
    return;
  }
  if (--b.pending[d.slot] != 0) return;
  // The writer runs its jobs in the order queued: all before this slot's
  // last are done too.
  ResumeBook& r = resume_of(l, s);
  if (r.queued_end[d.slot] > r.written) r.written = r.queued_end[d.slot];
  if (b.reopen[d.slot]) {
    b.reopen[d.slot] = false;
    reopen_slot(s, d.slot);
  }
  start_commit(l, s);
}

// What the worker finished: slots free again, responses of committed bodies,
// failures.
void collect_store(ListenCore* l) {
  StoreDone done[64];
  for (StoreWorker* w : l->store) {
    while (w != nullptr && store_any_done(w)) {
      const std::uint32_t n = store_collect(w, done, 64);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (done[i].kind == StoreKind::kKeep) {
          finish_keep(l, static_cast<std::uint32_t>(static_cast<const ResumeKeepJob*>(done[i].owner) - l->keeps), false);
          continue;
        }
        auto* s = static_cast<Session*>(const_cast<void*>(done[i].owner));
        // A failure earlier in the batch may have finished it.
        if (s->state == SessionState::kActive) store_done(l, s, done[i]);
      }
    }
  }
}

// Whether a worker has finished jobs to collect, or (busy) holds any.
bool store_any(const ListenCore* l, bool busy) {
  for (const StoreWorker* w : l->store) {
    if (w != nullptr && (busy ? store_busy(w) : store_any_done(w))) return true;
  }
  return false;
}

// A slice more of every completed call whose digest is under way.
void advance_digests(ListenCore* l) {
  for (std::uint32_t i = 0; i < l->capacity && l->digesting != 0; ++i) {
    Session* s = &l->sessions[i];
    if (s->state == SessionState::kActive && l->books[i].digesting) finish_calls(l, s);
  }
}

// The first n bytes of the request's body into dst: a secure session's
// bodies arrive checked but still enciphered, and are deciphered straight
// into their place (those of the rest of the batch on helper threads at
// the same time, secure/open_ahead.h).
void copy_body(const ListenCore* l, unsigned char* dst, std::size_t n) {
  if (secure__session_of(l->ctx) != nullptr) {
    secure::open_body_ahead(l->ctx, l->req, n, dst);
  } else {
    std::memcpy(dst, wire::body(l->req), n);
  }
}

void take_fragment(ListenCore* l, Session* s) {
  const rpc__pkt_t* pkt = l->req;
  const std::uint32_t seq = wire::get32(pkt, wire::kSeq);
  const bool want = (wire::get8(pkt, wire::kFlags) & kFlagWantAck) != 0;
  if (s->state == SessionState::kFinished) {
    ++s->dups;
    if (want) send_response(l, *s);
    return;
  }
  if (resume_of(l, s).mode == ResumeMode::kOffered && seq != kAnnounceCall && !decide_resume(l, s, seq)) return;
  if (seq < s->call) {
    // A call already complete: say so again.
    ++s->dups;
    if (want) send_ack(l, *s, seq, true);
    return;
  }
  const std::uint32_t held = slot_of(*s, seq);
  if (held >= kCallSlots || !fragment_fits(*s, s->slot[held], pkt)) {
    ++l->sum.ignored;
    return;
  }
  CallSlot* c = &s->slot[held];
  const std::uint32_t f = wire::get16(pkt, wire::kFragnum);
  bool completed = false;
  if (bit_set(*c, f)) {
    ++s->dups;
    transfer_dup(slot_number(l, s));
  } else {
    const std::uint16_t len = wire::body_len(pkt);
    if (c->call <= s->calls) {
      copy_body(l, c->buf + std::uint64_t{f} * c->shape.frag_len, len);
      ++s->fragments;
      transfer_add(slot_number(l, s), len);
    } else {
      copy_body(l, s->close_body, kCloseBodySize);
      s->close_drep = wire::get8(pkt, wire::kDrep);
      CloseBody cb;
      if (decode_close(s->close_body, kCloseBodySize, s->close_drep, &cb) && stored_before(l, *s, cb)) {
        // This activity's body was stored already: a replay.
        send_reject(l, kStatusNotInCall);
        abandon(l, s, ListenEventKind::kReplayed);
        return;
      }
    }
    set_bit(c, f);
    ++c->count;
    if (f == c->cum) c->cum = find_bit(*c, f, c->shape.frags, false);
    s->progress_ns = l->now;
    completed = c->count == c->shape.frags;
  }
  const bool current = seq == s->call;
  // The closing call is acknowledged like a data call, so that its sender
  // knows it arrived while the body is stored and waits for the response
  // rather than resends.
  if (want || completed) send_ack(l, *s, seq, want);
  if (!current) {
    // A sender asking in the next call may have nothing of the current one
    // left to send, and so nothing to ask with: it learns the current
    // call's holes here, the oldest first.
    // Only when it has holes (something arrived above its cumulative point):
    // else there is nothing to learn that a resend needs.
    const CallSlot& first = s->slot[s->cur];
    if (want && first.count > first.cum && first.count < first.shape.frags) send_ack(l, *s, s->call, false, true);
    return;
  }
  if (completed) {
    finish_calls(l, s);
  } else if (s->call <= s->calls) {
    digest_prefix(l, s);
  }
}

bool contended(const ListenCore* l) { return l->refused && l->now - l->refused_ns <= kRateWindowNs; }

// Whether the request carries the activity's cookie (which only a receiver
// of its replies can know).
bool echoes_cookie(const rpc__pkt_t* pkt, const Session& s) {
  unsigned char got[4];
  unsigned char want[4];
  corvane::bytes::store32(got, wire::get32(pkt, wire::kServerBoot));
  corvane::bytes::store32(want, s.cookie);
  return sodium_memcmp(got, want, sizeof got) == 0;
}

// A free slot for a newcomer, left on the free list until it is taken; when
// there is none, the activity that finished first gives way.
Session* free_slot(ListenCore* l) {
  if (l->free_count == 0 && l->linger_head != kNoSlot) forget(l, &l->sessions[l->linger_head]);
  return l->free_count == 0 ? nullptr : &l->sessions[l->free_slots[l->free_count - 1]];
}

// While a newcomer from another address was refused for want of a place,
// no source address takes more than half the places: many senders behind
// one address are all served while nobody else waits, and leave room for
// others when someone does.
bool over_share(ListenCore* l) {
  if (!contended(l) || l->refused_source == source_of(*l->from)) return false;
  const std::uint32_t share = (l->cfg.max_transfers + 1) / 2;
  return source_count(l, *l->from) >= share;
}

// A newcomer refused for want of a place or of room: activities too slow
// give way for a while.
void refuse_busy(ListenCore* l) {
  l->refused = true;
  l->refused_ns = l->now;
  l->refused_source = source_of(*l->from);
  send_reject(l, kStatusBusy);
}

// Fragments per call granted with `bufs` call buffers held at once, within
// the bound per activity and the room rules: of the room the total bound
// leaves, each further place the count bound allows keeps enough for the
// least grant of a body of two calls or more, so that a large call for one
// sender does not crowd out those that come later; a newcomer still gets the
// least while the room holds it.
std::uint64_t frags_within(const ListenCore* l, std::uint32_t frag_size, std::uint64_t frags, std::uint64_t least,
                           std::uint32_t bufs) {
  const std::uint64_t per_frag = std::uint64_t{bufs} * frag_size;
  const std::uint64_t by_bound = l->cfg.max_call_bytes / per_frag;
  if (frags > by_bound) frags = by_bound;
  const std::uint64_t room = l->cfg.max_buffer_bytes - l->buffered;
  const std::uint64_t keep =
      std::uint64_t{l->cfg.max_transfers - l->active - 1} * kCallSlots * kMinGrantFrags * frag_size;
  std::uint64_t usable = room > keep ? room - keep : 0;
  const std::uint64_t floor = least * per_frag;
  if (usable < floor) usable = room < floor ? room : floor;
  if (frags * per_frag > usable) frags = usable / per_frag;
  return frags;
}

// The grant for announcement a, and the call buffers it needs (*bufs): one
// for a body of one data call, else two, so that the next call is gathered
// while the current one is completed. frags_per_call 0: refused as busy.
Grant grant_for(const ListenCore* l, const AnnounceBody& a, std::uint32_t* bufs) {
  Grant g{a.length, a.frag_size < l->max_frag ? a.frag_size : l->max_frag, 0};
  const std::uint64_t whole_frags = (a.length + g.frag_size - 1) / g.frag_size;
  const std::uint64_t whole = whole_frags == 0 ? 1 : whole_frags;
  const std::uint64_t least = whole < kMinGrantFrags ? whole : kMinGrantFrags;
  const std::uint64_t proposed = a.frags_per_call < whole ? a.frags_per_call : whole;
  *bufs = 1;
  std::uint64_t frags = frags_within(l, g.frag_size, proposed, least, 1);
  if (frags < whole) {
    *bufs = kCallSlots;
    frags = frags_within(l, g.frag_size, proposed, least, kCallSlots);
  }
  // As many calls as the bound makes, all of one size: no short last call
  // whose boundary costs as much as a full one's.
  if (frags >= least && frags < whole) {
    const std::uint64_t calls = (whole + frags - 1) / frags;
    const std::uint64_t even = (whole + calls - 1) / calls;
    if (even >= least) frags = even;
  }
  g.frags_per_call = frags < least ? 0 : static_cast<std::uint32_t>(frags);
  return g;
}

void send_grant(ListenCore* l, Session* s, bool asked);

// The status a body is refused with at its announcement when its sink
// cannot take it: a listener that keeps existing files says so of anything
// standing at the body's place (open_sink's EISDIR, ELOOP, EEXIST included).
status_t store_refusal(const SinkTarget& t, int err) {
  const bool taken = err == EEXIST || err == EISDIR || err == ELOOP;
  return t.clobber == Clobber::kRefuse && taken ? kStatusNameExists : kStatusStoreFailed;
}

// A new activity's announcement (body: len bytes, the request's body or
// the payload of its initiation), checked in full; opens the session or
// refuses.
void take_announcement(ListenCore* l, const unsigned char* body, std::size_t len) {
  const rpc__pkt_t* pkt = l->req;
  const std::uint8_t flags = wire::get8(pkt, wire::kFlags);
  AnnounceBody a;
  if (wire::get16(pkt, wire::kFragnum) != 0 || (flags & rpc__pf_last_frag) == 0 ||
      !decode_announce(body, len, wire::get8(pkt, wire::kDrep), &a)) {
    send_reject(l, kStatusProtocolError);
    return;
  }
  // Every peer takes the default fragment: a smaller one would only make
  // the answers outweigh the requests.
  if (a.frag_size < kDefaultFragSize - listen_trailer(l->cfg)) {
    send_reject(l, kStatusProtocolError);
    return;
  }
  if (l->cfg.sink.mode == SinkMode::kDir && a.name_len != 0 && !valid_body_name(a.name, a.name_len)) {
    send_reject(l, kStatusBadName);
    return;
  }
  // A tree is unpacked under --dir only: never into one file, nor written
  // through.
  const bool tree = (a.flags & kAnnounceTree) != 0;
  if (tree && l->cfg.sink.mode != SinkMode::kDir) {
    send_reject(l, kStatusTreeNeedsDir);
    return;
  }
  // A target written through takes one body at a time.
  const bool through_held = l->cfg.sink.mode == SinkMode::kThrough && l->active != 0;
  if ((l->cfg.once && l->once_decided) || through_held) {
    send_reject(l, kStatusBusy);
    return;
  }
  if (l->active >= l->cfg.max_transfers) {
    refuse_busy(l);
    return;
  }
  if (over_share(l)) {
    send_reject(l, kStatusBusy);
    return;
  }
  std::uint32_t bufs = 1;
  const Grant g = grant_for(l, a, &bufs);
  if (g.frags_per_call == 0) {
    refuse_busy(l);
    return;
  }
  Session* s = free_slot(l);
  if (s == nullptr) {
    refuse_busy(l);
    return;
  }
  if (data_calls(g) == 0) {
    send_reject(l, kStatusProtocolError);
    return;
  }
  session_reset(s);
  s->act = header_uuid(pkt, wire::kActuid);
  char name[kMaxNameLen + 1];
  const char* body_name = a.name;
  // A tree's temporary goes under a generated name: its announced name may
  // be a directory there already.
  if (a.name_len == 0 || tree) {
    generated_name(s->act, name, sizeof name);
    body_name = name;
  }
  const std::uint64_t need = std::uint64_t{g.frags_per_call} * g.frag_size;
  for (std::uint32_t i = 0; i < bufs; ++i) {
    if (!alloc_block(&s->slot[i].buf, need)) {
      session_release(s);
      send_reject(l, kStatusBusy);
      return;
    }
  }
  if (const int e = open_sink(l->cfg.sink, s->act, body_name, &s->sink); e != 0) {
    session_release(s);
    send_reject(l, store_refusal(l->cfg.sink, e));
    return;
  }
  if (const int e = prepare_sink(&s->sink, a); e != 0) {
    session_release(s);
    send_reject(l, store_refusal(l->cfg.sink, e));
    return;
  }
  s->tree = tree;
  std::memcpy(s->tree_top, a.name, a.name_len);
  s->tree_top[a.name_len] = '\0';
  --l->free_count;
  s->state = SessionState::kActive;
  index_insert(l, s);
  s->linger_prev = kNoSlot;
  s->linger_next = kNoSlot;
  s->bytes_in = rpc__pkt_hdr_size + wire::body_len(pkt) + l->trailer;
  randombytes_buf(&s->cookie, sizeof s->cookie);
  if (s->cookie == 0) s->cookie = 1;  // 0 is what a request carries before it knows one
  l->answering = s;
  s->buf_bytes = need * bufs;
  l->buffered += s->buf_bytes;
  ++l->active;
  progress().active.store(l->active);
  transfer_open(slot_number(l, s), tree && a.name_len != 0 ? a.name : body_name, a.length);
  s->peer = *l->from;
  source_add(l, s->peer);
  numeric_name(*l->from, s->peer_name, sizeof s->peer_name);
  s->grant = g;
  s->calls = data_calls(g);
  s->call = 1;
  s->cur = 0;
  slot_open(&s->slot[0], g, 1);
  slot_open(&s->slot[1], g, 2);
  body_digest_init(&s->md);
  take_candidate(l, s, a);
  s->progress_ns = l->now;
  s->mark_ns = l->now;
  ++rpc__stats.calls_in;
  if (l->cfg.secure != nullptr) {
    send_grant(l, s, (flags & kFlagWantAck) != 0);
  } else {
    send_ack(l, *s, kAnnounceCall, (flags & kFlagWantAck) != 0);
  }
}

// ---- secure activities

void refuse_handshake(ListenCore* l, const char* why, const AuthorizedKey* key, const std::uint8_t* remote) {
  ++l->sum.handshakes_refused;
  if (l->cfg.handshake_refusal == nullptr) return;
  char text[secure::kKeyTextLen + 1];
  const char* who = nullptr;
  if (key != nullptr && key->comment[0] != '\0') {
    who = key->comment;
  } else if (key != nullptr) {
    secure::key_text(key->key, text);
    who = text;
  } else if (remote != nullptr) {
    secure::key_text(remote, text);
    who = text;
  }
  l->cfg.handshake_refusal(*l->from, why, who, l->cfg.user);
}

// The new activity s is granted: IK message 2 carrying the acknowledgement
// of call 0, in a fack of kHandshakeAuth; the session's packet protection
// opens. A handshake that cannot be finished drops the activity unanswered.
void send_grant(ListenCore* l, Session* s, bool asked) {
  SecureBook& b = secure_of(l, s);
  unsigned char ack[kGrantMaxSize];
  std::size_t n = encode_ack(ack_of(l, *s, kAnnounceCall, asked, false), ack);
  n += offer_tail(l, *s, ack + n);
  const long wrote = write_grant(&l->hs, ack, n, b.grant, sizeof b.grant, &b.session);
  sodium_memzero(ack, sizeof ack);
  if (wrote < 0) {
    abandon(l, s, ListenEventKind::kAbandonedQuit);
    return;
  }
  ++l->sum.handshakes;
  b.grant_len = static_cast<std::uint16_t>(wrote);
  crypto_generichash(b.init_digest, sizeof b.init_digest, wire::body(l->req), wire::body_len(l->req), nullptr, 0);
  rpc__pkt_t* r = start_reply(l, rpc__fack_ptype, b.grant_len);
  wire::set32(r, wire::kSeq, kAnnounceCall);
  wire::set8(r, wire::kAuthType, kHandshakeAuth);
  std::memcpy(wire::body(r), b.grant, b.grant_len);
  send_reply(l, r);
}

// An initiation for an activity the listener holds: the same bytes from
// the same source get the same grant (or, once over, the response) again.
void repeat_grant(ListenCore* l, Session* s) {
  SecureBook& b = secure_of(l, s);
  unsigned char d[crypto_generichash_BYTES];
  crypto_generichash(d, sizeof d, wire::body(l->req), wire::body_len(l->req), nullptr, 0);
  if (!same_endpoint(*l->from, s->peer) || b.session == nullptr || sodium_memcmp(d, b.init_digest, sizeof d) != 0) {
    ++l->sum.ignored;
    return;
  }
  s->bytes_in += l->req_left;
  l->answering = s;
  ++s->dups;
  if (s->state == SessionState::kFinished) {
    l->ctx = secure__context(b.session);
    l->trailer = kSecureTrailer;
    send_response(l, *s);
    return;
  }
  rpc__pkt_t* r = start_reply(l, rpc__fack_ptype, b.grant_len);
  wire::set32(r, wire::kSeq, kAnnounceCall);
  wire::set8(r, wire::kAuthType, kHandshakeAuth);
  std::memcpy(wire::body(r), b.grant, b.grant_len);
  send_reply(l, r);
}

// Under load (the rate of all sources spent within kCookieLoadNs) only an
// initiation that echoes its source's cookie is read, and it needs no share
// of that rate; any other gets the cookie: an empty grant, smaller than the
// initiation. Else the initiation takes its share of the rate.
bool admitted_under_load(ListenCore* l) {
  const std::uint32_t echoed = wire::get32(l->req, wire::kServerBoot);
  const bool loaded = limit_under_load(&l->limit, l->now);
  if (!loaded && limit_global(&l->limit, l->now)) return true;
  if (echoed != 0 && (echoed == limit_cookie(&l->limit, *l->from, l->now, false) ||
                      echoed == limit_cookie(&l->limit, *l->from, l->now, true))) {
    return true;
  }
  ++l->sum.handshakes_cookied;
  rpc__pkt_t* r = start_reply(l, rpc__fack_ptype, 0);
  wire::set32(r, wire::kSeq, kAnnounceCall);
  wire::set8(r, wire::kAuthType, kHandshakeAuth);
  wire::set32(r, wire::kServerBoot, limit_cookie(&l->limit, *l->from, l->now, false));
  send_reply(l, r);
  return false;
}

constexpr std::size_t kLeastInitiation = secure::kFirstMessageOverhead + secure::kTai64nLen + kAnnounceFixedSize;

// An initiation (call 0 of kHandshakeAuth): cheap checks and the rate
// first, then the handshake; only a sender it proves authorized, with a
// fresh time stamp, reaches the announcement.
void take_initiation(ListenCore* l) {
  const rpc__pkt_t* pkt = l->req;
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  const std::size_t len = wire::body_len(pkt);
  if (wire::get16(pkt, wire::kOpnum) != kOpAnnounce || wire::get16(pkt, wire::kFragnum) != 0 ||
      len < kLeastInitiation || len > kLeastInitiation + kMaxNameLen) {
    ++l->sum.ignored;
    return;
  }
  if (Session* s = find_session(l, act); s != nullptr) {
    repeat_grant(l, s);
    return;
  }
  if (remembered(l, act)) {
    ++l->sum.ignored;
    return;
  }
  if (!limit_source(&l->limit, *l->from, l->now)) {
    ++l->sum.handshakes_limited;
    return;
  }
  if (!admitted_under_load(l)) return;
  unsigned char announce[kAnnounceFixedSize + kMaxNameLen];
  std::size_t n = 0;
  AuthorizedKey* key = nullptr;
  std::uint8_t remote[secure::kDhLen];
  switch (read_initiation(&l->hs, l->cfg.secure, act, wire::body(pkt), len, announce, sizeof announce, &n, &key,
                          remote)) {
    case InitiationVerdict::kOk:
      l->announcing_key = key != nullptr ? key->key : nullptr;
      take_announcement(l, announce, n);
      l->announcing_key = nullptr;
      break;
    case InitiationVerdict::kMalformed:
      refuse_handshake(l, "not a valid handshake (a bad tag, or not for this listener's key)", nullptr, nullptr);
      break;
    case InitiationVerdict::kUnknownKey:
      refuse_handshake(l, "key not authorized", nullptr, remote);
      break;
    case InitiationVerdict::kOldTimestamp:
      refuse_handshake(l, "time stamp not newer than the last accepted (a replay?)", key, nullptr);
      break;
  }
  sodium_memzero(announce, sizeof announce);
  secure::handshake_clear(&l->hs);
}

// Whether a request may go on to the checks of the transfer at a listener
// with keys: only one protected by the session of the activity it names.
// An initiation is taken here; anything else unprotected is refused.
bool secure_gate(ListenCore* l, bool want) {
  const rpc__pkt_t* pkt = l->req;
  if (l->ctx == nullptr && wire::get8(pkt, wire::kAuthType) == kHandshakeAuth &&
      wire::get32(pkt, wire::kSeq) == kAnnounceCall) {
    take_initiation(l);
    return false;
  }
  secure__session_t* in = secure__session_of(l->ctx);
  if (in == nullptr) {
    if (want) send_reject(l, kStatusWrongAuthType);
    return false;
  }
  const Session* s = find_session(l, header_uuid(pkt, wire::kActuid));
  if (s == nullptr || secure_of(l, s).session != in) {
    ++l->sum.ignored;
    return false;
  }
  return true;
}

void take_request(ListenCore* l) {
  const rpc__pkt_t* pkt = l->req;
  const bool want = (wire::get8(pkt, wire::kFlags) & kFlagWantAck) != 0;
  const uuid_t if_id = header_uuid(pkt, wire::kIfId);
  if (uuid__equal(&if_id, &kTransferInterface) == 0 || wire::get32(pkt, wire::kIfVers) != kTransferIfVers) {
    if (want) send_reject(l, kStatusUnknownInterface);
    return;
  }
  const bool claims = wire::get8(pkt, wire::kAuthType) != 0;
  if (l->cfg.secure != nullptr) {
    if (!secure_gate(l, want)) return;
  } else if (l->cfg.integrity ? l->ctx == nullptr : claims) {
    if (want) send_reject(l, kStatusWrongAuthType);
    return;
  }
  if (wire::get16(pkt, wire::kOpnum) > kOpClose) {
    if (want) send_reject(l, kStatusBadOpnum);
    return;
  }
  if ((wire::get8(pkt, wire::kFlags) & rpc__pf_frag) == 0) {
    ++l->sum.ignored;
    return;
  }
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  if (Session* s = find_session(l, act); s != nullptr) {
    if (!same_endpoint(*l->from, s->peer)) {
      ++l->sum.ignored;
      return;
    }
    s->bytes_in += l->req_left;
    l->answering = s;
    if (!s->validated && echoes_cookie(pkt, *s)) s->validated = true;
    if (wire::get32(pkt, wire::kSeq) == kAnnounceCall) {
      // A repeated announcement changes nothing: the grant again.
      ++s->dups;
      if (want && s->state == SessionState::kActive) send_ack(l, *s, kAnnounceCall, true);
      if (want && s->state == SessionState::kFinished) send_response(l, *s);
      return;
    }
    take_fragment(l, s);
    return;
  }
  if (wire::get32(pkt, wire::kSeq) == kAnnounceCall && wire::get16(pkt, wire::kOpnum) == kOpAnnounce &&
      !remembered(l, act)) {
    take_announcement(l, wire::body(pkt), wire::body_len(pkt));
    return;
  }
  if (want) send_reject(l, kStatusNotInCall);
}

void take_control(ListenCore* l, std::uint8_t ptype) {
  const uuid_t act = header_uuid(l->req, wire::kActuid);
  Session* s = find_session(l, act);
  const bool protected_as_asked = l->cfg.secure != nullptr
                                      ? s != nullptr && secure_of(l, s).session == secure__session_of(l->ctx) &&
                                            l->ctx != nullptr
                                      : !l->cfg.integrity || l->ctx != nullptr;
  if (s == nullptr || !same_endpoint(*l->from, s->peer) || !protected_as_asked) {
    ++l->sum.ignored;
    return;
  }
  if (ptype == rpc__ack_ptype && s->state == SessionState::kFinished) {
    forget(l, s);
  } else if (ptype == rpc__quit_ptype && s->state == SessionState::kActive) {
    abandon(l, s, ListenEventKind::kAbandonedQuit);
  } else {
    ++l->sum.ignored;
  }
}

}  // namespace

namespace {

void core_free(ListenCore* l) {
  secure::handshake_clear(&l->hs);
  sodium_memzero(&l->limit, sizeof l->limit);
  sodium_memzero(l->act_key, sizeof l->act_key);
  sodium_memzero(l->body_key, sizeof l->body_key);
  std::free(l->index);
  std::free(l->free_slots);
  std::free(l->stored);
  std::free(l->sources);
  std::free(l->reply);
  std::free(l);
}

}  // namespace

ListenCore* core_create(const ListenConfig& c, std::uint32_t max_frag, std::uint32_t rcv_window, ReplyFn reply,
                        void* reply_user) {
  const std::uint32_t max_transfers = c.max_transfers == 0 ? 1 : c.max_transfers;
  const std::uint32_t capacity = 2 * max_transfers;
  if (sodium_init() < 0) return nullptr;
  void* mem =
      std::calloc(1, sizeof(ListenCore) +
                         (sizeof(Session) + sizeof(StoreBook) + sizeof(SecureBook) + sizeof(ResumeBook)) * capacity);
  if (mem == nullptr) return nullptr;
  auto* l = static_cast<ListenCore*>(mem);
  std::uint32_t index_size = 1;
  while (index_size < 2 * capacity) index_size <<= 1;
  l->index = static_cast<std::uint32_t*>(std::calloc(index_size, sizeof(std::uint32_t)));
  l->free_slots = static_cast<std::uint32_t*>(std::calloc(capacity, sizeof(std::uint32_t)));
  l->stored = static_cast<std::uint64_t*>(std::calloc(kStoredBits / 64, sizeof(std::uint64_t)));
  l->sources = static_cast<SourceCount*>(std::calloc(index_size, sizeof(SourceCount)));
  l->reply = static_cast<rpc__pkt_t*>(std::calloc(1, rpc__pkt_hdr_size + kGrantMaxSize + kResponseMaxSize +
                                                          kMaxTrailer + 16));
  if (l->index == nullptr || l->free_slots == nullptr || l->stored == nullptr || l->sources == nullptr || l->reply == nullptr) {
    core_free(l);
    return nullptr;
  }
  l->index_mask = index_size - 1;
  randombytes_buf(l->act_key, sizeof l->act_key);
  randombytes_buf(l->body_key, sizeof l->body_key);
  l->linger_head = kNoSlot;
  l->linger_tail = kNoSlot;
  l->cfg = c;
  l->umask = current_umask();
  l->cfg.max_transfers = max_transfers;
  if (l->cfg.max_call_bytes == 0) l->cfg.max_call_bytes = kDefaultCallBytes;
  if (l->cfg.max_buffer_bytes == 0) l->cfg.max_buffer_bytes = kDefaultBufferBytes;
  l->limit.rates = c.handshake_rates;
  l->max_frag = max_frag;
  l->rcv_window = rcv_window < 1 ? 1 : rcv_window;
  l->reply_fn = reply;
  l->reply_user = reply_user;
  l->capacity = capacity;
  l->sessions = reinterpret_cast<Session*>(static_cast<unsigned char*>(mem) + sizeof(ListenCore));
  l->books = reinterpret_cast<StoreBook*>(l->sessions + capacity);
  l->secure = reinterpret_cast<SecureBook*>(l->books + capacity);
  l->resume = reinterpret_cast<ResumeBook*>(l->secure + capacity);
  // Candidates outlive the listener; those too old go as it starts.
  l->resume_on = c.sink.mode == SinkMode::kDir || c.sink.mode == SinkMode::kFile;
  if (l->resume_on) resume_sweep(c.sink.dir_fd, kResumeLimits, std::time(nullptr), 0);
  // No landing sees the table before it is returned: the zeroed slots get
  // their descriptors here, and every slot is free, the first on top.
  for (std::uint32_t i = 0; i < capacity; ++i) {
    l->sessions[i].sink.fd = -1;
    l->free_slots[i] = capacity - 1 - i;
  }
  l->free_count = capacity;
  return l;
}

void core_take(ListenCore* l, rpc__pkt_t* pkt, const rpc__addr_t& from, rpc__encr_ctx_t* ctx, int route,
               std::int64_t now) {
  // A slot the worker gave back takes this datagram's fragment already; a
  // digest under way goes on by a slice whoever drives the core.
  if (l->digesting != 0 || store_any(l, false)) core_collect(l, now);
  l->req = pkt;
  l->from = &from;
  l->ctx = ctx;
  l->route = route;
  l->now = now;
  l->trailer = ctx == nullptr ? 0 : secure__session_of(ctx) != nullptr ? kSecureTrailer : kIntegrityTrailer;
  l->req_left = rpc__pkt_hdr_size + wire::body_len(pkt) + l->trailer;
  l->answering = nullptr;
  const std::uint8_t ptype = wire::get8(pkt, wire::kPtype);
  if (ptype == rpc__request_ptype) {
    take_request(l);
  } else if (ptype == rpc__ack_ptype || ptype == rpc__quit_ptype) {
    take_control(l, ptype);
  } else {
    ++l->sum.ignored;
  }
}

void core_tick(ListenCore* l, std::int64_t now) {
  l->now = now;
  l->answering = nullptr;
  const bool others_wait = contended(l);
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    Session* s = &l->sessions[i];
    if (s->state != SessionState::kActive) continue;
    // A body being flushed waits for the disk, not for its sender.
    if (l->books[i].committing) continue;
    if (now - s->progress_ns > kSessionIdleNs) {
      abandon(l, s, ListenEventKind::kAbandonedIdle);
    } else if (now - s->mark_ns >= kRateWindowNs) {
      const std::uint64_t took = (s->fragments - s->mark_fragments) * s->grant.frag_size;
      const auto least = static_cast<std::uint64_t>(kMinRateBytes * (now - s->mark_ns) / 1'000'000'000);
      if (others_wait && took < least) {
        abandon(l, s, ListenEventKind::kAbandonedSlow);
        continue;
      }
      s->mark_ns = now;
      s->mark_fragments = s->fragments;
    }
  }
  while (l->linger_head != kNoSlot && now - l->sessions[l->linger_head].finished_ns > kLingerNs) {
    forget(l, &l->sessions[l->linger_head]);
  }
}

bool core_over(const ListenCore* l) { return l->once_over; }
std::uint32_t core_active(const ListenCore* l) { return l->active; }
std::uint64_t core_buffered(const ListenCore* l) { return l->buffered; }
const ListenSummary& core_summary(const ListenCore* l) { return l->sum; }

void core_collect(ListenCore* l, std::int64_t now) {
  l->now = now;
  collect_store(l);
  advance_digests(l);
}

std::int64_t core_wait_ns(const ListenCore* l, std::int64_t idle_ns) {
  if (l->digesting != 0) return 0;
  return store_any(l, true) ? 1'000'000 : idle_ns;
}

void core_release(ListenCore* l) {
  // The workers first: then nothing else touches the buffers and sinks.
  for (StoreWorker* w : l->store) {
    if (w != nullptr) store_stop(w);
  }
  settle_keeps(l);
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    if (l->sessions[i].state == SessionState::kActive) keep_prefix(l, &l->sessions[i], true);
    session_release(&l->sessions[i]);
    tree_tally_free(&l->sessions[i].tally);
    drop_secure(l, i);
  }
  secure::handshake_clear(&l->hs);
}

void core_destroy(ListenCore* l) {
  for (StoreWorker* volatile& w : l->store) {
    store_destroy(w);
    w = nullptr;
  }
  settle_keeps(l);
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    Session* s = &l->sessions[i];
    if (s->state == SessionState::kActive) {
      abandon(l, s, ListenEventKind::kAbandonedEnd);
    } else {
      session_release(s);
    }
    tree_tally_free(&s->tally);
    drop_secure(l, i);
  }
  core_free(l);
}

void core_count_corrupt(ListenCore* l) { ++l->sum.corrupt; }

std::uint32_t core_capacity(const ListenCore* l) { return l->capacity; }
int core_slot_fd(const ListenCore* l, std::uint32_t i) { return l->sessions[i].sink.fd; }

std::uint32_t listen_trailer(const ListenConfig& c) {
  if (c.secure != nullptr) return kSecureTrailer;
  return c.integrity ? kIntegrityTrailer : 0;
}

bool core_once_decided(const ListenCore* l, bool* ok) {
  *ok = l->once_ok;
  return l->once_decided;
}

}  // namespace corvane::transfer
