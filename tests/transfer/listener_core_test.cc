// The listener's protocol core fed datagrams and the clock directly, with
// its replies captured: what enters its state, what it holds and for how
// long.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/listener.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::inet_addr_of;
using corvane::test::body_digest_of;

constexpr std::int64_t kSec = 1'000'000'000;

struct Reply {
  std::uint8_t ptype;
  std::uint32_t seq;
  status_t status;  // reject and response
  AckBody ack;
  ResponseBody resp;
  std::uint32_t size;  // header and body
  std::uint32_t boot;  // server_boot: the activity's cookie
};

void capture(void* user, rpc__pkt_t* r, rpc__addr_t*, int, rpc__encr_ctx_t*) {
  Reply out{wire::get8(r, wire::kPtype), wire::get32(r, wire::kSeq), 0, {}, {}};
  if (out.ptype == rpc__reject_ptype || out.ptype == rpc__response_ptype) rpc__get_pkt_body_st(r, &out.status);
  if (out.ptype == rpc__response_ptype) {
    decode_response(wire::body(r), wire::body_len(r), rpc__local_drep.int_char_rep, &out.resp);
  }
  if (out.ptype == rpc__fack_ptype) decode_ack(wire::body(r), wire::body_len(r), rpc__local_drep.int_char_rep, &out.ack);
  out.size = rpc__pkt_hdr_size + wire::body_len(r);
  out.boot = wire::get32(r, wire::kServerBoot);
  static_cast<std::vector<Reply>*>(user)->push_back(out);
}

std::vector<ListenEventKind>* g_events = nullptr;
std::vector<uuid_t>* g_event_acts = nullptr;
void record(const ListenEvent& e, void*) {
  if (g_events != nullptr) g_events->push_back(e.kind);
  if (g_event_acts != nullptr) g_event_acts->push_back(e.act);
}

class Core : public testing::Test {
 protected:
  void SetUp() override {
    g_events = &events;
    g_event_acts = &event_acts;
  }
  void TearDown() override {
    if (core != nullptr) core_destroy(core);
    g_events = nullptr;
    g_event_acts = nullptr;
  }
  void make(std::uint32_t max_transfers, std::uint64_t max_buffer = 0, std::uint64_t max_call = 0) {
    ListenConfig c{};
    c.max_call_bytes = max_call;
    c.sink = SinkTarget{SinkMode::kDiscard, -1, nullptr};
    c.max_transfers = max_transfers;
    c.max_buffer_bytes = max_buffer;
    c.report = record;
    core = core_create(c, max_frag, 100, capture, &replies);
    ASSERT_NE(core, nullptr);
  }

  // A request of activity act in local order, as the packet layer leaves it.
  rpc__pkt_t* request(const uuid_t& act, std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag, std::uint8_t flags,
                      const void* body, std::uint16_t len) {
    std::memset(pkt, 0, sizeof pkt);
    auto* p = reinterpret_cast<rpc__pkt_t*>(pkt);
    set_header(p, rpc__request_ptype, act, seq, opnum, len);
    std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
    wire::set8(p, wire::kFlags, flags);
    wire::set16(p, wire::kFragnum, frag);
    if (len != 0) std::memcpy(wire::body(p), body, len);
    return p;
  }
  // A datagram, then the work the receive loop does before it waits again.
  void take(rpc__pkt_t* p, std::int64_t now, const rpc__addr_t& from) {
    core_take(core, p, from, nullptr, 0, now);
    while (core_wait_ns(core, 1) == 0) core_collect(core, now);
  }
  void announce(const uuid_t& act, std::uint64_t length, std::int64_t now, const rpc__addr_t& from,
                std::uint16_t frag_size = 944) {
    // A name long enough that the grant is no larger than the request.
    AnnounceBody a{length, frag_size, 32767, 4, "body"};
    unsigned char b[kAnnounceFixedSize + 4];
    encode_announce(a, b);
    take(request(act, 0, kOpAnnounce, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, b, sizeof b), now, from);
    if (!replies.empty() && replies.back().ptype == rpc__fack_ptype && replies.back().seq == kAnnounceCall) {
      cookies[key_of(act)] = replies.back().boot;
    }
  }
  // The grant's cookie for act, which an honest sender's closing call
  // carries (0 before any grant).
  static std::string key_of(const uuid_t& act) { return std::string(reinterpret_cast<const char*>(&act), sizeof act); }
  std::uint32_t cookie_of(const uuid_t& act) const {
    const auto it = cookies.find(key_of(act));
    return it == cookies.end() ? 0 : it->second;
  }
  void fragment(const uuid_t& act, std::uint16_t f, std::int64_t now, const rpc__addr_t& from, bool last = false) {
    const std::string d(944, 'd');
    take(request(act, 1, kOpData, f, static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0)), d.data(),
                 944),
         now, from);
  }
  // Fragment f of data call `call` of body, cut to g.
  void piece(const uuid_t& act, const Grant& g, const std::string& body, std::uint32_t call, std::uint32_t f,
             bool want, std::int64_t now = 0) {
    const CallShape sh = call_shape(g, call);
    const bool last = f + 1 == sh.frags;
    const auto flags = static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0) | (want ? kFlagWantAck : 0));
    take(request(act, call, kOpData, static_cast<std::uint16_t>(f), flags,
                 body.data() + sh.offset + std::uint64_t{f} * sh.frag_len,
                 static_cast<std::uint16_t>(last ? sh.last_len : sh.frag_len)),
         now, peer);
  }
  // Every fragment of data call `call`, in order.
  void whole_call(const uuid_t& act, const Grant& g, const std::string& body, std::uint32_t call) {
    for (std::uint32_t f = 0; f < call_shape(g, call).frags; ++f) piece(act, g, body, call, f, false);
  }
  // The closing call of a body cut to g, with the digest of `digested`;
  // foreign: written in the other byte order, as its drep says.
  void close(const uuid_t& act, const Grant& g, const std::string& digested, bool want = true, bool foreign = false) {
    CloseBody c{g.length, {}};
    std::memcpy(c.digest, body_digest_of(digested).data(), 16);
    unsigned char cb[kCloseBodySize];
    encode_close(c, cb);
    if (foreign) std::reverse(cb, cb + 8);
    const auto flags = static_cast<std::uint8_t>(rpc__pf_frag | rpc__pf_last_frag | (want ? kFlagWantAck : 0));
    rpc__pkt_t* p = request(act, data_calls(g) + 1, kOpClose, 0, flags, cb, sizeof cb);
    wire::set32(p, wire::kServerBoot, cookie_of(act));
    if (foreign) wire::set8(p, wire::kDrep, static_cast<std::uint8_t>(wire::get8(p, wire::kDrep) ^ 0x10));
    take(p, 0, peer);
  }
  // Announces a body of `length` bytes and returns the grant.
  Grant open(const uuid_t& act, std::uint64_t length) {
    announce(act, length, 0, peer);
    EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
    return Grant{length, replies.back().ack.frag_size, replies.back().ack.frags_per_call};
  }
  static std::string patterned(std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 13 + (i >> 9));
    return b;
  }
  static uuid_t fresh() {
    uuid_t u;
    uuid__gen(&u);
    return u;
  }

  std::uint32_t max_frag = 944;
  ListenCore* core = nullptr;
  std::vector<Reply> replies;
  std::map<std::string, std::uint32_t> cookies;
  std::vector<ListenEventKind> events;
  std::vector<uuid_t> event_acts;
  alignas(8) unsigned char pkt[2048];
  const rpc__addr_t peer = inet_addr_of("127.0.0.1", 4000);
};

