// The packet protection's fast paths: a packet sealed from bytes elsewhere
// leaves exactly as the in-place path makes it, the sealed context sends
// only what was sealed, and deferred bodies are checked on receipt and
// opened into their place, a batch at once.
#include <corvane/secure.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "rpc_util/sendrecv_testing.h"
#include "secure/batch_check.h"
#include "secure/open_ahead.h"
#include "secure/session_internal.h"

namespace corvane::secure {
namespace {

using test::Packet;
using test::UdpSocket;
using Datagram = std::vector<unsigned char>;

constexpr std::uint32_t kType = 11;

struct SessionCloser {
  void operator()(secure__session_t* s) const { secure__close(s); }
};
using Session = std::unique_ptr<secure__session_t, SessionCloser>;

// The body a test packet of n bytes carries: not Packet's own pattern, so
// that a seal reading the packet instead of the source shows.
std::vector<unsigned char> body_of(std::size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

class FastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    status_t st = 1;
    secure__register(kType, &st);
    ASSERT_EQ(st, 0u);
    for (unsigned i = 0; i < secure__key_len; ++i) {
      k1_[i] = static_cast<unsigned char>(3 * i + 1);
      k2_[i] = static_cast<unsigned char>(0x40 + i);
    }
    a_ = open(k1_, k2_);
    b_ = open(k2_, k1_);
  }

  static Session open(const unsigned char* send_key, const unsigned char* recv_key) {
    status_t st = 1;
    Session s(secure__open(send_key, recv_key, &st));
    EXPECT_EQ(st, 0u);
    return s;
  }

  // What rpc__sendto puts on the wire for p with ctx, caught raw.
  Datagram send(Packet* p, rpc__encr_ctx_t* ctx) {
    rpc__addr_t to = tap_.addr();
    EXPECT_EQ(rpc__sendto(out_.fd(), p->pkt(), &to, ctx), rpc__send_ok);
    return tap_.recv_raw();
  }

  // The in-place path's datagram for a packet of body `body`, counter c.
  Datagram in_place(const std::vector<unsigned char>& body, std::uint8_t flags, std::uint64_t c) {
    Packet p(rpc__request_ptype, static_cast<std::uint16_t>(body.size() - (flags & rpc__pf_ext24 ? 24 : 0)), 7,
             flags);
    std::copy(body.begin(), body.end(), p.bytes.begin() + 80);
    a_->send_counter = c;
    return send(&p, secure__context(a_.get()));
  }

  // The fast path's: the packet's body is junk, the bytes come from body.
  Datagram sealed(const std::vector<unsigned char>& body, std::uint8_t flags, std::uint64_t c) {
    Packet p(rpc__request_ptype, static_cast<std::uint16_t>(body.size() - (flags & rpc__pf_ext24 ? 24 : 0)), 7,
             flags);
    std::fill(p.bytes.begin() + 80, p.bytes.end(), 0xEE);
    a_->send_counter = c;
    status_t st = 1;
    secure__seal(a_.get(), p.pkt(), body.data(), &st);
    EXPECT_EQ(st, 0u);
    return send(&p, secure__sealed_context(a_.get()));
  }

  // Delivers raw bytes into p through the packet layer.
  int deliver(const Datagram& d, Packet* p, rpc__encr_ctx_t** ctx) {
    out_.send_raw(d.data(), d.size(), in_.addr());
    rpc__addr_t from = {};
    return rpc__recvfrom(in_.fd(), p->pkt(), p->bytes.size(), &from, ctx);
  }

