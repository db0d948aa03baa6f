// The sender's I/O around its bookkeeping (send_book.h) and the path model
// (congestion.h). Everything from the cleanup handler down holds only
// trivially destructible values in one heap record, so a fault may abandon
// it at any point; the landing releases what the record's slots hold.
#include "transfer/sender.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <sodium.h>

#include "rpc_util/sendrecv.h"
#include "rpc_util/wire.h"
#include "secure/cipher_pool.h"
#include "transfer/body_digest.h"
#include "transfer/codec.h"
#include "transfer/congestion.h"
#include "transfer/fragment_header.h"
#include "transfer/icmp_errors.h"
#include "transfer/integrity.h"
#include "transfer/send_book.h"
#include "transfer/sink.h"
#include "transfer/socket_buffers.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

namespace wire = corvane::rpc::wire;

constexpr std::uint32_t kRecvCapacity = 2048;
// Fragments collected and then sent together, in one batched send: each
// has a packet buffer of its own, kept for the whole transfer.
constexpr std::uint32_t kBatch = static_cast<std::uint32_t>(corvane::rpc::kBatchMax);
// Call buffers: the calls open at once and the next one, read ahead.
constexpr std::uint32_t kSegments = kSpanCalls + 1;
// Body bytes read and digested at a time while waiting for answers.
constexpr std::size_t kPrepSlice = 64 << 10;
// The socket's buffers: room for many rounds of batches that the pacing
// lets go at once, and for the acknowledgements of a whole window.
constexpr std::size_t kSendBufferBytes = 4 << 20;
constexpr std::size_t kReceiveBufferBytes = 1 << 20;

static_assert(std::is_trivially_destructible_v<Congestion> && std::is_trivially_destructible_v<SendBook>,
              "the sender's record is abandoned by faults");

struct Pick {
  std::uint32_t frag;
  std::uint64_t serial;
  bool ask;
};

struct SendJob {
  SendConfig cfg;
  rpc__encr_ctx_t* ctx;
  // With keys: the handshake until the grant, then the session of the
  // packet protection (ctx is its context).
  secure::Handshake hs;
  secure__session_t* session;
  // The secure path's fragments are sealed as they are built, their bodies
  // read from the call's buffer: the jobs of the batch being built, run by
  // the pool's helpers and this thread before the batch goes.
  secure::CipherPool* volatile seal_pool;
  secure::CipherJob seal[kBatch];
  bool sealed;  // the fragments built since the last send are sealed
  std::uint32_t proposed_frag;
  std::uint32_t proposed_per_call;
  // Packet buffers; null when not held.
  rpc__pkt_t* volatile out[kBatch];
  rpc__pkt_t* volatile rbuf;
  rpc__pkt_t* volatile announce;
  rpc__pkt_t* volatile closing;
  rpc__pkt_t* volatile seg[kSegments];
  volatile bool progress_on;
  corvane::rpc::SendSlot slot[kBatch];
  // The transfer.
  uuid_t act;
  std::size_t announce_len;
  Grant grant;
  bool granted;
  std::uint32_t cookie;  // the grant's server_boot, echoed in every later request
  // The prefix the grant offered (length 0: none), and the first data call
  // this transfer sends: the one after the prefix when its digest is the
  // file's, else 1.
  ResumeOffer offer;
  std::uint32_t first_call;
  std::uint32_t calls;  // data calls
  CloseBody close;
  BodyDigest md;
  // The data call being read and digested in slices, into the buffer its
  // number picks: one of the open calls (its fragments go as their bytes are
  // ready) or the one after them; the digest runs over the body in order.
  std::uint32_t prep_call;  // 0: none
  int prep_buf;
  std::uint32_t prep_len;
  std::uint32_t prep_done;
  std::uint32_t prepped;  // data calls 1..prepped are read and digested
  bool digest_final;
  // The calls open: the first not known complete, j->call, and where the
  // listener holds two, the one after it; their sources and shapes.
  std::uint32_t call;
  std::uint32_t calls_open;  // what the listener holds (1 or 2)
  rpc__pkt_t* src[kSpanCalls];
  CallShape shape[kSpanCalls];
  std::uint64_t acked_bytes;  // of completed data calls
  // Once the closing call is known to have arrived, with nothing else to
  // send: when to ask again for the response (0: not yet), and the gap
  // before the ask after that.
  std::int64_t ask_at;
  std::int64_t ask_gap;
  // Outcome.
  bool ended;
  SendSummary sum;
  Congestion cong;
  SendBook book;
};

void end(SendJob* j, SendResult r, status_t st = 0, std::uint32_t cause = 0) {
  if (j->ended) return;
  j->ended = true;
  j->sum.result = r;
  j->sum.status = st;
  j->sum.cause = cause;
}

std::uint32_t close_call(const SendJob* j) { return j->calls + 1; }

void send_bare(SendJob* j, std::uint8_t ptype);
void build_fragment(SendJob* j, const Pick& p, std::uint32_t i);
void send_built(SendJob* j, std::uint32_t n);

// The sender stops while the listener holds the activity (the body cannot
// be read, the grant makes no sense): a quit lets the listener drop it at
// once rather than hold it until its idle limit.
void give_up(SendJob* j, SendResult r, status_t st = 0, std::uint32_t cause = 0) {
  if (j->ended) return;
  end(j, r, st, cause);
  send_bare(j, rpc__quit_ptype);
}