// Nothing enters the state before the first datagram was checked in full.
TEST_F(Core, MalformedFirstDatagramsOpenNothing) {
  make(4);
  AnnounceBody good{100000, 944, 32767, 0, ""};
  unsigned char b[kAnnounceFixedSize + 4];
  const std::size_t n = encode_announce(good, b);
  const std::uint8_t ok_flags = rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck;
  struct Case {
    const char* what;
    std::uint32_t seq;
    std::uint16_t opnum;
    std::uint16_t frag;
    std::uint8_t flags;
    std::uint16_t len;
    std::uint32_t if_vers;
    status_t reject;  // 0: dropped unanswered
  } cases[] = {
      // A reject would be larger than the request: none.
      {"no body", 0, kOpAnnounce, 0, ok_flags, 0, kTransferIfVers, 0},
      {"a short body", 0, kOpAnnounce, 0, ok_flags, kAnnounceFixedSize - 1, kTransferIfVers, kStatusProtocolError},
      {"bytes after the body", 0, kOpAnnounce, 0, ok_flags, static_cast<std::uint16_t>(n + 1), kTransferIfVers,
       kStatusProtocolError},
      {"fragment 1", 0, kOpAnnounce, 1, ok_flags, static_cast<std::uint16_t>(n), kTransferIfVers, kStatusProtocolError},
      {"not the last fragment", 0, kOpAnnounce, 0, rpc__pf_frag | kFlagWantAck, static_cast<std::uint16_t>(n),
       kTransferIfVers, kStatusProtocolError},
      {"not a fragment", 0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, static_cast<std::uint16_t>(n),
       kTransferIfVers, 0},
      {"the first version", 0, kOpAnnounce, 0, ok_flags, static_cast<std::uint16_t>(n), 1, kStatusUnknownInterface},
      {"an unknown opnum", 0, 3, 0, ok_flags, static_cast<std::uint16_t>(n), kTransferIfVers, kStatusBadOpnum},
      {"data first", 1, kOpData, 0, ok_flags, static_cast<std::uint16_t>(n), kTransferIfVers, kStatusNotInCall},
      {"the close first", 2, kOpClose, 0, ok_flags, static_cast<std::uint16_t>(n), kTransferIfVers,
       kStatusNotInCall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replies.clear();
    rpc__pkt_t* p = request(fresh(), c.seq, c.opnum, c.frag, c.flags, b, c.len);
    wire::set32(p, wire::kIfVers, c.if_vers);
    take(p, 0, peer);
    EXPECT_EQ(core_active(core), 0u);
    EXPECT_EQ(core_buffered(core), 0u);
    if (c.reject == 0) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].ptype, rpc__reject_ptype);
      EXPECT_EQ(replies[0].status, c.reject);
    }
  }
  // The same announcement, well formed, opens one.
  take(request(fresh(), 0, kOpAnnounce, 0, ok_flags, b, static_cast<std::uint16_t>(n)), 0, peer);
  EXPECT_EQ(core_active(core), 1u);
}

// An activity is kept while it makes progress: new fragments renew it,
// duplicates and strays do not.
TEST_F(Core, IdleMeansNoNewFragmentsNotNoTraffic) {
  make(4);
  const uuid_t trickler = fresh();
  const uuid_t crawler = fresh();
  announce(trickler, 100000, 0, peer);
  announce(crawler, 100000, 0, peer);
  fragment(trickler, 0, 0, peer);
  for (std::int64_t t = 1; t <= 12; ++t) {
    fragment(trickler, 0, t * kSec, peer);  // the same one again
    if (t % 3 == 0) fragment(crawler, static_cast<std::uint16_t>(t), t * kSec, peer);  // a new one now and then
    core_tick(core, t * kSec);
  }
  EXPECT_EQ(core_active(core), 1u) << "the trickler of duplicates is dropped, the slow one kept";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kAbandonedIdle);
  core_tick(core, 12 * kSec + kSessionIdleNs + 1);
  EXPECT_EQ(core_active(core), 0u);
  EXPECT_EQ(core_buffered(core), 0u);
}

// The fragment granted is the sender's proposal up to the largest the
// listener takes; the window it gives counts bytes of receive buffer, so
// fewer large fragments fit in it than default ones.
TEST_F(Core, GrantsAtMostTheFragmentItTakes) {
  const struct {
    std::uint32_t takes;
    std::uint16_t proposed;
    std::uint16_t granted;
  } cases[] = {
      {944, 8112, 944},
      {8112, 8112, 8112},
      {8112, 1392, 1392},
      {8112, 944, 944},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.takes) + " " + std::to_string(c.proposed));
    if (core != nullptr) core_destroy(core);
    replies.clear();
    max_frag = c.takes;
    make(4);
    announce(fresh(), 100 << 20, 0, peer, c.proposed);
    ASSERT_EQ(replies.back().ptype, rpc__fack_ptype);
    const AckBody& a = replies.back().ack;
    EXPECT_EQ(a.frag_size, c.granted);
    // 100 default datagrams of receive buffer: large datagrams carry their
    // bookkeeping better, but hold no more than twice the bytes.
    EXPECT_LE(std::uint64_t{a.window} * c.granted, 2u * 100 * 944);
    EXPECT_GE(std::uint64_t{a.window} * c.granted, 100u * 944 / 3);
  }
}

