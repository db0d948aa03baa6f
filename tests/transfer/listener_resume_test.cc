// Resuming in the listener's protocol core, fed datagrams directly: an
// abandoned body's prefix is kept by the commit worker while the core goes
// on answering, the next announcement of the body gets it offered in the
// grant, and a sender taking it sends only the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/listener.h"
#include "transfer/store_worker.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::body_digest_of;
using corvane::test::inet_addr_of;
using corvane::test::read_file;
using corvane::test::TempDir;

// Keep jobs, and the digest of a resumed prefix, wait while these are set.
std::atomic<bool> g_hold_keeps{false};
std::atomic<bool> g_hold_digest{false};
void hold_keeps(StoreKind kind) {
  while (kind == StoreKind::kKeep && g_hold_keeps.load()) usleep(1000);
  while (kind == StoreKind::kDigest && g_hold_digest.load()) usleep(1000);
}

struct Raw {
  std::uint8_t ptype;
  std::uint32_t seq;
  std::uint32_t boot;  // server_boot: the activity's cookie
  std::vector<unsigned char> body;
};
void capture(void* user, rpc__pkt_t* r, rpc__addr_t*, int, rpc__encr_ctx_t*) {
  const unsigned char* b = wire::body(r);
  static_cast<std::vector<Raw>*>(user)->push_back(
      Raw{wire::get8(r, wire::kPtype), wire::get32(r, wire::kSeq), wire::get32(r, wire::kServerBoot), std::vector<unsigned char>(b, b + wire::body_len(r))});
}

std::vector<ListenEvent> g_events;
void record(const ListenEvent& e, void*) { g_events.push_back(e); }

constexpr std::uint32_t kFrags = 64;  // per call: the least grant
constexpr std::uint32_t kCalls = 10;

class CoreResume : public testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    dir_fd = open(store.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ListenConfig c{};
    c.sink = SinkTarget{SinkMode::kDir, dir_fd, nullptr};
    c.max_transfers = 4;
    c.max_call_bytes = 2ull * kFrags * 944;
    c.report = record;
    core = core_create(c, 944, 100, capture, &replies);
    ASSERT_NE(core, nullptr);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 11));
    store_set_hold(hold_keeps);
  }
  void TearDown() override {
    g_hold_keeps.store(false);
    g_hold_digest.store(false);
    if (core != nullptr) core_destroy(core);
    store_set_hold(nullptr);
    close(dir_fd);
  }

  rpc__pkt_t* request(const uuid_t& act, std::uint8_t ptype, std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag,
                      std::uint8_t flags, const void* data, std::uint16_t len) {
    std::memset(pkt, 0, sizeof pkt);
    auto* p = reinterpret_cast<rpc__pkt_t*>(pkt);
    set_header(p, ptype, act, seq, opnum, len);
    std::memcpy(wire::bytes(p) + wire::kDrep, rpc__local_drep_packed, 4);
    wire::set8(p, wire::kFlags, flags);
    wire::set16(p, wire::kFragnum, frag);
    wire::set32(p, wire::kServerBoot, cookie);
    if (len != 0) std::memcpy(wire::body(p), data, len);
    return p;
  }
  // A datagram, then what the receive loop does until nothing is left to
  // collect but held keeps.
  void take(rpc__pkt_t* p) {
    core_take(core, p, peer, nullptr, 0, 0);
    settle();
  }
  // While a job is held, what is done already and no more.
  void settle() {
    if (g_hold_keeps.load() || g_hold_digest.load()) {
      usleep(2000);
      core_collect(core, 0);
      return;
    }
    for (int i = 0; i < 2000 && core_wait_ns(core, 1) != 1; ++i) {
      core_collect(core, 0);
      if (core_wait_ns(core, 1) != 0) usleep(500);
    }
  }
  // Announces the body; the grant's bytes. Its name is long enough that
  // the grant with an offer is no larger than the announcement.
  std::vector<unsigned char> announce(const uuid_t& act) {
    AnnounceBody a{body.size(), 944, 32767, 13, "resumable.bin"};
    unsigned char b[kAnnounceFixedSize + 13];
    encode_announce(a, b);
    cookie = 0;
    take(request(act, rpc__request_ptype, 0, kOpAnnounce, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, b,
                 sizeof b));
    EXPECT_FALSE(replies.empty());
    if (replies.empty()) return {};
    EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
    // Later requests echo it, as an honest sender's do.
    cookie = replies.back().boot;
    return replies.back().body;
  }
  void data_call(const uuid_t& act, std::uint32_t call) {
    const CallShape sh = call_shape(grant, call);
    for (std::uint32_t f = 0; f < sh.frags; ++f) {
      const bool last = f + 1 == sh.frags;
      take(request(act, rpc__request_ptype, call, kOpData, static_cast<std::uint16_t>(f),
                   static_cast<std::uint8_t>(rpc__pf_frag | (last ? rpc__pf_last_frag : 0)),
                   body.data() + sh.offset + std::uint64_t{f} * sh.frag_len,
                   static_cast<std::uint16_t>(last ? sh.last_len : sh.frag_len)));
    }
  }
  bool has_candidate() const { return store.listing().find(".corvane-resume-") != std::string::npos; }

  TempDir store;
  int dir_fd = -1;
  ListenCore* core = nullptr;
  std::vector<Raw> replies;
  std::string body = std::string(std::size_t{kCalls} * kFrags * 944, '\0');
  Grant grant{body.size(), 944, kFrags};
  std::uint32_t cookie = 0;
  alignas(8) unsigned char pkt[2048];
  const rpc__addr_t peer = inet_addr_of("127.0.0.1", 4000);
};