// Waits up to ns for the socket to become readable or to hold an error;
// what it holds (POLLIN, POLLERR), 0 on time-out. An interval-alarm tick
// ends the wait early, like a time-out not yet expired.
short wait_events(int sock, std::int64_t ns) {
  if (ns < 0) ns = 0;
  pollfd p = {sock, POLLIN, 0};
  const timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ppoll(&p, 1, &ts, nullptr) > 0 ? p.revents : 0;
}

// The socket's error queue: a port unreachable from the listener's own host
// starts the count towards kPeerGoneNs.
void take_icmp(SendJob* j) {
  const IcmpReport r = drain_icmp_errors(j->cfg.sock, j->cfg.peer);
  if (r.error == PeerError::kPortUnreachable) {
    ++j->sum.unreachable;
    book_unreachable(&j->book, now_ns());
  }
}

// ---- preparing data calls

void prep_start(SendJob* j, std::uint32_t call) {
  j->prep_call = call;
  j->prep_buf = static_cast<int>((call - 1) % kSegments);
  j->prep_len = call_shape(j->grant, call).length;
  j->prep_done = 0;
}

bool prep_pending(const SendJob* j) { return j->prep_call != 0 && j->prep_done < j->prep_len; }

// After preparing: a call read whole is done (the last one makes the digest
// final), and the next starts while its buffer is free: the open calls and
// the one after them, so that it is ready when the first is complete.
void prep_settle(SendJob* j) {
  for (;;) {
    if (j->prep_call != 0) {
      if (j->prep_done < j->prep_len) return;
      j->prepped = j->prep_call;
      j->prep_call = 0;
      if (j->prepped == j->calls && !j->digest_final) {
        j->digest_final = true;
        body_digest_final(&j->md);
        std::memcpy(j->close.digest, j->md.digest, sizeof j->close.digest);
        std::memcpy(j->sum.digest, j->md.digest, sizeof j->sum.digest);
        j->sum.digest_known = true;
        j->close.length = j->grant.length;
        encode_close(j->close, wire::body(j->closing));
        wire::set32(j->closing, wire::kSeq, close_call(j));
      }
    }
    const std::uint32_t next = j->prepped + 1;
    if (next > j->calls || next >= j->call + kSegments) return;
    prep_start(j, next);
  }
}

// Fragments of open call k (0 or 1) whose bytes are ready to go.
std::uint32_t ready_in(const SendJob* j, std::uint32_t k) {
  const std::uint32_t call = j->call + k;
  const CallShape& sh = j->shape[k];
  if (call == kAnnounceCall) return sh.frags;
  if (call > j->calls) return j->digest_final ? sh.frags : 0;
  if (call <= j->prepped) return sh.frags;
  if (call != j->prep_call) return 0;
  if (j->prep_done >= j->prep_len || sh.frag_len == 0) return sh.frags;
  return j->prep_done / sh.frag_len;
}

// Fragments of the open calls, counted through them in order, that may go.
std::uint32_t ready_frags(const SendJob* j) {
  const std::uint32_t first = ready_in(j, 0);
  if (first < j->shape[0].frags || book_calls(&j->book) < 2) return first;
  return first + ready_in(j, 1);
}

void prep_slice(SendJob* j) {
  const std::uint32_t left = j->prep_len - j->prep_done;
  const std::uint32_t n = left < kPrepSlice ? left : static_cast<std::uint32_t>(kPrepSlice);
  unsigned char* out = wire::body(j->seg[j->prep_buf]) + j->prep_done;
  const std::uint64_t offset = call_shape(j->grant, j->prep_call).offset + j->prep_done;
  if (!read_body(j->cfg.body, offset, n, out)) {
    give_up(j, SendResult::kReadFailed, 0, static_cast<std::uint32_t>(errno));
    j->prep_call = 0;
    return;
  }
  body_digest_update(&j->md, out, n);
  j->prep_done += n;
  prep_settle(j);
}

// The open call of fragment f of the span (0 or 1), and where it starts.
std::uint32_t span_call_of(const SendJob* j, std::uint32_t f) { return f >= j->book.call_frags[0] ? 1 : 0; }
std::uint32_t span_base(const SendJob* j, std::uint32_t k) { return k == 0 ? 0 : j->book.call_frags[0]; }

// The closing call's fragment in the span, or -1 when it is not open.
std::int32_t closing_frag(const SendJob* j) {
  if (!j->granted) return -1;
  if (j->call == close_call(j)) return 0;
  if (j->call + 1 == close_call(j) && book_calls(&j->book) == 2) return static_cast<std::int32_t>(j->book.call_frags[0]);
  return -1;
}

// ---- replies

void update_progress(const SendJob* j) {
  if (j->call == kAnnounceCall || j->call > j->calls) return;
  const std::uint32_t cum = j->book.cum < j->book.call_frags[0] ? j->book.cum : j->book.call_frags[0];
  std::uint64_t done = j->acked_bytes + std::uint64_t{cum} * j->grant.frag_size;
  if (done > j->grant.length) done = j->grant.length;
  progress().done.store(done);
  progress().extra.store(static_cast<std::uint32_t>(j->book.resends));
  progress().rtt_ns.store(j->book.have_rtt ? j->book.srtt : 0);
  progress().window.store(book_allowed(&j->book, j->cong.window()));
}

