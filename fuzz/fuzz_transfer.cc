// The transfer protocol's two ends driven by hostile datagram sequences.
//
// Listener: one honest transfer (of one call or many, sending ahead into
// the next call and the close before the current call is complete) runs
// through the listener's protocol core while the input interleaves hostile datagrams (every field chosen, every
// packet type, from other addresses, for the honest activity and others),
// replays of the honest sender's earlier packets (from its own address too)
// and clock steps. Checked: the honest transfer completes with its own
// length and digest, the listener reports it received exactly once and
// nothing else as received whose close it did not get; activities and
// buffered bytes stay within their bounds; everything is released at the
// end.
//
// Secure listener (secure_listener_fuzz.h): the core with keys, an honest
// sender with an authorized key beside hostile initiations, replays and
// altered protected datagrams.
//
// Sender: its bookkeeping takes acknowledgements decoded from the input
// between sends. Checked: the fragment counts agree with the states, no
// fragment that was never sent is taken as arrived, the cumulative point is
// the first fragment not known to have arrived.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "secure_listener_fuzz.h"
#include "rpc_util/wire.h"
#include "transfer/body_digest.h"
#include "transfer/codec.h"
#include "transfer/listener.h"
#include "transfer/send_book.h"
#include "transfer/source.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::fuzz::Input;

constexpr std::uint32_t kMaxTransfers = 3;
constexpr std::uint64_t kMaxCall = 2 * 64 * 944;
constexpr std::uint64_t kMaxBuffer = 5 * 64 * 944;
constexpr std::int64_t kMs = 1'000'000;

rpc__addr_t address(std::uint16_t port) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(0x7f000001);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

struct Captured {
  uuid_t act;
  bool to_honest;  // addressed to the honest sender
  std::uint8_t ptype;
  std::uint32_t seq;
  status_t status;
  AckBody ack;
  ResponseBody resp;
};

struct World {
  std::vector<Captured> replies;
  int received_honest = 0;
  int received_other = 0;
  uuid_t honest{};
  rpc__addr_t honest_from{};
};
World* g_world = nullptr;

void capture(void* user, rpc__pkt_t* r, rpc__addr_t* to, int, rpc__encr_ctx_t*) {
  auto* w = static_cast<World*>(user);
  Captured c{};
  c.to_honest = std::memcmp(&to->sa, &w->honest_from.sa, sizeof(sockaddr_in)) == 0;
  std::memcpy(&c.act, wire::bytes(r) + wire::kActuid, sizeof c.act);
  c.ptype = wire::get8(r, wire::kPtype);
  c.seq = wire::get32(r, wire::kSeq);
  const std::uint8_t drep0 = rpc__local_drep.int_char_rep;
  if (c.ptype == rpc__fack_ptype) FUZZ_CHECK(decode_ack(wire::body(r), wire::body_len(r), drep0, &c.ack));
  if (c.ptype == rpc__response_ptype) {
    FUZZ_CHECK(decode_response(wire::body(r), wire::body_len(r), drep0, &c.resp));
    rpc__get_pkt_body_st(r, &c.status);
  }
  if (c.ptype == rpc__reject_ptype) rpc__get_pkt_body_st(r, &c.status);
  w->replies.push_back(c);
}

void report(const ListenEvent& e, void*) {
  if (e.kind != ListenEventKind::kReceived) return;
  if (uuid__equal(&e.act, &g_world->honest) != 0) {
    ++g_world->received_honest;
  } else {
    ++g_world->received_other;
  }
}

// The honest sender, step by step: every call's fragments in order, every
// third datagram one of the next call's (the close too) while the listener
// holds two calls; then, until an acknowledgement shows the call complete,
// again those no acknowledgement has shown arrived, each asking for one; the
// close until the response comes. Like a real sender it resends only what it
// does not know to have arrived, and asks when it does: every datagram is new
// to the listener or draws an answer that tells the sender more, so a slow
// input clock never makes it look stalled.
enum class Known : std::uint8_t { kUnsent, kSent, kArrived };