// Activities at once and bytes buffered are bounded; each place the count
// bound leaves keeps room for the least grant, so a large call for one
// sender does not crowd out later ones; when full, new ones are refused as
// busy and the old ones keep their places. A body of many calls holds two
// call buffers, both within the bound per activity.
TEST_F(Core, BoundsRefuseNewcomersNotOldTimers) {
  make(3, 500 * 944, 240 * 944);
  const uuid_t a = fresh(), b = fresh(), c = fresh(), d = fresh(), e = fresh();
  announce(a, 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ack.frags_per_call, 120) << "two calls within the bound per activity";
  EXPECT_EQ(core_buffered(core), 240u * 944);
  announce(b, 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ack.frags_per_call, 66) << "what the total bound leaves, less the least for one place more";
  announce(c, 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ack.frags_per_call, kMinGrantFrags) << "the least, kept for the last place";
  EXPECT_EQ(core_buffered(core), 500u * 944);
  announce(d, 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ptype, rpc__reject_ptype);
  EXPECT_EQ(replies.back().status, kStatusBusy) << "three at once at most";
  EXPECT_EQ(core_active(core), 3u);
  // The first gives up: its room and its place come back.
  take(request(a, 1, kOpClose, 0, 0, nullptr, 0), 0, peer);
  wire::set8(reinterpret_cast<rpc__pkt_t*>(pkt), wire::kPtype, rpc__quit_ptype);
  take(reinterpret_cast<rpc__pkt_t*>(pkt), 0, peer);
  EXPECT_EQ(core_active(core), 2u);
  EXPECT_EQ(core_buffered(core), 260u * 944);
  announce(d, 1000, 0, peer);
  EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
  EXPECT_EQ(replies.back().ack.frags_per_call, 2) << "no more than the body needs";
  EXPECT_EQ(core_buffered(core), 262u * 944) << "a body of one call holds one buffer";
  announce(e, 1000, 0, peer);
  EXPECT_EQ(replies.back().status, kStatusBusy) << "three at once at most";
  EXPECT_EQ(core_active(core), 3u);
}

// A total bound smaller than the least grant for every place: a newcomer
// gets the least while the room holds it, and is refused once it does not.
TEST_F(Core, BoundsRefuseWhenTheTotalIsFull) {
  make(3, 200 * 944, 192 * 944);
  announce(fresh(), 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ack.frags_per_call, kMinGrantFrags);
  announce(fresh(), 10 << 20, 0, peer);
  EXPECT_EQ(replies.back().ptype, rpc__reject_ptype);
  EXPECT_EQ(replies.back().status, kStatusBusy) << "no room left in the total bound";
  EXPECT_EQ(core_active(core), 1u);
  EXPECT_EQ(core_buffered(core), 128u * 944) << "two buffers of the least";
}

// Fragments that do not fit the call exactly are dropped without a trace in
// the state, and an activity's packets from another address are ignored.
TEST_F(Core, MisfitFragmentsAndOtherAddressesAreIgnored) {
  make(4);
  const uuid_t a = fresh();
  const std::string body(944 * 2 + 10, 'b');
  announce(a, body.size(), 0, peer);
  ASSERT_EQ(core_active(core), 1u);
  const std::uint8_t want = rpc__pf_frag | kFlagWantAck;
  const struct {
    const char* what;
    std::uint32_t seq;
    std::uint16_t opnum;
    std::uint16_t frag;
    std::uint8_t flags;
    std::uint16_t len;
  } cases[] = {
      {"short", 1, kOpData, 0, want, 943},
      {"long", 1, kOpData, 0, want, 945},
      {"last flag on a middle one", 1, kOpData, 0, want | rpc__pf_last_frag, 944},
      {"the last without its flag", 1, kOpData, 2, want, 10},
      {"past the call", 1, kOpData, 3, want | rpc__pf_last_frag, 10},
      {"the closing opnum", 1, kOpClose, 0, want, 944},
      {"the next call, a data opnum", 2, kOpData, 0, want | rpc__pf_last_frag, kCloseBodySize},
      {"the next call, short", 2, kOpClose, 0, want | rpc__pf_last_frag, kCloseBodySize - 1},
      {"the next call, not its last fragment", 2, kOpClose, 0, want, kCloseBodySize},
      {"the next call, past its one fragment", 2, kOpClose, 1, want | rpc__pf_last_frag, kCloseBodySize},
      {"a call not open yet", 3, kOpClose, 0, want | rpc__pf_last_frag, kCloseBodySize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replies.clear();
    take(request(a, c.seq, c.opnum, c.frag, c.flags, body.data(), c.len), kSec, peer);
    EXPECT_TRUE(replies.empty());
  }
  replies.clear();
  const rpc__addr_t other = inet_addr_of("127.0.0.1", 4001);
  take(request(a, 1, kOpData, 0, want, body.data(), 944), kSec, other);
  EXPECT_TRUE(replies.empty()) << "another address speaking for the activity";
  // The right fragment from the right address is taken and acknowledged.
  take(request(a, 1, kOpData, 0, want, body.data(), 944), kSec, peer);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].ack.cum, 1);
  EXPECT_EQ(core_summary(core).ignored, std::size(cases) + 1);
}