  unsigned char k1_[secure__key_len];
  unsigned char k2_[secure__key_len];
  Session a_;  // sends with k1
  Session b_;  // receives it
  UdpSocket out_, tap_, in_;
};

// Byte for byte what the in-place path sends, for the same key and counter;
// the receiver takes it, and refuses it with a byte changed.
TEST_F(FastPath, ASealedPacketIsTheInPlacePacketByteForByte) {
  struct Case {
    const char* name;
    std::size_t len;  // body and extension
    std::uint8_t flags;
    std::uint64_t counter;
  };
  const Case cases[] = {
      {"an empty body", 0, 0, 0},
      {"one byte", 1, 0, 5},
      {"a fragment", 8084, rpc__pf_frag, 77},
      {"with the extension", 24 + 100, rpc__pf_ext24, 1u << 20},
      {"a large counter", 333, 0, 0xFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> body = body_of(c.len, static_cast<unsigned>(c.counter));
    const Datagram want = in_place(body, c.flags, c.counter);
    const Datagram got = sealed(body, c.flags, c.counter);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(a_->send_counter, c.counter + 1);

    Packet in(rpc__request_ptype, static_cast<std::uint16_t>(c.len + 64));
    rpc__encr_ctx_t* ctx = nullptr;
    ASSERT_EQ(deliver(got, &in, &ctx), rpc__unpack_ok);
    EXPECT_EQ(secure__session_of(ctx), b_.get());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), in.bytes.begin() + 80));
    for (std::size_t at : {std::size_t{1}, std::size_t{70}, 80 + c.len / 2, got.size() - 1}) {
      // A new counter each time: only the changed byte can refuse it.
      Datagram bad = sealed(body, c.flags, c.counter + 1000 + at);
      bad[at] ^= 0x10;
      ctx = nullptr;
      EXPECT_EQ(deliver(bad, &in, &ctx), rpc__recv_decrypt_bad) << "byte " << at;
      EXPECT_EQ(ctx, nullptr);
    }
  }
}

// The sealed context sends a sealed packet once, as sealed, and nothing
// else: each row is refused by its encrypt (which rpc__sendto raises as a
// fault before anything leaves).
TEST_F(FastPath, TheSealedContextSendsOnlyWhatWasSealed) {
  enum class Misuse { kNone, kNeverSealed, kSentTwice, kLengthChanged, kOtherSession, kForgotten };
  struct Case {
    const char* name;
    Misuse misuse;
  };
  const Case cases[] = {
      {"sealed, sent once", Misuse::kNone},          {"never sealed", Misuse::kNeverSealed},
      {"sent a second time", Misuse::kSentTwice},    {"its length changed after", Misuse::kLengthChanged},
      {"sealed by another session", Misuse::kOtherSession}, {"64 more sealed since", Misuse::kForgotten},
  };
  const std::vector<unsigned char> body = body_of(100, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p(rpc__request_ptype, 100);
    status_t st = 1;
    if (c.misuse != Misuse::kNeverSealed) {
      secure__seal(c.misuse == Misuse::kOtherSession ? b_.get() : a_.get(), p.pkt(), body.data(), &st);
      ASSERT_EQ(st, 0u);
    }
    rpc__encr_ctx_t* ctx = secure__sealed_context(a_.get());
    long len = static_cast<long>(p.wire_len());
    auto encrypt = [&] {
      st = 1;
      ctx->etype->encrypt(ctx, p.pkt(), len, 7, p.bytes.data() + len, &st);
      return st;
    };
    if (c.misuse == Misuse::kSentTwice) {
      ASSERT_EQ(encrypt(), 0u);
    }
    if (c.misuse == Misuse::kLengthChanged) len -= 1;
    if (c.misuse == Misuse::kForgotten) {
      std::vector<Packet> others(kSealedMax, Packet(rpc__request_ptype, 10));
      for (Packet& o : others) secure__seal(a_.get(), o.pkt(), body.data(), &st);
    }
    EXPECT_EQ(encrypt(), c.misuse == Misuse::kNone ? 0u : secure__bad_packet);
  }
  EXPECT_EQ(secure__session_of(secure__sealed_context(a_.get())), a_.get());
}

TEST_F(FastPath, ASpentCounterSealsNothing) {
  a_->send_counter = UINT64_MAX;
  Packet p(rpc__request_ptype, 40);
  const Datagram before = p.wire();
  const std::vector<unsigned char> body = body_of(40, 2);
  status_t st = 0;
  secure__seal(a_.get(), p.pkt(), body.data(), &st);
  EXPECT_EQ(st, secure__exhausted);
  EXPECT_EQ(p.wire(), before);
  st = 1;
  rpc__encr_ctx_t* ctx = secure__sealed_context(a_.get());
  ctx->etype->encrypt(ctx, p.pkt(), static_cast<long>(p.wire_len()), 7, p.bytes.data() + p.wire_len(), &st);
  EXPECT_EQ(st, secure__bad_packet) << "nothing was sealed";
}

