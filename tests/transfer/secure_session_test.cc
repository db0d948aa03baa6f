// The secure transfer's handshake pieces in one process: the initiation
// and the grant between write and read, the sessions they open, and what
// each read refuses.
#include <corvane/secure.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "secure/session_internal.h"
#include "transfer/protocol.h"
#include "transfer/secure_session.h"
#include "transfer/workers.h"

namespace corvane::transfer {
namespace {

namespace sec = corvane::secure;
using Bytes = std::vector<unsigned char>;

class SecureSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(register_secure(), 0u);
    sec::x25519_generate(&listener_);
    sec::x25519_generate(&alice_);
    std::memcpy(authorized_.key, alice_.pub, sizeof authorized_.key);
    std::memcpy(authorized_.comment, "alice", 6);
    keys_ = ListenSecure{listener_, &authorized_, 1};
    sender_.local = alice_;
    std::memcpy(sender_.peer, listener_.pub, sizeof sender_.peer);
    uuid__gen(&act_);
    sec::tai64n_from_unix(1'800'000'000, 5, stamp_);
  }
  void TearDown() override {
    sec::handshake_clear(&init_hs_);
    sec::handshake_clear(&resp_hs_);
  }

  Bytes initiation(const uuid_t& act, const std::uint8_t* stamp) {
    Bytes m(512);
    const long n = write_initiation_at(&init_hs_, sender_, act, stamp, kAnnounce, sizeof kAnnounce, m.data(), m.size());
    EXPECT_GT(n, 0);
    m.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return m;
  }

  InitiationVerdict read(const Bytes& m, const uuid_t& act) {
    unsigned char payload[300];
    std::size_t len = 0;
    AuthorizedKey* key = nullptr;
    std::uint8_t remote[sec::kDhLen];
    const InitiationVerdict v =
        read_initiation(&resp_hs_, &keys_, act, m.data(), m.size(), payload, sizeof payload, &len, &key, remote);
    if (v == InitiationVerdict::kOk) {
      EXPECT_EQ(len, sizeof kAnnounce);
      EXPECT_EQ(std::memcmp(payload, kAnnounce, sizeof kAnnounce), 0);
      EXPECT_EQ(key, keys_.keys);
    }
    return v;
  }