std::optional<ResumeOffer> offer_of(const std::vector<unsigned char>& grant) {
  AckBody a{};
  bool present = false;
  ResumeOffer o{};
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  if (!decode_ack(grant.data(), grant.size(), local, &a) || !decode_offer(grant.data(), grant.size(), local, a, &present, &o) ||
      !present) {
    return std::nullopt;
  }
  return o;
}

TEST_F(CoreResume, AbandonedPrefixIsKeptAsideThenOfferedAndTaken) {
  uuid_t first;
  uuid__gen(&first);
  const std::vector<unsigned char> g1 = announce(first);
  ASSERT_FALSE(offer_of(g1).has_value());
  AckBody a{};
  ASSERT_TRUE(decode_ack(g1.data(), g1.size(), rpc__local_drep.int_char_rep, &a));
  ASSERT_EQ(a.frags_per_call, kFrags);
  for (std::uint32_t call = 1; call <= 5; ++call) data_call(first, call);
  settle();

  // The sender quits; its prefix is kept by the worker, held here: the core
  // answers a newcomer meanwhile, and nothing is a candidate yet.
  g_hold_keeps.store(true);
  take(request(first, rpc__quit_ptype, 5, kOpClose, 0, 0, nullptr, 0));

  uuid_t other;
  uuid__gen(&other);
  const std::size_t before = replies.size();
  AnnounceBody ob{5000, 944, 32767, 9, "other.bin"};
  unsigned char b[kAnnounceFixedSize + 9];
  encode_announce(ob, b);
  take(request(other, rpc__request_ptype, 0, kOpAnnounce, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck, b,
               sizeof b));
  ASSERT_EQ(replies.size(), before + 1);
  EXPECT_EQ(replies.back().ptype, rpc__fack_ptype);
  EXPECT_FALSE(has_candidate()) << store.listing();
  g_hold_keeps.store(false);
  settle();
  ASSERT_TRUE(has_candidate()) << store.listing();

  // The body announced again: the grant offers the five calls written.
  uuid_t second;
  uuid__gen(&second);
  const std::optional<ResumeOffer> o = offer_of(announce(second));
  ASSERT_TRUE(o.has_value());
  const std::uint64_t prefix = 5ull * kFrags * 944;
  EXPECT_EQ(o->length, prefix);
  EXPECT_EQ(std::vector<unsigned char>(o->digest, o->digest + 16), body_digest_of(body.substr(0, prefix)));
  // The sender takes it: calls 6 on, and the closing call's digest of the
  // whole body. The new calls arrive while the prefix's digest is held:
  // they wait for it.
  g_hold_digest.store(true);
  for (std::uint32_t call = 6; call <= 7; ++call) data_call(second, call);
  g_hold_digest.store(false);
  settle();
  for (std::uint32_t call = 8; call <= kCalls; ++call) data_call(second, call);
  CloseBody c{body.size(), {}};
  std::memcpy(c.digest, body_digest_of(body).data(), 16);
  unsigned char cb[kCloseBodySize];
  encode_close(c, cb);
  take(request(second, rpc__request_ptype, kCalls + 1, kOpClose, 0, rpc__pf_frag | rpc__pf_last_frag | kFlagWantAck,
               cb, sizeof cb));
  settle();
  ASSERT_EQ(replies.back().ptype, rpc__response_ptype);
  ResponseBody r{};
  ASSERT_TRUE(decode_response(replies.back().body.data(), replies.back().body.size(), rpc__local_drep.int_char_rep, &r));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.length, body.size());
  EXPECT_TRUE(read_file(store.file("resumable.bin")) == body);
  bool resumed = false;
  for (const ListenEvent& e : g_events) resumed = resumed || (e.kind == ListenEventKind::kResumed && e.resumed_at == prefix);
  EXPECT_TRUE(resumed) << g_events.size() << " events, the last of kind " << static_cast<int>(g_events.back().kind)
                       << " at " << g_events.back().resumed_at;
  EXPECT_FALSE(has_candidate()) << store.listing();
}

}  // namespace