struct Honest {
  uuid_t act;
  rpc__addr_t from;
  std::vector<unsigned char> body;
  std::uint16_t frag_size = 944;
  unsigned char digest[16];
  bool granted = false;
  Grant grant{};
  std::uint32_t call = 0;
  // What the sender knows of each fragment of call ([0]) and call + 1 ([1]),
  // and where its resends of each go on from.
  std::vector<Known> known[2];
  std::uint32_t resend_at[2] = {0, 0};
  std::uint16_t serial = 0;
  bool done = false;
  ResponseBody resp{};
  std::vector<std::vector<unsigned char>> sent;  // the latest datagrams, for replays
};

rpc__pkt_t* as_pkt(unsigned char* b) { return reinterpret_cast<rpc__pkt_t*>(b); }

// Starts the book of the call in slot i (call + i): nothing of it sent.
void open_slot(Honest* h, int i) {
  const std::uint32_t call = h->call + static_cast<std::uint32_t>(i);
  const std::uint32_t n = call <= data_calls(h->grant) + 1 ? call_shape(h->grant, call).frags : 0;
  h->known[i].assign(n, Known::kUnsent);
  h->resend_at[i] = 0;
}

// The next call becomes the current one.
void advance(Honest* h) {
  ++h->call;
  h->known[0] = std::move(h->known[1]);
  h->resend_at[0] = h->resend_at[1];
  open_slot(h, 1);
}

// What an acknowledgement of the call in slot i shows arrived.
void take_ack(Honest* h, int i, const AckBody& a) {
  std::vector<Known>& k = h->known[i];
  for (std::uint32_t f = 0; f < a.cum && f < k.size(); ++f) k[f] = Known::kArrived;
  for (std::uint16_t r = 0; r < a.ranges; ++r) {
    for (std::uint32_t f = a.range[r].start; f < a.range[r].end && f < k.size(); ++f) k[f] = Known::kArrived;
  }
}

// The fragment of slot i to send next: the first never sent, else one sent
// but not shown arrived (*resend then), else -1.
std::int64_t pick(Honest* h, int i, bool* resend) {
  const std::vector<Known>& k = h->known[i];
  const auto unsent = std::find(k.begin(), k.end(), Known::kUnsent);
  *resend = false;
  if (unsent != k.end()) return unsent - k.begin();
  for (std::size_t n = 0; n < k.size(); ++n) {
    const std::uint32_t f = static_cast<std::uint32_t>((h->resend_at[i] + n) % k.size());
    if (k[f] == Known::kSent) {
      h->resend_at[i] = f + 1;
      *resend = true;
      return f;
    }
  }
  return -1;
}

void build(unsigned char* buf, const uuid_t& act, std::uint8_t ptype, std::uint32_t seq, std::uint16_t opnum,
           std::uint16_t frag, std::uint8_t flags, std::uint16_t ahint, const unsigned char* body, std::uint16_t len) {
  rpc__pkt_t* p = as_pkt(buf);
  set_header(p, ptype, act, seq, opnum, len);
  std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
  wire::set8(p, wire::kFlags, flags);
  wire::set16(p, wire::kFragnum, frag);
  wire::set16(p, wire::kAhint, ahint);
  if (len != 0) std::memcpy(wire::body(p), body, len);
}

