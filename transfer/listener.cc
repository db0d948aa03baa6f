// The listener's protocol core: the sessions table, every datagram checked
// in full before anything enters it. Everything here is plain data in heap
// records that a fault may abandon at any point; a landing releases what
// their slots hold (core_release).
#include "transfer/listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/session.h"
#include "transfer/util.h"

namespace corvane::transfer {

namespace wire = corvane::rpc::wire;

// The digest follows the call's arrived prefix in pieces of at least this,
// so that completing a call leaves little to digest: no long pause in the
// acknowledgements of the next call's fragments.
constexpr std::uint32_t kDigestPiece = 256 << 10;

// Activities already served (or dropped) that the listener still knows, so
// that a replay of a whole transfer after its linger is not served again.
constexpr std::uint32_t kRememberedActs = 1024;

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
  std::uint32_t last_hit;
  ListenSummary sum;
  // The request being answered.
  const rpc__pkt_t* req;
  const rpc__addr_t* from;
  rpc__encr_ctx_t* ctx;
  int route;
  std::int64_t now;
  std::uint32_t remembered_next;
  uuid_t remembered[kRememberedActs];
  Session* sessions;  // capacity entries, after this record
};

namespace {

// ---- replies

rpc__pkt_t* start_reply(ListenCore* l, std::uint8_t ptype, std::uint16_t len) {
  rpc__pkt_t* r = l->reply;
  std::memcpy(r, l->req, rpc__pkt_hdr_size);
  wire::set8(r, wire::kPtype, ptype);
  wire::set8(r, wire::kFlags, 0);
  wire::set8(r, wire::kFlags2, 0);
  wire::set8(r, wire::kAuthType, 0);
  wire::set16(r, wire::kLen, len);
  return r;
}

void send_reply(ListenCore* l, rpc__pkt_t* r) {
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
void send_ack(ListenCore* l, const Session& s, std::uint32_t call, bool asked, bool oldest = false) {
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
  rpc__pkt_t* r = start_reply(l, rpc__fack_ptype, 0);
  wire::set32(r, wire::kSeq, call);
  wire::set16(r, wire::kLen, static_cast<std::uint16_t>(encode_ack(a, wire::body(r))));
  send_reply(l, r);
}

void send_response(ListenCore* l, const Session& s) {
  rpc__pkt_t* r = start_reply(l, rpc__response_ptype, kResponseBodySize);
  wire::set32(r, wire::kSeq, s.calls + 1);
  encode_response(s.resp, wire::body(r));
  rpc__set_pkt_body_st(r, s.resp.status);
  send_reply(l, r);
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
  l->cfg.report(e, l->cfg.user);
}

void give_back(ListenCore* l, Session* s) {
  if (s->buf_bytes != 0) {
    l->buffered -= s->buf_bytes;
    s->buf_bytes = 0;
  }
  session_release(s);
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

// The session's slot in the progress display.
std::uint32_t display_slot(const ListenCore* l, const Session* s) { return static_cast<std::uint32_t>(s - l->sessions); }

void forget(ListenCore* l, Session* s) {
  remember(l, s->act);
  give_back(l, s);
  if (s->state == SessionState::kActive) --l->active;
  if (s->once_deciding) l->once_over = true;
  s->state = SessionState::kFree;
  progress().active.store(l->active);
  transfer_close(display_slot(l, s));
}

void abandon(ListenCore* l, Session* s, ListenEventKind why) {
  ++l->sum.abandoned;
  report(l, *s, why, 0);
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
  --l->active;
  progress().active.store(l->active);
  transfer_close(display_slot(l, s));
  s->finished_ns = l->now;
  s->resp.dups = s->dups;
  s->resp.length = s->bytes;
  std::memcpy(s->resp.digest, s->md.digest, sizeof s->resp.digest);
  if (kind == ListenEventKind::kReceived) {
    ++l->sum.received;
  } else {
    ++l->sum.failed;
  }
  send_response(l, *s);
  report(l, *s, kind, cause);
  if (l->cfg.once && !l->once_decided) {
    l->once_decided = true;
    l->once_ok = kind == ListenEventKind::kReceived;
    s->once_deciding = true;
  }
}

void store_failed(ListenCore* l, Session* s, int err) {
  s->resp.status = kStatusStoreFailed;
  s->resp.cause = static_cast<std::uint32_t>(err);
  finish(l, s, ListenEventKind::kStoreFailed, err);
}

// The current call is done with: the next one becomes current and the
// slot given up takes the call after it, when there is one.
void next_call(Session* s) {
  const std::uint32_t done = s->cur;
  s->cur = 1 - s->cur;
  ++s->call;
  if (s->call <= s->calls) {
    slot_open(&s->slot[done], s->grant, s->call + 1);
  } else {
    s->slot[done].call = 0;
  }
}

// Digests the current call's arrived prefix when a piece of it is ready.
void digest_prefix(Session* s) {
  CallSlot* c = &s->slot[s->cur];
  const std::uint64_t prefix = std::uint64_t{c->cum} * c->shape.frag_len;
  const std::uint32_t ready = prefix < c->shape.length ? static_cast<std::uint32_t>(prefix) : c->shape.length;
  if (ready - c->digested < kDigestPiece) return;
  MD4Update(&s->md, c->buf + c->digested, ready - c->digested);
  c->digested = ready;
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
  if (const int e = commit_sink(&s->sink); e != 0) {
    store_failed(l, s, e);
    return;
  }
  s->resp.status = 0;
  finish(l, s, ListenEventKind::kReceived, 0);
}

// The current call is complete: it is digested to its end and stored, in
// body order, and so is every call after it already complete.
void finish_calls(ListenCore* l, Session* s) {
  for (;;) {
    ++rpc__stats.calls_in;
    if (s->call > s->calls) {
      finish_close(l, s);
      return;
    }
    CallSlot* c = &s->slot[s->cur];
    const std::uint32_t n = c->shape.length;
    MD4Update(&s->md, c->buf + c->digested, n - c->digested);
    c->digested = n;
    if (const int e = write_sink(&s->sink, c->buf, n, c->shape.offset); e != 0) {
      store_failed(l, s, e);
      return;
    }
    s->bytes += n;
    if (s->call == s->calls) MD4Final(&s->md);
    next_call(s);
    const CallSlot& now = s->slot[s->cur];
    if (now.count != now.shape.frags) {
      if (s->call <= s->calls) digest_prefix(s);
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

void take_fragment(ListenCore* l, Session* s) {
  const rpc__pkt_t* pkt = l->req;
  const std::uint32_t seq = wire::get32(pkt, wire::kSeq);
  const bool want = (wire::get8(pkt, wire::kFlags) & kFlagWantAck) != 0;
  if (s->state == SessionState::kFinished) {
    ++s->dups;
    if (want) send_response(l, *s);
    return;
  }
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
    transfer_dup(display_slot(l, s));
  } else {
    const std::uint16_t len = wire::body_len(pkt);
    if (c->call <= s->calls) {
      std::memcpy(c->buf + std::uint64_t{f} * c->shape.frag_len, wire::body(pkt), len);
      ++s->fragments;
      transfer_add(display_slot(l, s), len);
    } else {
      std::memcpy(s->close_body, wire::body(pkt), kCloseBodySize);
      s->close_drep = wire::get8(pkt, wire::kDrep);
    }
    set_bit(c, f);
    ++c->count;
    if (f == c->cum) c->cum = find_bit(*c, f, c->shape.frags, false);
    s->progress_ns = l->now;
    completed = c->count == c->shape.frags;
  }
  const bool current = seq == s->call;
  // The current closing call's answer is the response; one that came early
  // is acknowledged like a data call until then.
  if ((c->call <= s->calls || !current) && (want || completed)) send_ack(l, *s, seq, want);
  if (!current) {
    // A sender asking in the next call may have nothing of the current one
    // left to send, and so nothing to ask with: it learns the current
    // call's holes here, the oldest first.
    if (want && s->slot[s->cur].count < s->slot[s->cur].shape.frags) send_ack(l, *s, s->call, false, true);
    return;
  }
  if (completed) {
    finish_calls(l, s);
  } else if (s->call <= s->calls) {
    digest_prefix(s);
  }
}

Session* find_session(ListenCore* l, const uuid_t& act) {
  const Session* hit = &l->sessions[l->last_hit];
  if (hit->state != SessionState::kFree && uuid__equal(&hit->act, &act) != 0) return &l->sessions[l->last_hit];
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    Session* s = &l->sessions[i];
    if (s->state != SessionState::kFree && uuid__equal(&s->act, &act) != 0) {
      l->last_hit = i;
      return s;
    }
  }
  return nullptr;
}

Session* free_slot(ListenCore* l) {
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    if (l->sessions[i].state == SessionState::kFree) return &l->sessions[i];
  }
  return nullptr;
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

// A new activity's announcement, checked in full; opens the session or
// refuses.
void take_announcement(ListenCore* l) {
  const rpc__pkt_t* pkt = l->req;
  const std::uint8_t flags = wire::get8(pkt, wire::kFlags);
  AnnounceBody a;
  if (wire::get16(pkt, wire::kFragnum) != 0 || (flags & rpc__pf_last_frag) == 0 ||
      !decode_announce(wire::body(pkt), wire::body_len(pkt), wire::get8(pkt, wire::kDrep), &a)) {
    send_reject(l, kStatusProtocolError);
    return;
  }
  if (l->cfg.sink.mode == SinkMode::kDir && a.name_len != 0 && !valid_body_name(a.name, a.name_len)) {
    send_reject(l, kStatusBadName);
    return;
  }
  // A target written through takes one body at a time.
  const bool through_held = l->cfg.sink.mode == SinkMode::kThrough && l->active != 0;
  if (l->active >= l->cfg.max_transfers || (l->cfg.once && l->once_decided) || through_held) {
    send_reject(l, kStatusBusy);
    return;
  }
  std::uint32_t bufs = 1;
  const Grant g = grant_for(l, a, &bufs);
  Session* s = free_slot(l);
  if (g.frags_per_call == 0 || s == nullptr) {
    send_reject(l, kStatusBusy);
    return;
  }
  if (data_calls(g) == 0) {
    send_reject(l, kStatusProtocolError);
    return;
  }
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->sink.fd = -1;
  s->act = header_uuid(pkt, wire::kActuid);
  char name[kMaxNameLen + 1];
  const char* body_name = a.name;
  if (a.name_len == 0) {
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
    send_reject(l, kStatusStoreFailed);
    return;
  }
  s->state = SessionState::kActive;
  s->buf_bytes = need * bufs;
  l->buffered += s->buf_bytes;
  ++l->active;
  progress().active.store(l->active);
  transfer_open(display_slot(l, s), body_name, a.length);
  s->peer = *l->from;
  numeric_name(*l->from, s->peer_name, sizeof s->peer_name);
  s->grant = g;
  s->calls = data_calls(g);
  s->call = 1;
  s->cur = 0;
  slot_open(&s->slot[0], g, 1);
  slot_open(&s->slot[1], g, 2);
  MD4Init(&s->md);
  s->progress_ns = l->now;
  ++rpc__stats.calls_in;
  send_ack(l, *s, kAnnounceCall, (flags & kFlagWantAck) != 0);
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
  if (l->cfg.integrity ? l->ctx == nullptr : claims) {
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
    take_announcement(l);
    return;
  }
  if (want) send_reject(l, kStatusNotInCall);
}

void take_control(ListenCore* l, std::uint8_t ptype) {
  const uuid_t act = header_uuid(l->req, wire::kActuid);
  Session* s = find_session(l, act);
  if (s == nullptr || !same_endpoint(*l->from, s->peer) || (l->cfg.integrity && l->ctx == nullptr)) {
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

ListenCore* core_create(const ListenConfig& c, std::uint32_t max_frag, std::uint32_t rcv_window, ReplyFn reply,
                        void* reply_user) {
  const std::uint32_t max_transfers = c.max_transfers == 0 ? 1 : c.max_transfers;
  const std::uint32_t capacity = 2 * max_transfers;
  void* mem = std::calloc(1, sizeof(ListenCore) + sizeof(Session) * capacity);
  if (mem == nullptr) return nullptr;
  auto* l = static_cast<ListenCore*>(mem);
  l->cfg = c;
  l->cfg.max_transfers = max_transfers;
  if (l->cfg.max_call_bytes == 0) l->cfg.max_call_bytes = kDefaultCallBytes;
  if (l->cfg.max_buffer_bytes == 0) l->cfg.max_buffer_bytes = kDefaultBufferBytes;
  l->max_frag = max_frag;
  l->rcv_window = rcv_window < 1 ? 1 : rcv_window;
  l->reply_fn = reply;
  l->reply_user = reply_user;
  l->capacity = capacity;
  l->sessions = reinterpret_cast<Session*>(static_cast<unsigned char*>(mem) + sizeof(ListenCore));
  for (std::uint32_t i = 0; i < capacity; ++i) l->sessions[i].sink.fd = -1;
  l->reply = static_cast<rpc__pkt_t*>(std::calloc(1, rpc__pkt_hdr_size + kAckMaxSize + kResponseBodySize +
                                                          kIntegrityTrailer + 16));
  if (l->reply == nullptr) {
    std::free(mem);
    return nullptr;
  }
  return l;
}

void core_take(ListenCore* l, rpc__pkt_t* pkt, const rpc__addr_t& from, rpc__encr_ctx_t* ctx, int route,
               std::int64_t now) {
  l->req = pkt;
  l->from = &from;
  l->ctx = ctx;
  l->route = route;
  l->now = now;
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
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    Session* s = &l->sessions[i];
    if (s->state == SessionState::kActive && now - s->progress_ns > kSessionIdleNs) {
      abandon(l, s, ListenEventKind::kAbandonedIdle);
    } else if (s->state == SessionState::kFinished && now - s->finished_ns > kLingerNs) {
      forget(l, s);
    }
  }
}

bool core_over(const ListenCore* l) { return l->once_over; }
std::uint32_t core_active(const ListenCore* l) { return l->active; }
std::uint64_t core_buffered(const ListenCore* l) { return l->buffered; }
const ListenSummary& core_summary(const ListenCore* l) { return l->sum; }

void core_release(ListenCore* l) {
  for (std::uint32_t i = 0; i < l->capacity; ++i) session_release(&l->sessions[i]);
}

void core_destroy(ListenCore* l) {
  for (std::uint32_t i = 0; i < l->capacity; ++i) {
    Session* s = &l->sessions[i];
    if (s->state == SessionState::kActive) {
      abandon(l, s, ListenEventKind::kAbandonedEnd);
    } else {
      session_release(s);
    }
  }
  std::free(l->reply);
  std::free(l);
}

void core_count_corrupt(ListenCore* l) { ++l->sum.corrupt; }

bool core_once_decided(const ListenCore* l, bool* ok) {
  *ok = l->once_ok;
  return l->once_decided;
}

}  // namespace corvane::transfer
