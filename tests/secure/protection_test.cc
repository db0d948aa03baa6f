// The packet protection through the packet layer: loopback round trips with
// rpc__sendto and rpc__recvfrom, and a table of datagrams that must be
// dropped.
#include <corvane/secure.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "rpc_util/sendrecv_testing.h"
#include "secure/session_internal.h"

namespace corvane::secure {
namespace {

using test::Packet;
using test::UdpSocket;
using Datagram = std::vector<unsigned char>;

constexpr std::uint32_t kType = 9;
constexpr std::size_t kBodyLen = 64;

struct SessionCloser {
  void operator()(secure__session_t* s) const { secure__close(s); }
};
using Session = std::unique_ptr<secure__session_t, SessionCloser>;

Session open(const unsigned char* send_key, const unsigned char* recv_key) {
  status_t st = 1;
  Session s(secure__open(send_key, recv_key, &st));
  EXPECT_EQ(st, 0u);
  return s;
}

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    status_t st = 1;
    secure__register(kType, &st);
    ASSERT_EQ(st, 0u);
    for (unsigned i = 0; i < secure__key_len; ++i) {
      k1_[i] = static_cast<unsigned char>(i);
      k2_[i] = static_cast<unsigned char>(0x80 + i);
    }
    a_ = open(k1_, k2_);
    b_ = open(k2_, k1_);
  }

  // What a send with `from`'s context puts on the wire, caught raw.
  Datagram capture(secure__session_t* from, std::uint32_t seq = 7) {
    Packet p(rpc__request_ptype, kBodyLen, seq);
    rpc__addr_t to = tap_.addr();
    EXPECT_EQ(rpc__sendto(out_.fd(), p.pkt(), &to, secure__context(from)), rpc__send_ok);
    return tap_.recv_raw();
  }

  // Delivers raw bytes to the receiving socket and receives them through
  // the packet layer; the result code, the context in *ctx, the packet in *p.
  int deliver(const Datagram& d, rpc__encr_ctx_t** ctx, Packet* p) {
    out_.send_raw(d.data(), d.size(), in_.addr());
    rpc__addr_t from = {};
    return rpc__recvfrom(in_.fd(), p->pkt(), p->bytes.size(), &from, ctx);
  }

  bool accepted(const Datagram& d) {
    Packet p(rpc__request_ptype, kBodyLen);
    rpc__encr_ctx_t* ctx = nullptr;
    return deliver(d, &ctx, &p) == rpc__unpack_ok && ctx == secure__context(b_.get());
  }

  unsigned char k1_[secure__key_len];
  unsigned char k2_[secure__key_len];
  Session a_;  // sends with k1, receives with k2
  Session b_;  // the other end
  UdpSocket out_, tap_, in_;
};

TEST_F(Protection, RoundTripKeepsTheHeaderClearAndTheBodySecret) {
  const Packet plain(rpc__request_ptype, kBodyLen);
  const Datagram wire = capture(a_.get());
  ASSERT_EQ(wire.size(), 80 + kBodyLen + secure__trailer_len);
  EXPECT_EQ(wire[78], kType) << "auth_type names the type";
  // The header is on the wire as sent (the packet layer stamps drep and
  // auth_type); the body is not.
  EXPECT_EQ(std::memcmp(wire.data() + 8, plain.bytes.data() + 8, 70), 0);
  for (std::size_t i = 0; i + 16 <= kBodyLen; ++i) {
    EXPECT_NE(std::memcmp(wire.data() + 80 + i, plain.bytes.data() + 80 + i, 16), 0) << i;
  }

  Packet got(rpc__request_ptype, kBodyLen);
  std::fill(got.bytes.begin(), got.bytes.end(), 0);
  rpc__encr_ctx_t* ctx = nullptr;
  ASSERT_EQ(deliver(wire, &ctx, &got), rpc__unpack_ok);
  EXPECT_EQ(secure__session_of(ctx), b_.get());
  EXPECT_EQ(std::memcmp(got.bytes.data() + 80, plain.bytes.data() + 80, kBodyLen), 0);
  EXPECT_EQ(got.get32(64), 7u);
}