  static constexpr unsigned char kAnnounce[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  static constexpr unsigned char kAck[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};
  sec::KeyPair listener_{};
  sec::KeyPair alice_{};
  AuthorizedKey authorized_{};
  ListenSecure keys_{};
  SendSecure sender_{};
  uuid_t act_{};
  std::uint8_t stamp_[sec::kTai64nLen];
  sec::Handshake init_hs_{};
  sec::Handshake resp_hs_{};
};

// Both ends open sessions that speak to each other; a forged grant read
// first leaves the sender's handshake able to take the real one.
TEST_F(SecureSession, TheGrantOpensMatchingSessionsAndAForgeryChangesNothing) {
  ASSERT_EQ(read(initiation(act_, stamp_), act_), InitiationVerdict::kOk);
  unsigned char grant[128];
  secure__session_t* listener_session = nullptr;
  const long g = write_grant(&resp_hs_, kAck, sizeof kAck, grant, sizeof grant, &listener_session);
  ASSERT_GT(g, 0);
  ASSERT_NE(listener_session, nullptr);
  unsigned char payload[64];
  secure__session_t* sender_session = nullptr;
  unsigned char forged[128];
  std::memcpy(forged, grant, sizeof forged);
  forged[40] ^= 1;
  EXPECT_EQ(read_grant(&init_hs_, forged, static_cast<std::size_t>(g), payload, sizeof payload, &sender_session), -1);
  EXPECT_EQ(sender_session, nullptr);
  ASSERT_EQ(read_grant(&init_hs_, grant, static_cast<std::size_t>(g), payload, sizeof payload, &sender_session),
            static_cast<long>(sizeof kAck));
  EXPECT_EQ(std::memcmp(payload, kAck, sizeof kAck), 0);
  // The sender's sending key is the listener's receiving key: same index.
  EXPECT_EQ(sender_session->send_index, listener_session->recv_index);
  EXPECT_EQ(sender_session->recv_index, listener_session->send_index);
  EXPECT_EQ(sodium_memcmp(sender_session->send_key, listener_session->recv_key, secure__key_len), 0);
  secure__close(sender_session);
  secure__close(listener_session);
}

// What read_initiation refuses: each opens nothing, and the key's latest
// time stamp stays the one accepted.
TEST_F(SecureSession, RefusedInitiations) {
  ASSERT_EQ(read(initiation(act_, stamp_), act_), InitiationVerdict::kOk);
  sec::handshake_clear(&resp_hs_);
  const std::uint64_t accepted = authorized_.newest;
  EXPECT_NE(accepted, 0u);

  uuid_t other;
  uuid__gen(&other);
  std::uint8_t later[sec::kTai64nLen];
  sec::tai64n_from_unix(1'800'000'001, 0, later);
  // Bound to its activity: read for another one it does not verify.
  EXPECT_EQ(read(initiation(act_, later), other), InitiationVerdict::kMalformed) << "another activity";
  // The same stamp again, and an earlier one.
  EXPECT_EQ(read(initiation(other, stamp_), other), InitiationVerdict::kOldTimestamp) << "the same stamp";
  std::uint8_t earlier[sec::kTai64nLen];
  sec::tai64n_from_unix(1'799'999'999, 0, earlier);
  EXPECT_EQ(read(initiation(other, earlier), other), InitiationVerdict::kOldTimestamp) << "an earlier stamp";
  // A byte changed anywhere in the message.
  Bytes m = initiation(other, later);
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, m.size() - 1}) {
    Bytes t = m;
    t[at] ^= 0x20;
    EXPECT_EQ(read(t, other), InitiationVerdict::kMalformed) << "byte " << at;
  }
  EXPECT_EQ(authorized_.newest, accepted);
  // A key not in the list.
  sec::KeyPair stranger;
  sec::x25519_generate(&stranger);
  sender_.local = stranger;
  EXPECT_EQ(read(initiation(other, later), other), InitiationVerdict::kUnknownKey) << "a stranger";
  sodium_memzero(&stranger, sizeof stranger);
  // The untouched later one is still taken.
  sender_.local = alice_;
  EXPECT_EQ(read(initiation(other, later), other), InitiationVerdict::kOk);
}

// A listener's workers share the authorized list: an initiation one of them
// accepted is old to the others, whichever port it is played again from.
TEST_F(SecureSession, AStampTakenByOneWorkerIsOldToTheOthers) {
  AuthorizedKey* shared = share_authorized_keys(&authorized_, 1);
  ASSERT_NE(shared, nullptr);
  keys_.keys = shared;
  const Bytes m = initiation(act_, stamp_);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(read(m, act_) == InitiationVerdict::kOk ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first worker takes it";
  EXPECT_EQ(read(m, act_), InitiationVerdict::kOldTimestamp);
  sec::handshake_clear(&resp_hs_);
  keys_.keys = &authorized_;
  unshare_authorized_keys(shared, 1);
}

// The packed stamp orders as the stamps do, so the one-step compare of the
// key list refuses exactly what the byte-wise compare refuses; stamps beyond
// its range are clamped to its ends.
TEST(Tai64nPacked, OrdersAsTheStampsDo) {
  struct Stamp {
    std::uint64_t seconds;
    std::uint32_t nanos;
  };
  const Stamp stamps[] = {{0, 0},         {0, 1},           {1, 0},           {1'800'000'000, 5},
                          {1'800'000'000, 999'999'999}, {1'800'000'001, 0}, {(1ull << 34) - 11, 999'999'999}};
  for (const Stamp& a : stamps) {
    for (const Stamp& b : stamps) {
      std::uint8_t sa[sec::kTai64nLen];
      std::uint8_t sb[sec::kTai64nLen];
      sec::tai64n_from_unix(a.seconds, a.nanos, sa);
      sec::tai64n_from_unix(b.seconds, b.nanos, sb);
      EXPECT_EQ(sec::tai64n_packed(sa) > sec::tai64n_packed(sb), sec::tai64n_later(sa, sb))
          << a.seconds << "." << a.nanos << " against " << b.seconds << "." << b.nanos;
    }
  }
  std::uint8_t before_label[sec::kTai64nLen] = {0x3f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3b, 0x9a, 0xc9, 0xff};
  EXPECT_EQ(sec::tai64n_packed(before_label), 0u) << "no later than nothing accepted";
  std::uint8_t far[sec::kTai64nLen];
  std::uint8_t farther[sec::kTai64nLen];
  sec::tai64n_from_unix(1ull << 40, 0, far);
  sec::tai64n_from_unix(1ull << 41, 0, farther);
  EXPECT_EQ(sec::tai64n_packed(far), sec::tai64n_packed(farther)) << "clamped to the latest";
  std::uint8_t last_in_range[sec::kTai64nLen];
  sec::tai64n_from_unix(stamps[6].seconds, stamps[6].nanos, last_in_range);
  EXPECT_GT(sec::tai64n_packed(far), sec::tai64n_packed(last_in_range));
}

}  // namespace
}  // namespace corvane::transfer