void take_grant(SendJob* j, const AckBody& a, const ResumeOffer& offer) {
  if (j->granted) return;
  if (a.frag_size == 0 || a.frag_size > j->proposed_frag || a.frags_per_call == 0 ||
      a.frags_per_call > j->proposed_per_call) {
    give_up(j, SendResult::kProtocolError, kStatusProtocolError);
    return;
  }
  j->grant.frag_size = a.frag_size;
  j->grant.frags_per_call = a.frags_per_call;
  j->calls = data_calls(j->grant);
  j->calls_open = a.calls_open >= kSpanCalls ? kSpanCalls : 1;
  if (j->calls == 0) {
    give_up(j, SendResult::kSetupFailed);
    return;
  }
  j->granted = true;
  j->offer = offer;
  j->sum.frag_size = a.frag_size;
  j->sum.frags_per_call = a.frags_per_call;
}

void take_ack(SendJob* j, const rpc__pkt_t* pkt, std::uint32_t k) {
  AckBody a;
  if (!decode_ack(wire::body(pkt), wire::body_len(pkt), wire::get8(pkt, wire::kDrep), &a)) {
    ++j->sum.ignored;
    return;
  }
  // Only the grant may carry bytes after its ranges: an offer, exactly.
  ResumeOffer offer{};
  bool offered = false;
  if (j->call == kAnnounceCall &&
      !decode_offer(wire::body(pkt), wire::body_len(pkt), wire::get8(pkt, wire::kDrep), a, &offered, &offer)) {
    ++j->sum.ignored;
    return;
  }
  const std::int64_t now = now_ns();
  const AckResult r = book_ack(&j->book, a, wire::get16(pkt, wire::kFragnum), now, k);
  if (!r.valid) {
    ++j->sum.ignored;
    return;
  }
  ++j->sum.acks;
  book_heard(&j->book, now);
  j->cong.on_ack(r.event);
  if (j->call == kAnnounceCall && book_complete(&j->book)) {
    j->cookie = wire::get32(pkt, wire::kServerBoot);
    take_grant(j, a, offer);
  }
  update_progress(j);
}

void take_response(SendJob* j, const rpc__pkt_t* pkt) {
  ResponseBody r;
  if (!decode_response(wire::body(pkt), wire::body_len(pkt), wire::get8(pkt, wire::kDrep), &r)) {
    ++j->sum.ignored;
    return;
  }
  rpc__get_pkt_body_st(pkt, &r.status);
  if (r.status != 0) {
    // A failure ends the transfer at any point: nothing is reported done.
    book_heard(&j->book, now_ns());
    j->sum.dups = r.dups;
    if (r.status == kStatusStoreFailed) {
      end(j, SendResult::kStoreFailed, r.status, r.cause);
    } else if (r.status == kStatusDigestMismatch) {
      end(j, SendResult::kDigestMismatch, r.status);
    } else {
      end(j, SendResult::kRejected, r.status);
    }
    return;
  }
  // Success is only the answer to this sender's own closing call, once sent.
  const std::int32_t closing = closing_frag(j);
  if (closing < 0 || wire::get32(pkt, wire::kSeq) != close_call(j) ||
      j->book.next_new <= static_cast<std::uint32_t>(closing)) {
    ++j->sum.ignored;
    return;
  }
  // A listener says 0 only for what it took whole: its own length and
  // digest, which equal the closing call's (it answers a mismatch with
  // kStatusDigestMismatch). A 0 for anything else is no answer of it.
  if (r.length != j->close.length || std::memcmp(r.digest, j->close.digest, sizeof r.digest) != 0) {
    ++j->sum.ignored;
    return;
  }
  book_heard(&j->book, now_ns());
  j->sum.dups = r.dups;
  // The name is shown: only one a listener would take as announced.
  if (r.name_len != 0 && valid_body_name(r.name, r.name_len)) {
    std::memcpy(j->sum.stored_name, r.name, r.name_len + 1u);
  }
  end(j, SendResult::kOk);
}

// The grant of a secure transfer: IK message 2, whose payload is the
// acknowledgement of call 0. It takes the body's place in the packet, and
// the session's protection covers everything after.
void take_grant_message(SendJob* j) {
  rpc__pkt_t* pkt = j->rbuf;
  unsigned char payload[kGrantMaxSize];
  const long n = read_grant(&j->hs, wire::body(pkt), wire::body_len(pkt), payload, sizeof payload, &j->session);
  if (n < 0) {
    ++j->sum.corrupt;
    return;
  }
  j->ctx = secure__context(j->session);
  pfm__inhibit_faults();
  if (j->seal_pool == nullptr) j->seal_pool = secure::cipher_pool_create(secure::cipher_helpers());
  pfm__enable_faults();
  std::memcpy(wire::body(pkt), payload, static_cast<std::size_t>(n));
  wire::set16(pkt, wire::kLen, static_cast<std::uint16_t>(n));
  sodium_memzero(payload, sizeof payload);
  take_ack(j, pkt, 0);
}

// A listener under load answers the initiation with a cookie for this
// sender's address (an empty grant): the initiation goes again at once,
// echoing it. The same cookie again changes nothing.
void take_cookie(SendJob* j) {
  const std::uint32_t cookie = wire::get32(j->rbuf, wire::kServerBoot);
  if (cookie == 0 || cookie == j->cookie || j->call != kAnnounceCall) {
    ++j->sum.ignored;
    return;
  }
  j->cookie = cookie;
  book_heard(&j->book, now_ns());
  build_fragment(j, Pick{0, book_sent(&j->book, 0, now_ns(), false), true}, 0);
  send_built(j, 1);
}