TEST_F(Protection, BothDirectionsAndTheExtensionAreProtected) {
  Packet p(rpc__response_ptype, 10, 3, rpc__pf_ext24);
  const Datagram plain = p.wire();
  rpc__addr_t to = in_.addr();
  // b answers a: the receiving socket sees it with a's session.
  ASSERT_EQ(rpc__sendto(out_.fd(), p.pkt(), &to, secure__context(b_.get())), rpc__send_ok);
  Packet got(rpc__request_ptype, 200);
  std::fill(got.bytes.begin(), got.bytes.end(), 0);
  rpc__addr_t from = {};
  rpc__encr_ctx_t* ctx = nullptr;
  ASSERT_EQ(rpc__recvfrom(in_.fd(), got.pkt(), got.bytes.size(), &from, &ctx), rpc__unpack_ok);
  EXPECT_EQ(secure__session_of(ctx), a_.get());
  EXPECT_EQ(std::memcmp(got.bytes.data() + 80, plain.data() + 80, 10 + 24), 0);
}

// A sender of the other byte order: its header's length is read in its
// order before the packet layer turns the header round.
TEST_F(Protection, AForeignByteOrderSendersPacketIsTaken) {
  Packet p(rpc__request_ptype, kBodyLen);
  const Datagram plain = p.wire();
  const bool little = rpc__local_drep_packed[0] == 0x10;
  p.bytes[4] = little ? 0x00 : 0x10;  // the other integer representation
  p.bytes[74] = static_cast<unsigned char>(little ? kBodyLen >> 8 : kBodyLen);
  p.bytes[75] = static_cast<unsigned char>(little ? kBodyLen : kBodyLen >> 8);
  p.bytes[78] = kType;
  rpc__encr_ctx_t* ctx = secure__context(a_.get());
  status_t st = 1;
  const long n = static_cast<long>(80 + kBodyLen);
  ctx->etype->encrypt(ctx, p.pkt(), n, 0, p.bytes.data() + n, &st);
  ASSERT_EQ(st, 0u);
  Packet got(rpc__request_ptype, kBodyLen);
  std::fill(got.bytes.begin(), got.bytes.end(), 0);
  rpc__encr_ctx_t* out = nullptr;
  ASSERT_EQ(deliver(Datagram(p.bytes.begin(), p.bytes.begin() + n + secure__trailer_len), &out, &got),
            rpc__unpack_ok);
  EXPECT_EQ(secure__session_of(out), b_.get());
  EXPECT_EQ(got.get16(74), kBodyLen) << "the header is in local order now";
  EXPECT_EQ(std::memcmp(got.bytes.data() + 80, plain.data() + 80, kBodyLen), 0);
}

TEST_F(Protection, EachPacketHasTheNextCounter) {
  for (std::uint64_t want = 0; want < 4; ++want) {
    const Datagram d = capture(a_.get());
    std::uint64_t counter = 0;
    for (int i = 7; i >= 0; --i) counter = (counter << 8) | d[80 + kBodyLen + 4 + static_cast<std::size_t>(i)];
    EXPECT_EQ(counter, want);
  }
}