void take_replies(Honest* h, World* w) {
  for (const Captured& c : w->replies) {
    if (!c.to_honest) continue;
    FUZZ_CHECK(uuid__equal(&c.act, &h->act) != 0);
    if (c.ptype == rpc__fack_ptype) FUZZ_CHECK(c.ack.calls_open == kOpenCalls);
    if (c.ptype == rpc__fack_ptype && h->granted && (c.seq == h->call || c.seq == h->call + 1)) {
      take_ack(h, static_cast<int>(c.seq - h->call), c.ack);
    }
    if (c.ptype == rpc__fack_ptype && c.seq == h->call && (c.ack.flags & kAckComplete) != 0) {
      if (h->call == kAnnounceCall && !h->granted) {
        FUZZ_CHECK(c.ack.frag_size >= 1 && c.ack.frag_size <= h->frag_size);
        FUZZ_CHECK(c.ack.frags_per_call >= 1 && std::uint64_t{c.ack.frags_per_call} * c.ack.frag_size <= kMaxCall);
        h->grant = Grant{h->body.size(), c.ack.frag_size, c.ack.frags_per_call};
        // Two calls' buffers within the bound when there are two or more.
        if (data_calls(h->grant) > 1) {
          FUZZ_CHECK(2 * std::uint64_t{c.ack.frags_per_call} * c.ack.frag_size <= kMaxCall);
        }
        h->granted = true;
        h->call = 1;
        open_slot(h, 0);
        open_slot(h, 1);
      } else if (h->call <= data_calls(h->grant)) {
        advance(h);
      }
    }
    if (c.ptype == rpc__response_ptype) {
      FUZZ_CHECK(c.status == 0);  // nothing makes the honest transfer fail
      h->resp = c.resp;
      h->done = true;
    }
    FUZZ_CHECK(c.ptype != rpc__reject_ptype);
  }
  w->replies.clear();
}

void honest_step(Honest* h, World* w, ListenCore* core, std::int64_t now) {
  if (h->done) return;
  alignas(8) unsigned char buf[2048];
  const std::uint16_t serial = ++h->serial;
  const std::uint8_t want = kFlagWantAck;
  const std::uint32_t calls = h->granted ? data_calls(h->grant) : 0;
  // The slot this datagram is for, and its fragment.
  int slot = h->call != kAnnounceCall && h->call <= calls && serial % 3 == 0 ? 1 : 0;
  bool resend = false;
  std::int64_t pick_f = h->call == kAnnounceCall ? 0 : pick(h, slot, &resend);
  if (pick_f < 0 && slot == 1) {
    // Nothing of the next call is left to send or to ask about.
    slot = 0;
    pick_f = pick(h, slot, &resend);
  }
  if (pick_f < 0) {
    // Every fragment of the call shown arrived, its completion not yet: ask.
    pick_f = 0;
    resend = true;
  }
  const std::uint32_t call = h->call + static_cast<std::uint32_t>(slot);
  if (h->call == kAnnounceCall) {
    AnnounceBody a{h->body.size(), h->frag_size, 32767, 0, ""};
    unsigned char b[kAnnounceFixedSize];
    encode_announce(a, b);
    build(buf, h->act, rpc__request_ptype, 0, kOpAnnounce, 0, rpc__pf_frag | rpc__pf_last_frag | want, serial, b,
          sizeof b);
  } else if (call <= calls) {
    const CallShape s = call_shape(h->grant, call);
    const auto f = static_cast<std::uint32_t>(pick_f);
    if (h->known[slot][f] == Known::kUnsent) h->known[slot][f] = Known::kSent;
    const bool last = f + 1 == s.frags;
    const std::uint32_t len = last ? s.last_len : s.frag_len;
    build(buf, h->act, rpc__request_ptype, call, kOpData, static_cast<std::uint16_t>(f),
          static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0) |
                                    (resend || f % 8 == 7 || last ? want : 0)),
          serial, h->body.data() + s.offset + std::uint64_t{f} * s.frag_len, static_cast<std::uint16_t>(len));
  } else {
    if (h->known[slot][0] == Known::kUnsent) h->known[slot][0] = Known::kSent;
    CloseBody c{h->body.size(), {}};
    std::memcpy(c.digest, h->digest, 16);
    unsigned char b[kCloseBodySize];
    encode_close(c, b);
    build(buf, h->act, rpc__request_ptype, call, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | want, serial, b,
          sizeof b);
  }
  const std::size_t n = 80 + wire::body_len(as_pkt(buf));
  h->sent.emplace_back(buf, buf + n);
  if (h->sent.size() > 16) h->sent.erase(h->sent.begin());
  core_take(core, as_pkt(buf), h->from, nullptr, 0, now);
  take_replies(h, w);
}

