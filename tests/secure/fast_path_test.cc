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

}  // namespace
}  // namespace corvane::secure