// Calls of the most fragments a call holds, one after another, in order and
// reversed: every byte lands in its place and the digest matches (nothing
// of a call's state spills into the next).
TEST_F(Core, CallsOfTheMostFragmentsArriveWhole) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    if (core != nullptr) core_destroy(core);
    replies.clear();
    events.clear();
    make(2, 0, std::uint64_t{2} * kMaxFragsPerCall * 944);
    const uuid_t a = fresh();
    const std::uint32_t per_call = kMaxFragsPerCall;
    std::string body(std::size_t{3} * per_call * 944 - 100, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 13));
    announce(a, body.size(), 0, peer);
    ASSERT_EQ(replies.back().ack.frags_per_call, per_call);
    const Grant g{body.size(), 944, per_call};
    const std::uint32_t calls = data_calls(g);
    ASSERT_EQ(calls, 3u);
    for (std::uint32_t call = 1; call <= calls; ++call) {
      const CallShape sh = call_shape(g, call);
      for (std::uint32_t i = 0; i < sh.frags; ++i) {
        const std::uint32_t f = reversed ? sh.frags - 1 - i : i;
        const bool last = f + 1 == sh.frags;
        take(request(a, call, kOpData, static_cast<std::uint16_t>(f),
                     static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0)),
                     body.data() + sh.offset + std::uint64_t{f} * 944,
                     static_cast<std::uint16_t>(last ? sh.last_len : sh.frag_len)),
             0, peer);
      }
    }
    CloseBody c{body.size(), {}};
    std::memcpy(c.digest, body_digest_of(body).data(), 16);
    unsigned char cb[kCloseBodySize];
    encode_close(c, cb);
    take(request(a, calls + 1, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb), 0,
         peer);
    EXPECT_EQ(replies.back().ptype, rpc__response_ptype);
    EXPECT_EQ(replies.back().status, 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ListenEventKind::kReceived);
  }
}

// A whole transfer through the core: the response is sent, the result
// remembered for the linger, then the activity forgotten.
TEST_F(Core, FinishedTransferLingersThenGoes) {
  make(2);
  const uuid_t a = fresh();
  const std::string body = "short body";
  announce(a, body.size(), 0, peer);
  // As a sender does, it echoes the grant's cookie: a proven source.
  const std::uint32_t cookie = replies.back().boot;
  const auto proven = [&](rpc__pkt_t* p) {
    wire::set32(p, wire::kServerBoot, cookie);
    return p;
  };
  take(proven(request(a, 1, kOpData, 0, rpc__pf_frag | rpc__pf_last_frag, body.data(), 10)), 0, peer);
  CloseBody c{body.size(), {}};
  std::memcpy(c.digest, body_digest_of(body).data(), 16);
  unsigned char cb[kCloseBodySize];
  encode_close(c, cb);
  replies.clear();
  take(proven(request(a, 2, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb)), 0, peer);
  // The closing call acknowledged as it arrives, then the response once stored.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].ptype, rpc__fack_ptype);
  EXPECT_EQ(replies[1].ptype, rpc__response_ptype);
  EXPECT_EQ(replies[1].status, 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  EXPECT_EQ(core_active(core), 0u);
  core_tick(core, kLingerNs - 1);
  take(proven(request(a, 2, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb)), kLingerNs - 1,
       peer);
  EXPECT_EQ(replies.back().ptype, rpc__response_ptype) << "answered again within the linger";
  core_tick(core, kLingerNs + 1);
  replies.clear();
  take(proven(request(a, 2, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb)), kLingerNs + 2,
       peer);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, kStatusNotInCall) << "forgotten after it";
  // A replay of the whole transfer after the linger is not served again.
  replies.clear();
  announce(a, body.size(), kLingerNs + 3, peer);
  EXPECT_EQ(core_active(core), 0u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, kStatusNotInCall);
  EXPECT_EQ(events.size(), 1u);
}

// What a --once listener's report of its transfer finds: the listener's
// outcome settled and the sender not yet answered, so that an interrupt
// landing while the line goes out neither turns a stored body into a
// failure nor leaves the sender told of a body the listener never said it
// stored.
struct AtReport {
  ListenCore* core = nullptr;
  const std::vector<Reply>* replies = nullptr;
  bool decided = false;
  bool ok = false;
  std::size_t responses = 0;
};
AtReport* g_at_report = nullptr;
void note_at_report(const ListenEvent& e, void* user) {
  record(e, user);
  AtReport& r = *g_at_report;
  r.decided = core_once_decided(r.core, &r.ok);
  for (const Reply& reply : *r.replies) r.responses += reply.ptype == rpc__response_ptype ? 1 : 0;
}

TEST_F(Core, AOnceListenersOutcomeIsSettledBeforeItsReportAndAnswer) {
  ListenConfig c{};
  c.once = true;
  c.sink = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  c.max_transfers = 2;
  c.report = note_at_report;
  core = core_create(c, max_frag, 100, capture, &replies);
  ASSERT_NE(core, nullptr);
  AtReport at{core, &replies};
  g_at_report = &at;
  const uuid_t a = fresh();
  const std::string body = "short body";
  announce(a, body.size(), 0, peer);
  const std::uint32_t cookie = replies.back().boot;
  auto proven = [&](rpc__pkt_t* p) {
    wire::set32(p, wire::kServerBoot, cookie);
    return p;
  };
  take(proven(request(a, 1, kOpData, 0, rpc__pf_frag | rpc__pf_last_frag, body.data(), 10)), 0, peer);
  CloseBody cl{body.size(), {}};
  std::memcpy(cl.digest, body_digest_of(body).data(), 16);
  unsigned char cb[kCloseBodySize];
  encode_close(cl, cb);
  take(proven(request(a, 2, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, cb, sizeof cb)), 0, peer);
  g_at_report = nullptr;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  EXPECT_TRUE(at.decided) << "the outcome is settled when the report runs";
  EXPECT_TRUE(at.ok);
  EXPECT_EQ(at.responses, 0u) << "the report comes before the answer";
  EXPECT_EQ(replies.back().ptype, rpc__response_ptype) << "then the sender is answered";
}