void check_bounds(ListenCore* core) {
  FUZZ_CHECK(core_active(core) <= kMaxTransfers);
  FUZZ_CHECK(core_buffered(core) <= kMaxBuffer);
  FUZZ_CHECK(core_buffered(core) <= kMaxCall * core_active(core));
}

void fuzz_listener(Input& in) {
  World w;
  g_world = &w;
  Honest h;
  uuid__gen(&h.act);
  w.honest = h.act;
  h.from = address(4000);
  w.honest_from = h.from;
  // A body of one call, or of many: two call buffers of the least grant
  // fill the bound. A listener grants no fragment below the default.
  if ((in.byte() & 1) != 0) {
    h.body.resize(130000 + in.u16() % 60000);
  } else {
    h.body.resize(1000 + in.u16() % 20000);
  }
  generate_body(in.u16(), h.body.size(), h.body.data());
  BodyDigest md;
  body_digest_init(&md);
  body_digest_update(&md, h.body.data(), h.body.size());
  body_digest_final(&md);
  std::memcpy(h.digest, md.digest, 16);

  ListenConfig c{};
  c.sink = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  c.max_transfers = kMaxTransfers;
  c.max_call_bytes = kMaxCall;
  c.max_buffer_bytes = kMaxBuffer;
  c.report = report;
  ListenCore* core = core_create(c, 944, 64, capture, &w);
  FUZZ_CHECK(core != nullptr);
  std::int64_t now = 0;
  uuid_t hostile[3];
  for (uuid_t& u : hostile) uuid__gen(&u);
  honest_step(&h, &w, core, now);  // the honest activity is first

  alignas(8) unsigned char buf[2048];
  while (in.left() > 0) {
    const std::uint8_t kind = in.byte();
    const rpc__addr_t from = address(static_cast<std::uint16_t>(5000 + kind % 3));
    switch (kind >> 5) {
      case 0: {  // a replay of an honest packet, from its own address or another
        if (h.sent.empty()) break;
        const std::vector<unsigned char>& old = h.sent[in.byte() % h.sent.size()];
        std::memcpy(buf, old.data(), old.size());
        core_take(core, as_pkt(buf), (kind & 1) != 0 ? h.from : from, nullptr, 0, now);
        break;
      }
      case 1:  // the clock moves
        now += (in.u16() % 1000) * kMs;
        core_tick(core, now);
        break;
      default: {  // a hostile datagram: every field from the input, or shaped
        const std::uint8_t which = in.byte();
        const uuid_t& act = which % 4 == 0 ? h.act : hostile[which % 3];
        std::uint8_t ptype = in.byte() % 12;
        std::uint32_t seq = in.byte() % 6;
        std::uint16_t opnum = in.byte() % 4;
        std::uint16_t frag = in.u16() % 64;
        std::uint8_t flags = in.byte();
        const std::uint16_t ahint = in.u16();
        std::uint16_t len = in.u16() % 1000;
        unsigned char body[1000] = {};
        for (std::uint16_t i = 0; i < len; ++i) body[i] = in.byte();
        const int shape = (which >> 4) % 4;
        if (shape == 1) {
          // A well-formed announcement of any length, fragment size and call.
          AnnounceBody a{in.u32(), static_cast<std::uint16_t>(1 + in.u16() % 944),
                         static_cast<std::uint16_t>(1 + in.u16() % 32767), 0, ""};
          ptype = rpc__request_ptype;
          seq = 0;
          opnum = kOpAnnounce;
          frag = 0;
          flags = static_cast<std::uint8_t>(flags | rpc__pf_frag | rpc__pf_last_frag);
          len = static_cast<std::uint16_t>(encode_announce(a, body));
        } else if (shape == 2) {
          // A fragment that may fit a call: the header right, the bytes not.
          ptype = rpc__request_ptype;
          if (seq == 0) seq = 1;
          // For the honest activity: its current call or the next one.
          if (which % 4 == 0 && h.call != kAnnounceCall) seq = h.call + (ahint & 1);
          opnum = (flags & 0x40) != 0 ? kOpClose : kOpData;
          flags = static_cast<std::uint8_t>(flags | rpc__pf_frag);
          len = opnum == kOpClose ? static_cast<std::uint16_t>(kCloseBodySize) : (len < 500 ? 944 : len);
        }
        build(buf, act, ptype, seq, opnum, frag, flags, ahint, body, len);
        if (shape == 3) wire::set32(as_pkt(buf), wire::kIfVers, in.byte());
        core_take(core, as_pkt(buf), from, nullptr, 0, now);
        break;
      }
    }
    w.replies.erase(std::remove_if(w.replies.begin(), w.replies.end(),
                                   [](const Captured& x) { return !x.to_honest; }),
                    w.replies.end());
    check_bounds(core);
    honest_step(&h, &w, core, now);
    check_bounds(core);
  }
  // The honest sender finishes on its own.
  for (int i = 0; i < 200000 && !h.done; ++i) honest_step(&h, &w, core, now += kMs / 10);
  FUZZ_CHECK(h.done);
  FUZZ_CHECK(h.resp.length == h.body.size());
  FUZZ_CHECK(std::memcmp(h.resp.digest, h.digest, 16) == 0);
  if (w.received_honest != 1) dprintf(2, "received %d other %d\n", w.received_honest, w.received_other);
  FUZZ_CHECK(w.received_honest == 1);
  // Long after: everything is forgotten and given back.
  core_tick(core, now + kSessionIdleNs + kLingerNs + 1);
  FUZZ_CHECK(core_active(core) == 0);
  FUZZ_CHECK(core_buffered(core) == 0);
  core_destroy(core);
  g_world = nullptr;
}