// With keys: whether the reply goes on to the transfer's checks. Before the
// grant only the grant and a refusal may come, unprotected; after it only
// what the session protects.
bool secure_reply(SendJob* j, rpc__encr_ctx_t* ctx) {
  const rpc__pkt_t* pkt = j->rbuf;
  const std::uint8_t ptype = wire::get8(pkt, wire::kPtype);
  if (j->session == nullptr) {
    if (ctx == nullptr && ptype == rpc__fack_ptype && wire::get8(pkt, wire::kAuthType) == kHandshakeAuth &&
        wire::get32(pkt, wire::kSeq) == kAnnounceCall) {
      if (wire::body_len(pkt) == 0) {
        take_cookie(j);
      } else {
        take_grant_message(j);
      }
      return false;
    }
    if (ctx == nullptr && ptype == rpc__reject_ptype && wire::get8(pkt, wire::kAuthType) == 0) return true;
    ++j->sum.ignored;
    return false;
  }
  if (ctx == nullptr || secure__session_of(ctx) != j->session) {
    ++j->sum.ignored;
    return false;
  }
  return true;
}

void take_reply(SendJob* j, const rpc__addr_t& from, rpc__encr_ctx_t* ctx) {
  const rpc__pkt_t* pkt = j->rbuf;
  const uuid_t act = header_uuid(pkt, wire::kActuid);
  const std::uint8_t ptype = wire::get8(pkt, wire::kPtype);
  // Only a refusal may come unprotected: it ends the transfer, nothing more.
  if (!same_endpoint(from, j->cfg.peer) || uuid__equal(&act, &j->act) == 0 ||
      (j->cfg.integrity && ctx == nullptr && ptype != rpc__reject_ptype)) {
    ++j->sum.ignored;
    return;
  }
  if (j->cfg.secure != nullptr && !secure_reply(j, ctx)) return;
  switch (ptype) {
    case rpc__fack_ptype:
      if (wire::get32(pkt, wire::kSeq) == j->call) {
        take_ack(j, pkt, 0);
      } else if (book_calls(&j->book) == 2 && wire::get32(pkt, wire::kSeq) == j->call + 1) {
        take_ack(j, pkt, 1);
      } else {
        ++j->sum.ignored;
      }
      break;
    case rpc__response_ptype:
      take_response(j, pkt);
      break;
    case rpc__reject_ptype: {
      status_t st = kStatusProtocolError;
      if (wire::body_len(pkt) >= 4) rpc__get_pkt_body_st(pkt, &st);
      book_heard(&j->book, now_ns());
      end(j, SendResult::kRejected, st);
      break;
    }
    default:
      ++j->sum.ignored;
      break;
  }
}

// Takes one reply if one is waiting; false when none was.
bool receive_one(SendJob* j) {
  rpc__addr_t from;
  std::memset(&from, 0, sizeof from);
  rpc__encr_ctx_t* ctx = nullptr;
  const int code = recv_pkt(j->cfg.sock, j->rbuf, kRecvCapacity, &from, &ctx);
  if (code == rpc__recv_nothing) return false;
  if (code == rpc__recv_failed) take_icmp(j);
  if (code == rpc__recv_decrypt_bad) ++j->sum.corrupt;
  if (code == rpc__unpack_ok) take_reply(j, from, ctx);
  return true;
}

void drain(SendJob* j) {
  while (!j->ended && receive_one(j)) {
  }
}

// ---- sending

// Whether fragments are sealed as they are built: once the session is open,
// and not under the lossy simulation (which repeats packets as they were
// before their encryption).
bool seals(const SendJob* j) {
  return j->session != nullptr && j->ctx == secure__context(j->session) && rpc__lossy == 0;
}

// Builds the fragment of pick p in packet buffer i: a copy of the call's
// bytes, or with the session, a seal job that reads them where they are.
void build_fragment(SendJob* j, const Pick& p, std::uint32_t i) {
  rpc__pkt_t* frag = j->out[i];
  const std::uint32_t k = span_call_of(j, p.frag);
  const CallShape& sh = j->shape[k];
  const std::uint32_t f = p.frag - span_base(j, k);
  const std::uint32_t size = sh.frag_len == 0 ? 1 : sh.frag_len;
  const bool seal = seals(j);
  const unsigned char* body = seal ? fill_frag_header(j->src[k], sh.length, f, size, frag) : nullptr;
  if (!seal) rpc__fill_frag(j->src[k], sh.length, f, size, frag);
  wire::set16(frag, wire::kAhint, static_cast<std::uint16_t>(p.serial));
  wire::set32(frag, wire::kServerBoot, j->cookie);
  if (p.ask) {
    wire::set8(frag, wire::kFlags, static_cast<std::uint8_t>(wire::get8(frag, wire::kFlags) | kFlagWantAck));
    ++j->sum.blasts;
  }
  j->sealed = seal;
  if (seal) {
    status_t st = 0;
    if (!secure::seal_prepare(j->session, frag, body, &j->seal[i], &st)) pfm__signal(&st);
  }
  j->slot[i].pkt = frag;
  j->slot[i].to = &j->cfg.peer;
  j->slot[i].result = 0;
}

// While the helpers seal a batch: the next bytes of the call being
// prepared, which no fragment being sealed holds (those go only once read).
bool prep_meanwhile(void* arg) {
  auto* j = static_cast<SendJob*>(arg);
  if (j->ended || !prep_pending(j)) return false;
  prep_slice(j);
  return true;
}