// Two calls' buffers fit the bound per activity: a body of two calls or
// more gets half the fragments per call it would get alone, and both
// buffers are held from the announcement; a body of one call holds one.
TEST_F(Core, TwoCallBuffersFitTheBound) {
  const std::uint64_t fs = 944;
  const struct {
    const char* what;
    std::uint64_t max_call;
    std::uint64_t length;
    std::uint32_t frags_per_call;  // 0: refused as busy
    std::uint64_t buffered;
  } cases[] = {
      // 111,078 fragments, at most 17,772 a call: 7 calls of 15,869.
      {"many calls, the default bound", 0, std::uint64_t{100} << 20, 15869, 2 * 15869 * fs},
      {"one call filling the bound", 1000 * fs, 1000 * fs, 1000, 1000 * fs},
      {"a byte more: halved, then even", 1000 * fs, 1000 * fs + 1, 334, 2 * 334 * fs},
      {"two calls just fitting the halved bound", 1000 * fs, 1000 * fs, 1000, 1000 * fs},
      {"five halves: three even calls", 1000 * fs, 2500 * fs, 500, 1000 * fs},
      {"a fragment more: six even calls", 1000 * fs, 2501 * fs, 417, 2 * 417 * fs},
      {"one call below the bound", 0, 1000 * fs, 1000, 1000 * fs},
      {"halved below the least", 127 * fs, 10 << 20, 0, 0},
      {"the least twice", 128 * fs, 10 << 20, kMinGrantFrags, 2 * kMinGrantFrags * fs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (core != nullptr) core_destroy(core);
    replies.clear();
    make(2, 0, c.max_call);
    announce(fresh(), c.length, 0, peer);
    ASSERT_EQ(replies.size(), 1u);
    if (c.frags_per_call == 0) {
      EXPECT_EQ(replies[0].ptype, rpc__reject_ptype);
      EXPECT_EQ(replies[0].status, kStatusBusy);
    } else {
      ASSERT_EQ(replies[0].ptype, rpc__fack_ptype);
      EXPECT_EQ(replies[0].ack.frags_per_call, c.frags_per_call);
      EXPECT_EQ(replies[0].ack.calls_open, 2);
    }
    EXPECT_EQ(core_buffered(core), c.buffered);
  }
}

// Fragments of the call after the current one are held and acknowledged
// with that call's own cumulative point and ranges; the call after that is
// ignored. When the current call completes, the next one (complete
// already) is finished at once and its successor opens in the freed slot.
TEST_F(Core, NextCallIsHeldAndFinishedInOrder) {
  make(2, 0, 2 * 64 * 944);
  const uuid_t a = fresh();
  const std::string body = patterned(3 * 64 * 944 - 100);
  const Grant g = open(a, body.size());
  ASSERT_EQ(g.frags_per_call, 64u);
  ASSERT_EQ(data_calls(g), 3u);
  EXPECT_EQ(core_buffered(core), 2u * 64 * 944);
  for (std::uint32_t f = 0; f < 10; ++f) piece(a, g, body, 1, f, false);
  replies.clear();
  piece(a, g, body, 2, 5, false);
  piece(a, g, body, 2, 6, true);
  // The current call has no holes (0..9 arrived, nothing above): only the
  // next call's own acknowledgement.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].ptype, rpc__fack_ptype);
  EXPECT_EQ(replies[0].seq, 2u);
  EXPECT_EQ(replies[0].ack.cum, 0);
  ASSERT_EQ(replies[0].ack.ranges, 1);
  EXPECT_EQ(replies[0].ack.range[0].start, 5);
  EXPECT_EQ(replies[0].ack.range[0].end, 7);
  EXPECT_EQ(replies[0].ack.flags, kAckAsked);
  // The current call's acknowledgement is its own.
  replies.clear();
  piece(a, g, body, 1, 10, true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seq, 1u);
  EXPECT_EQ(replies[0].ack.cum, 11);
  EXPECT_EQ(replies[0].ack.ranges, 0);
  // The current call's state told with the next call's is its oldest runs,
  // from its cumulative point, whatever fragment asked.
  replies.clear();
  piece(a, g, body, 1, 20, false);
  piece(a, g, body, 1, 30, false);
  piece(a, g, body, 2, 30, true);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].seq, 1u);
  EXPECT_EQ(replies[1].ack.cum, 11);
  ASSERT_EQ(replies[1].ack.ranges, 2);
  EXPECT_EQ(replies[1].ack.range[0].start, 20);
  EXPECT_EQ(replies[1].ack.range[1].start, 30);
  // Two calls ahead: not held.
  replies.clear();
  const std::uint64_t ignored = core_summary(core).ignored;
  piece(a, g, body, 3, 0, true);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(core_summary(core).ignored, ignored + 1);
  // The next call completes first: acknowledged complete, not yet stored.
  whole_call(a, g, body, 2);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().seq, 2u);
  EXPECT_EQ(replies.back().ack.flags, kAckComplete);
  EXPECT_EQ(replies.back().ack.cum, 64);
  piece(a, g, body, 3, 0, true);
  EXPECT_EQ(replies.back().seq, 2u) << "call 3 is still two ahead";
  // The current call completes: both are stored, call 3 opens.
  whole_call(a, g, body, 1);
  EXPECT_EQ(replies.back().seq, 1u);
  EXPECT_NE(replies.back().ack.flags & kAckComplete, 0);
  replies.clear();
  piece(a, g, body, 3, 1, true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seq, 3u);
  EXPECT_EQ(replies[0].ack.cum, 0);
  ASSERT_EQ(replies[0].ack.ranges, 1);
  EXPECT_EQ(replies[0].ack.range[0].start, 1);
  // Call 2 is now an earlier call, complete.
  replies.clear();
  piece(a, g, body, 2, 0, true);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seq, 2u);
  EXPECT_EQ(replies[0].ack.cum, 64);
  EXPECT_EQ(replies[0].ack.flags, kAckAsked | kAckComplete);
  EXPECT_TRUE(events.empty());
  whole_call(a, g, body, 3);
  close(a, g, body);
  EXPECT_EQ(replies.back().ptype, rpc__response_ptype);
  EXPECT_EQ(replies.back().status, 0u);
  EXPECT_EQ(replies.back().resp.length, body.size());
  EXPECT_EQ(std::vector<unsigned char>(replies.back().resp.digest, replies.back().resp.digest + 16), body_digest_of(body));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  EXPECT_EQ(core_buffered(core), 0u);
}