void check_book(const SendBook& b) {
  std::uint32_t states[4] = {0, 0, 0, 0};
  for (std::uint32_t f = 0; f < b.frags; ++f) ++states[static_cast<int>(b.frag[f].state)];
  FUZZ_CHECK(states[static_cast<int>(FragState::kArrived)] == b.arrived);
  FUZZ_CHECK(states[static_cast<int>(FragState::kInFlight)] == b.in_flight);
  for (std::uint32_t f = b.next_new; f < b.frags; ++f) FUZZ_CHECK(b.frag[f].state == FragState::kUnsent);
  FUZZ_CHECK(b.cum <= b.frags);
  for (std::uint32_t f = 0; f < b.cum; ++f) FUZZ_CHECK(b.frag[f].state == FragState::kArrived);
  FUZZ_CHECK(b.cum == b.frags || b.frag[b.cum].state != FragState::kArrived);
  FUZZ_CHECK(book_complete(&b) == (b.arrived == b.frags));
}

void fuzz_book(Input& in) {
  auto b = std::make_unique<SendBook>();
  std::int64_t now = 0;
  book_start(b.get(), now);
  book_begin_call(b.get(), 1 + in.u16() % 300, now);
  unsigned char body[kAckMaxSize];
  while (in.left() > 0) {
    const std::uint8_t kind = in.byte();
    now += kind * 10000;
    if (kind < 100) {
      const std::uint32_t n = 1 + kind % 16;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::int32_t f = book_next(b.get());
        if (f < 0) break;
        book_sent(b.get(), static_cast<std::uint32_t>(f), now, false);
      }
    } else if (kind < 110) {
      book_timeout(b.get(), now, 0);
    } else {
      const std::size_t len = in.byte() % sizeof body;
      for (std::size_t i = 0; i < len; ++i) body[i] = in.byte();
      AckBody a{};
      if (decode_ack(body, len, rpc__local_drep.int_char_rep, &a)) {
        const std::uint32_t arrived = b->arrived;
        const AckResult r = book_ack(b.get(), a, in.u16(), now);
        if (r.valid) FUZZ_CHECK(b->arrived == arrived + r.event.newly_acked);
        if (!r.valid) FUZZ_CHECK(b->arrived == arrived);
      }
    }
    check_book(*b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in(data + 1, size - 1);
  if ((data[0] & 3) == 2) {
    corvane::fuzz::secure_listener::run(in);
  } else if ((data[0] & 1) == 0) {
    fuzz_listener(in);
  } else {
    fuzz_book(in);
  }
  return 0;
}