// Sends the n fragments built, in one batched send (segmented where they are
// of one length); sealed ones are sealed first, on the pool. A failed send
// is a lost fragment: the acknowledgements will show it. When tracing, no
// fault may land inside a trace line's name lookup.
void send_built(SendJob* j, std::uint32_t n) {
  rpc__encr_ctx_t* ctx = j->ctx;
  if (j->sealed) {
    secure::cipher_pool_run(j->seal_pool, j->seal, n, {prep_meanwhile, j});
    ctx = secure__sealed_context(j->session);
    j->sealed = false;
  }
  const bool traced = rpc__debug != 0;
  if (traced) pfm__inhibit_faults();
  corvane::rpc::sendto_batch(j->cfg.sock, j->slot, n, ctx);
  if (traced) pfm__enable_faults();
  j->sum.datagrams += n;
}

// Collects up to kBatch fragments the window and the pacing let go now,
// then sends them. Returns how many went.
std::uint32_t send_batch(SendJob* j) {
  Pick pick[kBatch];
  std::uint32_t n = 0;
  const std::int64_t now = now_ns();
  const std::uint32_t allowed = book_allowed(&j->book, j->cong.window());
  const std::uint32_t ready = ready_frags(j);
  while (n < kBatch && j->book.in_flight < allowed && j->cong.next_send_ns() <= now) {
    const std::int32_t f = book_next(&j->book);
    if (f < 0) break;
    const auto frag = static_cast<std::uint32_t>(f);
    const bool fresh = j->book.frag[frag].state == FragState::kUnsent;
    if (fresh && frag >= ready) break;  // its bytes are still being read
    pick[n].frag = frag;
    pick[n].serial = book_sent(&j->book, frag, now, false);
    const std::uint32_t call = j->call + span_call_of(j, frag);
    if (fresh && call != kAnnounceCall && call <= j->calls) ++j->sum.fragments;
    j->cong.on_sent(now, j->book.in_flight);
    ++n;
  }
  if (n == 0) return 0;
  const bool nothing_more = book_next(&j->book) < 0;
  if (nothing_more) j->book.frag[pick[n - 1].frag].app_limited = true;
  const bool last_for_now = nothing_more || j->book.in_flight >= allowed;
  for (std::uint32_t i = 0; i < n; ++i) {
    pick[i].ask = book_should_ask(&j->book, allowed, now, i + 1 == n && last_for_now);
  }
  for (std::uint32_t i = 0; i < n; ++i) build_fragment(j, pick[i], i);
  send_built(j, n);
  return n;
}

// A time-out's probes go at once, past the window and the pacing, each
// asking for an acknowledgement.
void send_probes(SendJob* j, const TimeoutResult& t, std::int64_t now) {
  for (std::uint32_t i = 0; i < t.probes; ++i) {
    build_fragment(j, Pick{t.probe[i], book_sent(&j->book, t.probe[i], now, false), true}, i);
    j->cong.on_sent(now, j->book.in_flight);
  }
  send_built(j, t.probes);
}

void check_silence(SendJob* j, std::int64_t now) {
  switch (book_silence(&j->book, now)) {
    case Silence::kNoFirstAnswer:
      end(j, SendResult::kNoAnswer);
      break;
    case Silence::kStopped:
      end(j, SendResult::kStopped);
      break;
    case Silence::kGone:
      end(j, SendResult::kPeerGone);
      break;
    case Silence::kFine:
      break;
  }
}

// Whether the closing call is known to have arrived and nothing else is
// outstanding or waiting to go: the listener is storing the body.
bool awaiting_response(SendJob* j) {
  // Once it was acknowledged, an ask in flight is no fragment to time out.
  if (j->ask_at != 0) return book_next(&j->book) < 0;
  const std::int32_t closing = closing_frag(j);
  return closing >= 0 && j->book.frag[closing].state == FragState::kArrived && book_complete(&j->book) &&
         book_next(&j->book) < 0;
}

// While the listener stores the body the closing call goes again at
// growing gaps, from kAskAgainNs to kMaxRtoNs, to ask for the response (or
// draw it again if it was lost): no time-out, nothing for the path model.
std::int64_t next_ask(SendJob* j, std::int64_t now) {
  if (j->ask_at == 0) {
    j->ask_gap = kAskAgainNs;
    j->ask_at = now + j->ask_gap;
  }
  return j->ask_at;
}

void ask_again(SendJob* j, std::int64_t now) {
  book_requeue(&j->book, static_cast<std::uint32_t>(closing_frag(j)));
  j->ask_gap = j->ask_gap * 2 < kMaxRtoNs ? j->ask_gap * 2 : kMaxRtoNs;
  j->ask_at = now + j->ask_gap;
}

// Nothing can go now: wait for a reply, the time-out, the pacing or the
// silence limit, preparing the next call meanwhile.
void wait_a_while(SendJob* j) {
  const std::int64_t now = now_ns();
  std::int64_t until = book_silence_deadline(&j->book);
  const bool awaiting = awaiting_response(j);
  const std::int64_t timeout_at = awaiting ? next_ask(j, now) : book_deadline(&j->book);
  if (timeout_at < until) until = timeout_at;
  const std::int64_t pace_at = j->cong.next_send_ns();
  if (pace_at > now && pace_at < until && book_next(&j->book) >= 0) until = pace_at;
  if (prep_pending(j)) {
    const short ev = wait_events(j->cfg.sock, 0);
    if ((ev & POLLERR) != 0) take_icmp(j);
    if ((ev & POLLIN) != 0) {
      drain(j);
    } else {
      prep_slice(j);
    }
    check_silence(j, now_ns());
    return;
  }
  const short ev = wait_events(j->cfg.sock, until - now);
  if ((ev & POLLERR) != 0) take_icmp(j);
  if ((ev & POLLIN) != 0) drain(j);
  if (ev != 0) {
    check_silence(j, now_ns());
    return;
  }
  const std::int64_t after = now_ns();
  check_silence(j, after);
  if (j->ended || after < timeout_at) return;
  if (awaiting) {
    ask_again(j, after);
    return;
  }
  const TimeoutResult t = book_timeout(&j->book, after, randombytes_uniform(1000));
  j->cong.on_timeout(after, t.persistent);
  if (t.probes > 0) {
    send_probes(j, t, after);
    return;
  }
  // Nothing outstanding: the closing call's fragment arrived but no
  // response did (it was acknowledged early, or the response was lost).
  // Ask again, until the response comes or the silence limit passes.
  const std::int32_t closing = closing_frag(j);
  if (closing >= 0 && j->book.frag[closing].state == FragState::kArrived) {
    book_requeue(&j->book, static_cast<std::uint32_t>(closing));
  }
}