// A closing call that comes before the last data call is complete is held
// and acknowledged; the transfer ends, with its digest checked, as soon as
// the last data call completes, and not before.
TEST_F(Core, EarlyCloseEndsTheTransferWithTheLastCall) {
  const struct {
    const char* what;
    std::size_t length;
    std::uint32_t calls;
    bool right_digest;
    bool foreign;  // the close in the other byte order: read as its own drep says
    status_t status;
    ListenEventKind event;
  } cases[] = {
      {"one data call", 30 * 944 + 5, 1, true, false, 0, ListenEventKind::kReceived},
      {"four data calls", 200 * 944 + 5, 4, true, false, 0, ListenEventKind::kReceived},
      {"four data calls, a wrong digest", 200 * 944 + 5, 4, false, false, kStatusDigestMismatch,
       ListenEventKind::kDigestMismatch},
      {"the close in the other byte order", 200 * 944 + 5, 4, true, true, 0, ListenEventKind::kReceived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (core != nullptr) core_destroy(core);
    replies.clear();
    events.clear();
    make(2, 0, 2 * 64 * 944);
    const uuid_t a = fresh();
    const std::string body = patterned(c.length);
    const Grant g = open(a, body.size());
    const std::uint32_t n = data_calls(g);
    ASSERT_EQ(n, c.calls);
    for (std::uint32_t call = 1; call < n; ++call) whole_call(a, g, body, call);
    const std::uint32_t frags = call_shape(g, n).frags;
    for (std::uint32_t f = 1; f < frags; ++f) piece(a, g, body, n, f, false);
    replies.clear();
    close(a, g, c.right_digest ? body : body + "x", true, c.foreign);
    close(a, g, c.right_digest ? body : body + "x", true, c.foreign);  // again, while held
    // Each time the close's acknowledgement, then the last data call's,
    // whose first fragment is the hole.
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const Reply& r = replies[i];
      EXPECT_EQ(r.ptype, rpc__fack_ptype);
      if (i % 2 == 0) {
        EXPECT_EQ(r.seq, n + 1);
        EXPECT_EQ(r.ack.cum, 1);
        EXPECT_NE(r.ack.flags & kAckComplete, 0);
      } else {
        EXPECT_EQ(r.seq, n);
        EXPECT_EQ(r.ack.cum, 0);
        ASSERT_EQ(r.ack.ranges, 1);
        EXPECT_EQ(r.ack.range[0].start, 1);
        EXPECT_EQ(r.ack.range[0].end, frags);
      }
    }
    EXPECT_TRUE(events.empty()) << "nothing is done before the last data call is";
    EXPECT_EQ(core_active(core), 1u);
    replies.clear();
    piece(a, g, body, n, 0, false);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].ptype, rpc__fack_ptype);
    EXPECT_EQ(replies[0].seq, n);
    EXPECT_EQ(replies[1].ptype, rpc__response_ptype);
    EXPECT_EQ(replies[1].seq, n + 1);
    EXPECT_EQ(replies[1].status, c.status);
    EXPECT_EQ(replies[1].resp.length, body.size());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.event);
    EXPECT_EQ(core_active(core), 0u);
    EXPECT_EQ(core_buffered(core), 0u);
  }
}