// A deferring session checks each packet as it arrives (tag, window) and
// leaves its body enciphered for secure__open_body.
TEST_F(FastPath, DeferredBodiesAreCheckedOnArrivalAndOpenedIntoPlace) {
  secure__defer_bodies(b_.get());
  const std::vector<unsigned char> body = body_of(500, 3);
  const Datagram honest = sealed(body, 0, 40);
  Packet in(rpc__request_ptype, 600);
  rpc__encr_ctx_t* ctx = nullptr;

  Datagram tampered = sealed(body, 0, 41);
  tampered[80 + 250] ^= 1;
  EXPECT_EQ(deliver(tampered, &in, &ctx), rpc__recv_decrypt_bad) << "a body byte changed";
  Datagram header = sealed(body, 0, 42);
  header[64] ^= 1;
  EXPECT_EQ(deliver(header, &in, &ctx), rpc__recv_decrypt_bad) << "a header byte changed";
  EXPECT_EQ(ahead_noted(), 0u);

  ASSERT_EQ(deliver(honest, &in, &ctx), rpc__unpack_ok);
  ASSERT_EQ(secure__session_of(ctx), b_.get());
  EXPECT_TRUE(std::equal(honest.begin() + 80, honest.begin() + 580, in.bytes.begin() + 80)) << "still enciphered";
  std::vector<unsigned char> out(500, 0);
  secure__open_body(ctx, in.pkt(), 500, out.data());
  EXPECT_EQ(out, body);
  std::vector<unsigned char> part(10, 0);
  secure__open_body(ctx, in.pkt(), 10, part.data());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), body.begin()));

  ctx = nullptr;
  EXPECT_EQ(deliver(honest, &in, &ctx), rpc__recv_decrypt_bad) << "the same packet again";
  EXPECT_EQ(deliver(sealed(body, 0, 41), &in, &ctx), rpc__unpack_ok) << "a refused packet moved no window";
  // A session that does not defer hands bodies over decrypted: opening copies.
  ASSERT_EQ(deliver(sealed(body, 0, 43), &in, &ctx), rpc__unpack_ok);
  secure__open_body(ctx, in.pkt(), 500, out.data());
  EXPECT_EQ(out, body);
  Session plain_end = open(k2_, k1_);
  Datagram to_plain = sealed(body, 0, 44);
  b_.reset();  // the one that defers is gone: plain_end takes the packet
  ASSERT_EQ(deliver(to_plain, &in, &ctx), rpc__unpack_ok);
  EXPECT_EQ(secure__session_of(ctx), plain_end.get());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), in.bytes.begin() + 80)) << "decrypted in place";
  std::fill(out.begin(), out.end(), 0);
  secure__open_body(ctx, in.pkt(), 500, out.data());
  EXPECT_EQ(out, body);
}

// Packets received into several buffers, as a batched receive leaves them,
// and opened in any order: the first opening deciphers the rest on the
// pool, and each lands whole where it is opened.
TEST_F(FastPath, ABatchOfDeferredBodiesOpensWholeInAnyOrder) {
  secure__defer_bodies(b_.get());
  constexpr std::size_t kCount = 12;
  std::vector<std::vector<unsigned char>> bodies;
  std::vector<Packet> in;
  std::vector<rpc__encr_ctx_t*> ctx(kCount, nullptr);
  for (std::size_t i = 0; i < kCount; ++i) {
    // One too long for the scratch room, opened on its own.
    const std::size_t n = i == 5 ? kAheadBody + 100 : 1000 + 613 * i;
    bodies.push_back(body_of(n, static_cast<unsigned>(i)));
    in.emplace_back(rpc__request_ptype, static_cast<std::uint16_t>(n + 64));
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(deliver(sealed(bodies[i], 0, 100 + i), &in[i], &ctx[i]), rpc__unpack_ok) << i;
  }
  EXPECT_EQ(ahead_noted(), kCount);
  const std::size_t order[kCount] = {7, 0, 11, 3, 5, 1, 2, 10, 4, 9, 6, 8};
  for (std::size_t i : order) {
    std::vector<unsigned char> out(bodies[i].size(), 0);
    open_body_ahead(ctx[i], in[i].pkt(), out.size(), out.data());
    EXPECT_EQ(out, bodies[i]) << i;
  }
  EXPECT_EQ(ahead_noted(), 0u);

  // Notes go with their buffer's next packet and with their session.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(deliver(sealed(bodies[i], 0, 200 + i), &in[i], &ctx[i]), rpc__unpack_ok);
  const std::vector<unsigned char> next = body_of(bodies[0].size(), 99);
  ASSERT_EQ(deliver(sealed(next, 0, 300), &in[0], &ctx[0]), rpc__unpack_ok);
  EXPECT_EQ(ahead_noted(), 3u) << "buffer 0 holds a new packet: one note for it";
  std::vector<unsigned char> out(next.size(), 0);
  open_body_ahead(ctx[0], in[0].pkt(), out.size(), out.data());
  EXPECT_EQ(out, next);
  // A refused packet in a noted buffer drops its note.
  Datagram bad = sealed(bodies[1], 0, 301);
  bad[100] ^= 1;
  EXPECT_EQ(deliver(bad, &in[1], &ctx[1]), rpc__recv_decrypt_bad);
  EXPECT_EQ(ahead_noted(), 1u);
  b_.reset();
  EXPECT_EQ(ahead_noted(), 0u);
}