// The source packet of call (open call k): the announcement, a prepared
// data segment or the closing body (once every data call has been digested).
void take_source(SendJob* j, std::uint32_t call, std::uint32_t k) {
  if (call == kAnnounceCall) {
    j->src[k] = j->announce;
    j->shape[k] = announce_shape(j->announce_len);
  } else if (call <= j->calls) {
    // Its preparation is under way or done; fragments go as it proceeds.
    j->src[k] = j->seg[(call - 1) % kSegments];
    j->shape[k] = call_shape(j->grant, call);
    wire::set32(j->src[k], wire::kSeq, call);
  } else {
    j->src[k] = j->closing;
    j->shape[k] = call_shape(j->grant, call);
  }
}

// Opens the call after the first where the listener holds two.
void open_second(SendJob* j) {
  if (book_calls(&j->book) != 1 || j->calls_open < 2 || j->call == kAnnounceCall || j->call >= close_call(j)) return;
  take_source(j, j->call + 1, 1);
  book_add_call(&j->book, j->shape[1].frags);
  ++rpc__stats.calls_out;
}

void open_first(SendJob* j, std::uint32_t call) {
  j->call = call;
  take_source(j, call, 0);
  book_begin_call(&j->book, j->shape[0].frags, now_ns());
  ++rpc__stats.calls_out;
  open_second(j);
  if (call != kAnnounceCall) prep_settle(j);
}

// The first open call is complete: the second (if open) becomes the first
// and the one after it opens, else the next call opens alone.
void next_calls(SendJob* j) {
  j->acked_bytes += j->shape[0].length;
  if (book_calls(&j->book) == 1) {
    open_first(j, j->call + 1);
    return;
  }
  book_drop_first(&j->book);
  ++j->call;
  j->src[0] = j->src[1];
  j->shape[0] = j->shape[1];
  open_second(j);
  prep_settle(j);
}

void pump(SendJob* j) {
  if (send_batch(j) > 0) {
    drain(j);
  } else {
    wait_a_while(j);
  }
}

void run_announcement(SendJob* j) {
  open_first(j, kAnnounceCall);
  while (!j->ended && !book_complete(&j->book)) pump(j);
}

// The data calls and the closing call; it ends with the response (or a
// failure).
void run_calls(SendJob* j) {
  open_first(j, j->first_call);
  while (!j->ended) {
    if (j->call <= j->calls && book_first_complete(&j->book)) {
      next_calls(j);
      continue;
    }
    pump(j);
  }
}

// The grant's offer is taken when this body's first offer.length bytes
// have the offered digest: they go into the body's digest (the closing
// call's covers the whole body), and the calls after them are sent. An
// offer that is no whole number of calls, or leaves fewer than kOpenCalls
// calls before it or none after it, or one for a sender that announced
// kAnnounceNoResume, is not taken: the body goes from call 1.
void take_offer(SendJob* j) {
  const std::uint64_t per_call = std::uint64_t{j->grant.frag_size} * j->grant.frags_per_call;
  const std::uint64_t length = j->offer.length;
  if (length == 0 || (j->cfg.body.flags & (kAnnounceNoResume | kAnnounceTree)) != 0 || length % per_call != 0 ||
      length / per_call < kOpenCalls || length / per_call >= j->calls) {
    return;
  }
  unsigned char* buf = wire::body(j->seg[0]);
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t n = length - at < per_call ? static_cast<std::size_t>(length - at) : static_cast<std::size_t>(per_call);
    if (!read_body(j->cfg.body, at, n, buf)) {
      give_up(j, SendResult::kReadFailed, 0, static_cast<std::uint32_t>(errno));
      return;
    }
    body_digest_update(&j->md, buf, n);
    at += n;
  }
  BodyDigest prefix;
  std::memcpy(static_cast<void*>(&prefix), &j->md, sizeof prefix);
  body_digest_final(&prefix);
  if (std::memcmp(prefix.digest, j->offer.digest, sizeof j->offer.digest) != 0) {
    body_digest_init(&j->md);
    return;
  }
  const auto calls = static_cast<std::uint32_t>(length / per_call);
  j->first_call = calls + 1;
  j->prepped = calls;
  j->acked_bytes = length;
  j->sum.resumed_at = length;
}

void start_buffers(SendJob* j) {
  for (rpc__pkt_t* volatile& out : j->out) alloc_pkt(&out, j->proposed_frag + kMaxTrailer);
  alloc_pkt(&j->rbuf, kRecvCapacity);
  alloc_pkt(&j->announce, static_cast<unsigned>(secure::kFirstMessageOverhead + secure::kTai64nLen +
                                                kAnnounceFixedSize + kMaxNameLen));
  alloc_pkt(&j->closing, kCloseBodySize);
}