// Each row damages or replays one honest datagram; every one is dropped
// (rpc__recv_decrypt_bad, no context), and an honest datagram sent after it
// still gets through.
TEST_F(Protection, RefusedDatagramsAreDroppedAndHarmNoOne) {
  enum class Damage { kFlip, kCut, kReplay, kTooOld, kWrongKey, kClosed };
  struct Case {
    const char* name;
    Damage damage;
    std::size_t at;  // the byte to flip (from the start; the trailer at 80 + kBodyLen)
  };
  constexpr std::size_t kTrailer = 80 + kBodyLen;
  const Case cases[] = {
      {"header: packet type", Damage::kFlip, 1},
      {"header: activity", Damage::kFlip, 45},
      {"header: sequence", Damage::kFlip, 64},
      {"header: auth_type kept, reserved byte", Damage::kFlip, 79},
      {"body: first byte", Damage::kFlip, 80},
      {"body: last byte", Damage::kFlip, kTrailer - 1},
      {"trailer: receiver index", Damage::kFlip, kTrailer},
      {"trailer: counter", Damage::kFlip, kTrailer + 4},
      {"trailer: tag", Damage::kFlip, kTrailer + 27},
      {"truncated trailer", Damage::kCut, 1},
      {"trailer gone", Damage::kCut, secure__trailer_len},
      {"a replayed packet", Damage::kReplay, 0},
      {"older than the window", Damage::kTooOld, 0},
      {"another key", Damage::kWrongKey, 0},
      {"a closed session", Damage::kClosed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram d = capture(a_.get());
    switch (c.damage) {
      case Damage::kFlip:
        d[c.at] ^= 0x01;
        break;
      case Damage::kCut:
        d.resize(d.size() - c.at);
        break;
      case Damage::kReplay:
        ASSERT_TRUE(accepted(d));
        break;
      case Damage::kTooOld:
        // A packet never delivered, from before a jump of the window.
        a_->send_counter += secure__replay_window;
        ASSERT_TRUE(accepted(capture(a_.get())));
        break;
      case Damage::kWrongKey: {
        unsigned char other[secure__key_len] = {9};
        Session stranger = open(other, k2_);
        d = capture(stranger.get());
        break;
      }
      case Damage::kClosed: {
        Session temp = open(k1_, k1_);
        d = capture(temp.get());
        break;  // temp closes here, before its packet arrives
      }
    }
    Packet p(rpc__request_ptype, kBodyLen);
    rpc__encr_ctx_t* ctx = reinterpret_cast<rpc__encr_ctx_t*>(&p);
    errno = 0;
    EXPECT_EQ(deliver(d, &ctx, &p), rpc__recv_decrypt_bad);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(accepted(capture(a_.get()))) << "the honest packet after it";
  }
}

TEST_F(Protection, ReorderedPacketsWithinTheWindowAreTaken) {
  std::vector<Datagram> held;
  for (int i = 0; i < 5; ++i) held.push_back(capture(a_.get()));
  for (int i : {4, 0, 3, 1, 2}) EXPECT_TRUE(accepted(held[static_cast<std::size_t>(i)])) << i;
  for (int i : {0, 4}) EXPECT_FALSE(accepted(held[static_cast<std::size_t>(i)])) << i;
}

TEST_F(Protection, ASpentCounterRefusesToEncrypt) {
  a_->send_counter = UINT64_MAX;
  Packet p(rpc__request_ptype, kBodyLen);
  status_t st = 0;
  rpc__encr_ctx_t* ctx = secure__context(a_.get());
  ctx->etype->encrypt(ctx, p.pkt(), static_cast<long>(p.wire_len()), 7, p.bytes.data() + p.wire_len(), &st);
  EXPECT_EQ(st, secure__exhausted);
  EXPECT_EQ(a_->send_counter, UINT64_MAX);
}

TEST(ProtectionRegistry, NoSessionOpensBeforeTheTypeIsRegistered) {
  // The registration lasts for the process: ctest runs each test alone.
  if (rpc__encr_rgy != nullptr) GTEST_SKIP() << "a test before this one in the process registered it";
  const unsigned char key[secure__key_len] = {5};
  status_t st = 0;
  EXPECT_EQ(secure__open(key, key, &st), nullptr);
  EXPECT_EQ(st, rpc__invalid_auth_type);
}

TEST(ProtectionRegistry, TypeNumbersOutsideOneTo255AreRefused) {
  for (std::uint32_t type : {0u, 256u}) {
    status_t st = 0;
    secure__register(type, &st);
    EXPECT_EQ(st, rpc__invalid_auth_type) << type;
  }
  EXPECT_EQ(secure__session_of(nullptr), nullptr);
  rpc__encr_type_t other = {};
  rpc__encr_ctx_t foreign = {&other};
  EXPECT_EQ(secure__session_of(&foreign), nullptr);
}

}  // namespace
}  // namespace corvane::secure