// A batch checked ahead (batch_check.h), as the listener's batched receive
// checks it: every packet but the case's subject is taken with its body
// deciphered, and the subject only as the row says. Beside them lies a
// forged copy of the subject (its header and trailer, a body byte changed),
// taken first: a verdict handed to another buffer than the one it was
// reached for would let it in.
TEST_F(FastPath, ABatchCheckedAheadIsTakenOnlyAsItWasChecked) {
  enum class Change { kNone, kBodyByte, kHeaderByte, kTagByte, kCopyOfFirst, kClosedBetween };
  struct Case {
    const char* name;
    Change change;
    bool defer;
    status_t want;  // the subject's status at the decrypt
  };
  const Case cases[] = {
      {"honest", Change::kNone, true, 0},
      {"honest, not deferring", Change::kNone, false, 0},
      {"a body byte changed", Change::kBodyByte, true, secure__bad_packet},
      {"a header byte changed", Change::kHeaderByte, false, secure__bad_packet},
      {"a tag byte changed", Change::kTagByte, true, secure__bad_packet},
      {"a copy of the first packet, taken before it", Change::kCopyOfFirst, true, 0},
      {"its session closed before it is taken", Change::kClosedBetween, true, secure__unknown_session},
  };
  constexpr std::size_t kCount = 12;
  constexpr std::size_t kSubject = 6;
  constexpr std::size_t kForged = kCount;
  a_.reset();
  b_.reset();
  unsigned round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys of their own: an index no other session shares.
    unsigned char k3[secure__key_len];
    unsigned char k4[secure__key_len];
    for (unsigned i = 0; i < secure__key_len; ++i) {
      k3[i] = static_cast<unsigned char>(i * 5 + round);
      k4[i] = static_cast<unsigned char>(0x90 + i + round);
    }
    ++round;
    a_ = open(k3, k4);
    Session rx = open(k4, k3);
    if (c.defer) secure__defer_bodies(rx.get());
    std::vector<std::vector<unsigned char>> bodies;
    std::vector<Datagram> wire;
    for (std::size_t i = 0; i < kCount; ++i) {
      bodies.push_back(body_of(700 + 331 * i, static_cast<unsigned>(i + round)));
      wire.push_back(sealed(bodies[i], 0, 50 + i));
    }
    Datagram& subject = wire[kSubject];
    if (c.change == Change::kBodyByte) subject[80 + 9] ^= 4;
    if (c.change == Change::kHeaderByte) subject[66] ^= 4;
    if (c.change == Change::kTagByte) subject[subject.size() - 1] ^= 4;
    if (c.change == Change::kCopyOfFirst) {
      subject = wire[0];
      bodies[kSubject] = bodies[0];
    }
    wire.push_back(subject);
    wire[kForged][80 + 20] ^= 1;
    std::vector<Datagram> buffers = wire;
    std::vector<rpc__pkt_t*> pkts;
    std::vector<std::size_t> lens;
    for (Datagram& b : buffers) {
      lens.push_back(b.size());
      b.resize(b.size() + 64);
      pkts.push_back(reinterpret_cast<rpc__pkt_t*>(b.data()));
    }
    batch_check(pkts.data(), lens.data(), pkts.size());
    EXPECT_EQ(batch_noted(), pkts.size());
    EXPECT_TRUE(std::equal(bodies[3].begin(), bodies[3].end(), buffers[3].begin() + 80)) << "deciphered ahead";
    if (c.change == Change::kClosedBetween) rx.reset();

    std::vector<std::size_t> take = {kForged, kSubject};
    for (std::size_t i = kCount; i-- > 0;) {
      if (i != kSubject) take.push_back(i);
    }
    std::size_t taken = 0;
    for (std::size_t i : take) {
      SCOPED_TRACE(i);
      status_t want = i == kSubject ? c.want : i == kForged ? secure__bad_packet : 0;
      if (c.change == Change::kClosedBetween) want = secure__unknown_session;
      if (c.change == Change::kCopyOfFirst && i == 0) want = secure__replayed;
      status_t st = 1;
      rpc__encr_ctx_t* ctx =
          rpc__encr_rgy[kType]->decrypt(pkts[i], static_cast<long>(lens[i] - secure__trailer_len), &st);
      EXPECT_EQ(st, want);
      if (want != 0) {
        EXPECT_EQ(ctx, nullptr);
        continue;
      }
      ++taken;
      ASSERT_EQ(secure__session_of(ctx), rx.get());
      std::vector<unsigned char> out(bodies[i].size(), 0);
      open_body_ahead(ctx, pkts[i], out.size(), out.data());
      EXPECT_EQ(out, bodies[i]) << "deciphered once, whole";
      std::fill(out.begin(), out.end(), 0);
      secure__open_body(ctx, pkts[i], out.size(), out.data());
      EXPECT_EQ(out, bodies[i]);
    }
    // Notes stay only for bodies a deferring session took in place.
    EXPECT_EQ(batch_noted(), c.defer ? taken : 0u);
    batch_check_end();
    EXPECT_EQ(batch_noted(), 0u);
    // After the batch, a buffer's next packet goes the ordinary way.
    if (rx != nullptr) {
      std::copy(wire[kForged].begin(), wire[kForged].end(), buffers[kSubject].begin());
      status_t st = 1;
      EXPECT_EQ(rpc__encr_rgy[kType]->decrypt(pkts[kSubject], static_cast<long>(lens[kForged] - secure__trailer_len),
                                              &st),
                nullptr);
      EXPECT_NE(st, 0u) << "the forged copy after the batch";
    }
  }
}