// Fragments of many calls offered in a shuffled order, again and again
// (duplicates, and fragments too far ahead that must be sent once more):
// every call is gathered whole in its own buffer and the digest matches.
TEST_F(Core, ShuffledAcrossBothCallsWithDuplicates) {
  make(2, 0, 2 * 64 * 944);
  const uuid_t a = fresh();
  const std::string body = patterned(5 * 64 * 944 + 300);
  const Grant g = open(a, body.size());
  const std::uint32_t n = data_calls(g);
  ASSERT_EQ(n, 6u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
  for (std::uint32_t call = 1; call <= n; ++call) {
    for (std::uint32_t f = 0; f < call_shape(g, call).frags; ++f) all.push_back({call, f});
  }
  std::mt19937 rng(7);
  for (int pass = 0; pass < 2 * static_cast<int>(n) && events.empty(); ++pass) {
    std::shuffle(all.begin(), all.end(), rng);
    for (const auto& [call, f] : all) piece(a, g, body, call, f, (f & 3) == 0);
    close(a, g, body, false);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  EXPECT_EQ(replies.back().ptype, rpc__response_ptype);
  EXPECT_EQ(replies.back().status, 0u);
  EXPECT_EQ(std::vector<unsigned char>(replies.back().resp.digest, replies.back().resp.digest + 16), body_digest_of(body));
  EXPECT_GT(replies.back().resp.dups, 0u);
}

// ---- hostile peers

// A bare control packet (ack or quit) of activity act.
rpc__pkt_t* control(rpc__pkt_t* p, std::uint8_t ptype) {
  wire::set8(p, wire::kPtype, ptype);
  return p;
}

// A quit or an acknowledgement speaks for an activity only from its own
// address: from another one, it changes nothing.
TEST_F(Core, ControlPacketsFromAnotherAddressChangeNothing) {
  make(4);
  const rpc__addr_t other = inet_addr_of("127.0.0.1", 4001);
  const uuid_t a = fresh();
  announce(a, 100000, 0, peer);
  take(control(request(a, 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, other);
  EXPECT_EQ(core_active(core), 1u) << "a quit from another address";
  EXPECT_TRUE(events.empty());
  // A finished one lingers whatever another address acknowledges.
  const uuid_t b = fresh();
  const std::string body = "tiny";
  announce(b, body.size(), 0, peer);
  take(request(b, 1, kOpData, 0, rpc__pf_frag | rpc__pf_last_frag, body.data(), 4), 0, peer);
  close(b, Grant{body.size(), 944, 1}, body);
  ASSERT_EQ(replies.back().ptype, rpc__response_ptype);
  take(control(request(b, 2, kOpClose, 0, 0, nullptr, 0), rpc__ack_ptype), 0, other);
  replies.clear();
  close(b, Grant{body.size(), 944, 1}, body);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().ptype, rpc__response_ptype) << "still lingering after another address acknowledged";
  // From its own address, each does what it says.
  take(control(request(b, 2, kOpClose, 0, 0, nullptr, 0), rpc__ack_ptype), 0, peer);
  replies.clear();
  close(b, Grant{body.size(), 944, 1}, body);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, kStatusNotInCall) << "forgotten once its own sender acknowledged";
  take(control(request(a, 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
  EXPECT_EQ(core_active(core), 0u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], ListenEventKind::kAbandonedQuit);
}

// The receive window is shared: each activity is offered its part of it,
// and the whole again once the others are gone (the core was given a
// window of 100 default fragments).
TEST_F(Core, EachActivityIsOfferedItsShareOfTheWindow) {
  make(8);
  std::vector<uuid_t> acts;
  const std::uint32_t offered[] = {100, 50, 33, 25};
  for (const std::uint32_t w : offered) {
    acts.push_back(fresh());
    announce(acts.back(), 10 << 20, 0, peer);
    ASSERT_EQ(replies.back().ptype, rpc__fack_ptype);
    EXPECT_EQ(replies.back().ack.window, w) << acts.size() << " activities";
  }
  // The first one's next acknowledgement offers its share now.
  fragment(acts[0], 0, 0, peer);
  take(request(acts[0], 1, kOpData, 1, rpc__pf_frag | kFlagWantAck, std::string(944, 'd').data(), 944), 0, peer);
  EXPECT_EQ(replies.back().ack.window, 25u);
  for (std::size_t i = 1; i < acts.size(); ++i) {
    take(control(request(acts[i], 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
  }
  take(request(acts[0], 1, kOpData, 2, rpc__pf_frag | kFlagWantAck, std::string(944, 'd').data(), 944), 0, peer);
  EXPECT_EQ(replies.back().ack.window, 100u) << "alone again";
}

// Activities the listener served or dropped are refused at once when they
// announce again, the latest 1024 of them, however many came before.
TEST_F(Core, ActivitiesJustEndedAreRefusedWhenTheyAnnounceAgain) {
  make(4);
  for (int i = 0; i < 1500; ++i) {
    const uuid_t a = fresh();
    announce(a, 100000, 0, peer);
    take(control(request(a, 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
  }
  std::vector<uuid_t> last;
  for (int i = 0; i < 1024; ++i) {
    last.push_back(fresh());
    announce(last.back(), 100000, 0, peer);
    take(control(request(last.back(), 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
  }
  for (const uuid_t& a : {last.front(), last[700], last.back()}) {
    replies.clear();
    announce(a, 100000, 0, peer);
    EXPECT_EQ(core_active(core), 0u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, kStatusNotInCall);
  }
}

// A body once stored is never stored again while the listener runs: not
// after its linger, not after thousands of other activities, stored or
// dropped. The same activity with another body is a body of its own.
TEST_F(Core, AStoredBodyReplayedIsNeverStoredAgain) {
  make(4);
  const uuid_t a = fresh();
  const std::string body = patterned(3000);
  auto whole = [&](const uuid_t& act, const std::string& b) {
    const Grant g = open(act, b.size());
    whole_call(act, g, b, 1);
    close(act, g, b);
  };
  // Out of the linger and of the remembered activities.
  std::int64_t now = 0;
  auto push_out = [&] {
    now += 4 * kSec;
    core_tick(core, now);
    for (int i = 0; i < 600; ++i) whole(fresh(), patterned(100 + i));
    for (int i = 0; i < 1500; ++i) {
      const uuid_t b = fresh();
      announce(b, 100000, 0, peer);
      take(control(request(b, 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
    }
    now += 4 * kSec;
    core_tick(core, now);
    events.clear();
    event_acts.clear();
    replies.clear();
  };
  whole(a, body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  push_out();
  // The same activity with another body (an identifier used again).
  whole(a, body + "x");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kReceived);
  push_out();
  for (const std::string& b : {body, body + "x"}) {
    whole(a, b);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], ListenEventKind::kReplayed);
    EXPECT_TRUE(uuid__equal(&event_acts[0], &a));
    EXPECT_EQ(replies.back().ptype, rpc__reject_ptype);
    EXPECT_EQ(replies.back().status, kStatusNotInCall);
    EXPECT_EQ(core_active(core), 0u);
    EXPECT_EQ(core_buffered(core), 0u);
    push_out();
  }
}

// A table of lingering activities gives way to a newcomer: the one that
// finished first goes, the others are still answered.
TEST_F(Core, LingeringActivitiesGiveWayToANewcomer) {
  make(1);  // one under way, one more lingering
  const std::string body = "tiny";
  const Grant g{body.size(), 944, 1};
  const uuid_t first = fresh(), second = fresh(), third = fresh(), fourth = fresh();
  for (const uuid_t& a : {first, second, third}) {
    open(a, body.size());
    whole_call(a, g, body, 1);
    close(a, g, body);
    ASSERT_EQ(replies.back().ptype, rpc__response_ptype);
  }
  replies.clear();
  announce(fourth, 100000, 0, peer);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].ptype, rpc__fack_ptype) << "granted, though the table was full of lingering ones";
  EXPECT_EQ(core_active(core), 1u);
  replies.clear();
  close(third, g, body);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].ptype, rpc__response_ptype) << "the latest still lingers";
  replies.clear();
  close(second, g, body);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, kStatusNotInCall) << "the one that finished earlier gave way";
}

// While newcomers are refused for want of a place, an activity that takes
// in less than 64 KiB over 2 s gives way; while nobody waits, a slow one is
// kept as long as it makes progress at all.
TEST_F(Core, SlowActivitiesGiveWayOnlyWhileOthersWait) {
  make(2);
  const uuid_t slow = fresh(), fast = fresh(), patient = fresh();
  announce(slow, 10 << 20, 0, peer);
  announce(fast, 10 << 20, 0, peer);
  // Both fragments a second for 4 s, nobody waiting: both kept.
  std::uint16_t f = 0;
  for (std::int64_t t = 1; t <= 4; ++t) {
    fragment(slow, static_cast<std::uint16_t>(t), t * kSec, peer);
    fragment(fast, f++, t * kSec, peer);
    core_tick(core, t * kSec);
  }
  EXPECT_EQ(core_active(core), 2u);
  EXPECT_TRUE(events.empty());
  // A newcomer is refused; the slow one gives way within 2 s, the one that
  // took 70 fragments (66 KB) a second stays.
  replies.clear();
  announce(patient, 10 << 20, 4 * kSec, peer);
  ASSERT_EQ(replies.back().status, kStatusBusy);
  for (std::int64_t t = 5; t <= 7; ++t) {
    fragment(slow, static_cast<std::uint16_t>(t), t * kSec, peer);
    for (int i = 0; i < 70; ++i) fragment(fast, f++, t * kSec, peer);
    core_tick(core, t * kSec);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ListenEventKind::kAbandonedSlow);
  EXPECT_TRUE(uuid__equal(&event_acts[0], &slow));
  EXPECT_EQ(core_active(core), 1u);
  announce(patient, 10 << 20, 7 * kSec, peer);
  EXPECT_EQ(replies.back().ptype, rpc__fack_ptype) << "the place it left is taken";
}

// Activities are found by their identifier through every arrival and
// departure: each of many under way is answered as itself, each gone one is
// not in call.
TEST_F(Core, EveryActivityIsFoundThroughArrivalsAndDepartures) {
  make(400);
  std::vector<uuid_t> live, gone;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      live.push_back(fresh());
      announce(live.back(), 100000, 0, peer);
      ASSERT_EQ(replies.back().ptype, rpc__fack_ptype);
    }
    // Every other one leaves.
    std::vector<uuid_t> kept;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (i % 2 == 0) {
        kept.push_back(live[i]);
      } else {
        take(control(request(live[i], 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), 0, peer);
        gone.push_back(live[i]);
      }
    }
    live = kept;
  }
  ASSERT_EQ(core_active(core), live.size());
  const std::string d(944, 'd');
  for (const uuid_t& a : live) {
    replies.clear();
    take(request(a, 1, kOpData, 3, rpc__pf_frag | kFlagWantAck, d.data(), 944), 0, peer);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ptype, rpc__fack_ptype);
    EXPECT_EQ(replies[0].ack.ranges, 1) << "its own call, with its own fragment";
  }
  for (const uuid_t& a : gone) {
    replies.clear();
    take(request(a, 1, kOpData, 3, rpc__pf_frag | kFlagWantAck, d.data(), 944), 0, peer);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, kStatusNotInCall);
  }
}

// A source that has not shown it receives the replies (it never echoed the
// cookie they carry) gets no more bytes than it sent, whatever it sends:
// repeated announcements, tiny fragments of the next call asking again and
// again, closes during the linger, requests of no activity. Once it echoes
// the cookie, every ask is answered.
TEST_F(Core, NoReplyOutweighsWhatAnUnprovenSourceSent) {
  make(4);
  std::uint64_t in = 0;
  double worst = 0;
  auto send = [&](rpc__pkt_t* p) {
    in += rpc__pkt_hdr_size + wire::body_len(p);
    take(p, 0, peer);
    std::uint64_t out = 0;
    for (const Reply& r : replies) out += r.size;
    ASSERT_LE(out, in);
    worst = std::max(worst, static_cast<double>(out) / static_cast<double>(in));
  };
  // A nameless announcement gets its grant once the source has sent as many
  // bytes as the grant holds: at once or with a second copy.
  const uuid_t a = fresh();
  AnnounceBody nameless{64 * 944 + 1, 944, 64, 0, ""};
  unsigned char nb[kAnnounceFixedSize];
  encode_announce(nameless, nb);
  const std::uint8_t ask = rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck;
  send(request(a, 0, kOpAnnounce, 0, ask, nb, sizeof nb));
  if (replies.empty()) send(request(a, 0, kOpAnnounce, 0, ask, nb, sizeof nb));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].ptype, rpc__fack_ptype);
  const std::uint32_t cookie = replies[0].boot;
  EXPECT_NE(cookie, 0u);
  const Grant g{nameless.length, replies[0].ack.frag_size, replies[0].ack.frags_per_call};
  ASSERT_EQ(data_calls(g), 2u);
  // The 1-byte last fragment of the next call, asking, again and again,
  // with holes in the first call.
  const std::string body = patterned(g.length);
  piece(a, g, body, 1, 0, false);
  piece(a, g, body, 1, 5, false);
  in += 2 * (rpc__pkt_hdr_size + 944);
  const CallShape last = call_shape(g, 2);
  ASSERT_EQ(last.length, 1u);
  for (int i = 0; i < 200; ++i) {
    send(request(a, 2, kOpData, 0, ask, body.data() + last.offset, 1));
  }
  // Requests of no activity, with and without a body.
  for (std::uint16_t len : {0, 1, 3, 4, 30}) send(request(fresh(), 1, kOpData, 0, ask, body.data(), len));
  // Fragments that a small grant would have made: refused, the reject no
  // larger than the announcement.
  AnnounceBody tiny{1000, 1, 32767, 4, "body"};
  unsigned char tb[kAnnounceFixedSize + 4];
  encode_announce(tiny, tb);
  const std::size_t before = replies.size();
  send(request(fresh(), 0, kOpAnnounce, 0, ask, tb, sizeof tb));
  ASSERT_EQ(replies.size(), before + 1);
  EXPECT_EQ(replies.back().status, kStatusProtocolError) << "no fragment below the default";
  std::cout << "worst bytes out per byte in to an unproven source: " << worst << "\n";
  // Echoing the cookie proves the source: each ask is answered now.
  const std::size_t answered = replies.size();
  for (int i = 0; i < 10; ++i) {
    rpc__pkt_t* p = request(a, 2, kOpData, 0, ask, body.data() + last.offset, 1);
    wire::set32(p, wire::kServerBoot, cookie);
    take(p, 0, peer);
  }
  EXPECT_EQ(replies.size(), answered + 20) << "each ask: the next call's acknowledgement and the first's holes";
}

// Many senders behind one address take every place while nobody else
// waits; once a newcomer from another address was refused, that address
// gets no more than half the places until nobody has waited for 2 s.
TEST_F(Core, OneAddressKeepsAShareWhileAnotherWaits) {
  make(4);
  const rpc__addr_t b = inet_addr_of("127.0.0.2", 4000);
  std::vector<uuid_t> mine;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(fresh());
    announce(mine.back(), 100000, 0, inet_addr_of("127.0.0.1", static_cast<std::uint16_t>(5000 + i)));
    ASSERT_EQ(replies.back().ptype, rpc__fack_ptype) << "one address alone takes every place";
  }
  const uuid_t theirs = fresh();
  announce(theirs, 100000, kSec, b);
  ASSERT_EQ(replies.back().status, kStatusBusy);
  take(control(request(mine[0], 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), kSec, inet_addr_of("127.0.0.1", 5000));
  ASSERT_EQ(core_active(core), 3u);
  announce(fresh(), 100000, kSec, peer);
  EXPECT_EQ(replies.back().status, kStatusBusy) << "the place left goes to the one that waited";
  announce(theirs, 100000, kSec, b);
  EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
  take(control(request(theirs, 1, kOpData, 0, 0, nullptr, 0), rpc__quit_ptype), kSec, b);
  announce(fresh(), 100000, kSec + 2 * kSec + 1, peer);
  EXPECT_EQ(replies.back().ptype, rpc__fack_ptype) << "nobody waits any more";
}

}  // namespace