// With keys the announcement travels as the payload of the initiation,
// behind a time stamp: the initiation is call 0's one fragment, the same
// bytes however often it is sent.
void seal_announcement(SendJob* j) {
  unsigned char plain[kAnnounceFixedSize + kMaxNameLen];
  std::memcpy(plain, wire::body(j->announce), j->announce_len);
  const long n = write_initiation(&j->hs, *j->cfg.secure, j->act, plain, j->announce_len, wire::body(j->announce),
                                  secure::kFirstMessageOverhead + secure::kTai64nLen + sizeof plain);
  sodium_memzero(plain, sizeof plain);
  if (n < 0) {
    end(j, SendResult::kSetupFailed);
    return;
  }
  j->announce_len = static_cast<std::size_t>(n);
  wire::set16(j->announce, wire::kLen, static_cast<std::uint16_t>(n));
  wire::set8(j->announce, wire::kAuthType, kHandshakeAuth);
}

void build_announcement(SendJob* j) {
  AnnounceBody a{};
  a.length = j->cfg.body.length;
  a.frag_size = static_cast<std::uint16_t>(j->proposed_frag);
  a.frags_per_call = static_cast<std::uint16_t>(j->proposed_per_call);
  a.flags = j->cfg.body.flags;
  a.mode = j->cfg.body.mode;
  a.mtime_nsec = j->cfg.body.mtime_nsec;
  a.mtime_sec = j->cfg.body.mtime_sec;
  const char* name = j->cfg.body.name != nullptr ? j->cfg.body.name : "";
  std::size_t n = std::strlen(name);
  // Without a usable name, the one the listener would make: a nameless
  // announcement is smaller than its grant, which a listener sends only
  // once it has heard as many bytes.
  char generated[kMaxNameLen + 1];
  if (n == 0 || n > kMaxNameLen) {
    generated_name(j->act, generated, sizeof generated);
    name = generated;
    n = std::strlen(name);
  }
  a.name_len = static_cast<std::uint16_t>(n);
  std::memcpy(a.name, name, n);
  j->announce_len = kAnnounceFixedSize + n;
  set_header(j->announce, rpc__request_ptype, j->act, kAnnounceCall, kOpAnnounce,
             static_cast<std::uint16_t>(j->announce_len));
  encode_announce(a, wire::body(j->announce));
  set_header(j->closing, rpc__request_ptype, j->act, 0, kOpClose, kCloseBodySize);
  if (j->cfg.secure != nullptr) seal_announcement(j);
}

void run_send_job(SendJob* j) {
  // A fault may unwind through here: no objects with destructors.
  start_buffers(j);
  // A new UUID may look the host's name up: no fault may land in there and
  // leave the resolver's locks held.
  pfm__inhibit_faults();
  uuid__gen(&j->act);
  pfm__enable_faults();
  build_announcement(j);
  if (j->ended) return;
  j->grant.length = j->cfg.body.length;
  const std::int64_t start = now_ns();
  book_start(&j->book, start);
  // The probe cycle's first phase and the time-outs' spread come from the
  // system's random source (through libsodium, made ready here).
  const std::uint32_t draw = sodium_init() >= 0 ? randombytes_random() : 0;
  new (&j->cong) Congestion(j->proposed_frag + static_cast<std::uint32_t>(rpc__pkt_hdr_size), start, draw);
  if (j->cfg.progress != nullptr) {
    j->progress_on = true;
    progress_begin(j->cfg.progress, j->cfg.body.length);
  }
  run_announcement(j);
  if (j->ended) return;
  if (!j->granted) {
    end(j, SendResult::kProtocolError, kStatusProtocolError);
    return;
  }
  const unsigned seg = j->grant.frag_size * j->grant.frags_per_call;
  const std::uint32_t segments = j->calls < kSegments ? j->calls : kSegments;
  for (std::uint32_t i = 0; i < segments; ++i) {
    alloc_pkt(&j->seg[i], seg);
    set_header(j->seg[i], rpc__request_ptype, j->act, 1, kOpData, 0);
  }
  body_digest_init(&j->md);
  j->first_call = 1;
  take_offer(j);
  if (j->ended) return;
  run_calls(j);
}

void release_job(SendJob* j) {
  if (j->progress_on) {
    j->progress_on = false;
    progress_end();
  }
  // The helpers are idle outside cipher_pool_run, which no landing interrupts.
  secure::cipher_pool_destroy(j->seal_pool);
  j->seal_pool = nullptr;
  for (rpc__pkt_t* volatile& out : j->out) release_pkt(&out);
  release_pkt(&j->rbuf);
  release_pkt(&j->announce);
  release_pkt(&j->closing);
  for (rpc__pkt_t* volatile& seg : j->seg) release_pkt(&seg);
  // The keys go with the transfer, however it ended.
  secure::handshake_clear(&j->hs);
  secure__close(j->session);
  j->session = nullptr;
  j->ctx = nullptr;
}

// A bare packet of the activity (ack, quit) from the sending buffer.
void send_bare(SendJob* j, std::uint8_t ptype) {
  rpc__pkt_t* pkt = j->out[0];
  if (pkt == nullptr) return;
  set_header(pkt, ptype, j->act, j->call, kOpClose, 0);
  wire::set32(pkt, wire::kServerBoot, j->cookie);
  send_pkt(j->cfg.sock, pkt, &j->cfg.peer, j->ctx);
}