// What the batch leaves to the ordinary way: a malformed length, an index
// two sessions share, a counter the window has passed. None is noted, and each is then judged as it would be alone.
TEST_F(FastPath, ABatchCheckLeavesWhatItCannotJudgeAlone) {
  a_.reset();
  b_.reset();
  a_ = open(k1_, k2_);
  Session rx = open(k2_, k1_);
  const std::vector<unsigned char> body = body_of(900, 4);
  const Datagram old_one = sealed(body, 0, 1);
  const Datagram fresh = sealed(body, 0, 5000);
  Datagram short_one = sealed(body, 0, 5001);
  short_one.pop_back();
  std::vector<Datagram> buffers = {fresh, old_one, short_one};
  std::vector<rpc__pkt_t*> pkts;
  std::vector<std::size_t> lens;
  for (Datagram& b : buffers) {
    lens.push_back(b.size());
    b.resize(b.size() + 64);
    pkts.push_back(reinterpret_cast<rpc__pkt_t*>(b.data()));
  }
  batch_check(pkts.data(), lens.data(), 1);
  EXPECT_EQ(batch_noted(), 1u) << "the fresh one";
  status_t st = 1;
  ASSERT_NE(rpc__encr_rgy[kType]->decrypt(pkts[0], static_cast<long>(lens[0] - secure__trailer_len), &st), nullptr);
  batch_check(pkts.data() + 1, lens.data() + 1, 2);
  EXPECT_EQ(batch_noted(), 0u) << "a counter the window passed, a length that is not the header's";
  EXPECT_EQ(rpc__encr_rgy[kType]->decrypt(pkts[1], static_cast<long>(lens[1] - secure__trailer_len), &st), nullptr);
  EXPECT_EQ(st, secure__replayed);
  EXPECT_EQ(rpc__encr_rgy[kType]->decrypt(pkts[2], static_cast<long>(lens[2] - secure__trailer_len), &st), nullptr);
  EXPECT_EQ(st, secure__bad_packet);
  // Two sessions with one index: each is tried in turn, the batch notes none.
  Session twin = open(k2_, k1_);
  Datagram shared = sealed(body, 0, 6000);
  const std::size_t n = shared.size();
  shared.resize(n + 64);
  rpc__pkt_t* pkt = reinterpret_cast<rpc__pkt_t*>(shared.data());
  batch_check(&pkt, &n, 1);
  EXPECT_EQ(batch_noted(), 0u);
  st = 1;
  rpc__encr_ctx_t* ctx = rpc__encr_rgy[kType]->decrypt(pkt, static_cast<long>(n - secure__trailer_len), &st);
  EXPECT_EQ(st, 0u);
  EXPECT_NE(ctx, nullptr);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), shared.begin() + 80));
  batch_check_end();
}

}  // namespace
}  // namespace corvane::secure