// In a fault landing: the quit goes out untraced, since a trace line looks
// the peer's name up, and the fault may have left that lookup's locks held.
void send_quit_in_landing(SendJob* j) {
  const std::int32_t debug = rpc__debug;
  rpc__debug = 0;
  send_bare(j, rpc__quit_ptype);
  rpc__debug = debug;
  if (debug != 0) {
    char line[120] = "(corvane send) quit sent to ";
    const std::size_t at = std::strlen(line);
    numeric_name(j->cfg.peer, line + at, sizeof line - at - 1);
    const std::size_t n = std::strlen(line);
    line[n] = '\n';
    write_all(2, line, n + 1);
  }
}

// The caller holds faults back around run_send (pfm__inhibit_faults once):
// they are taken here only, inside the handler, whose landing releases
// everything; setup and teardown run with them held. A caller that holds
// none has them taken throughout.
void send_guarded(SendJob* j) {
  const bool lent = pfm__fault_inh_count == 1;
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    // Faults stay held back here until pfm__enable below, which returns to
    // the caller's depth.
    send_quit_in_landing(j);
    release_job(j);
    pfm__enable();
    j->ended = false;
    end(j, SendResult::kFault, st);
    return;
  }
  if (lent) pfm__enable_faults();
  run_send_job(j);
  if (j->sum.result == SendResult::kOk && j->ended) send_bare(j, rpc__ack_ptype);
  pfm__inhibit_faults();
  release_job(j);
  if (!lent) pfm__enable_faults();
  pfm___rls_cleanup(&rec, &st);
}

// The fragment to propose: the caller's choice, the default under the lossy
// simulation, or what the route to the peer carries in one datagram (its MTU less the IP and UDP headers and
// `overhead`, the packet's header and trailer), at most kMaxDatagram a
// datagram and never below `floor`, the size every peer accepts.
std::uint32_t proposed_frag_size(const SendConfig& c, std::uint32_t overhead, std::uint32_t floor) {
  const std::uint32_t most = kMaxDatagram - overhead;
  if (c.frag_size != 0) return c.frag_size < most ? c.frag_size : most;
  // The lossy simulation holds back and repeats packets of the family's
  // size only: under it, the default fragment keeps all it does.
  if (rpc__lossy) return floor;
  constexpr std::uint32_t kIpUdpHeaders = 28;
  int mtu = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    socklen_t len = sizeof mtu;
    if (connect(fd, &c.peer.sa, sizeof(sockaddr_in)) != 0 || getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) != 0) {
      mtu = 0;
    }
    close(fd);
  }
  if (mtu <= 0 || static_cast<std::uint32_t>(mtu) < kIpUdpHeaders + overhead + floor) return floor;
  const std::uint32_t carried = static_cast<std::uint32_t>(mtu) - kIpUdpHeaders - overhead;
  return carried < most ? carried : most;
}

}  // namespace

SendResult run_send(const SendConfig& c, SendSummary* out) {
  std::memset(out, 0, sizeof *out);
  out->bytes = c.body.length;
  // The record is large (per-fragment tables); it lives on the heap.
  void* mem = std::calloc(1, sizeof(SendJob));
  if (mem == nullptr) {
    out->result = SendResult::kSetupFailed;
    out->cause = ENOMEM;
    return out->result;
  }
  SendJob* j = static_cast<SendJob*>(mem);
  j->cfg = c;
  j->sum.secure = c.secure != nullptr;
  // Replies are drained until none is left.
  const int flags = fcntl(c.sock, F_GETFL);
  if (flags >= 0) fcntl(c.sock, F_SETFL, flags | O_NONBLOCK);
  // A closed port on the listener's host is reported, not only silence.
  enable_icmp_errors(c.sock);
  const BufferSize snd = size_socket_buffer(c.sock, BufferKind::kSend, kSendBufferBytes);
  const BufferSize rcv = size_socket_buffer(c.sock, BufferKind::kReceive, kReceiveBufferBytes);
  j->sum.sndbuf_requested = snd.requested;
  j->sum.sndbuf_obtained = snd.obtained;
  j->sum.rcvbuf_requested = rcv.requested;
  j->sum.rcvbuf_obtained = rcv.obtained;
  j->ctx = c.integrity ? integrity_context() : nullptr;
  status_t st = 0;
  const std::uint32_t max_pkt = socket__max_pkt_size(c.peer.sa.sa_family, &st);
  const std::uint32_t trailer = c.secure != nullptr ? kSecureTrailer : c.integrity ? kIntegrityTrailer : 0;
  const std::uint32_t overhead = rpc__pkt_hdr_size + trailer;
  if (st != 0 || max_pkt < overhead + kAnnounceFixedSize + kMaxNameLen || max_pkt - overhead > 0xFFFF) {
    j->sum.result = SendResult::kSetupFailed;
    j->sum.status = st;
  } else {
    j->proposed_frag = proposed_frag_size(c, overhead, max_pkt - overhead);
    j->proposed_per_call = c.frags_per_call == 0 || c.frags_per_call > kMaxFragsPerCall ? kMaxFragsPerCall
                                                                                         : c.frags_per_call;
    if (data_calls(Grant{c.body.length, j->proposed_frag, 1}) == 0) {
      j->sum.result = SendResult::kSetupFailed;
    } else {
      const std::int64_t start = now_ns();
      send_guarded(j);
      j->sum.elapsed_ns = now_ns() - start;
      j->sum.resends = j->book.resends;
      j->sum.timeouts = j->book.timeouts;
    }
  }
  j->sum.bytes = c.body.length;
  *out = j->sum;
  std::free(mem);
  return out->result;
}

}  // namespace corvane::transfer
