// The secure layer's costs on one core: Noise IK handshakes as the
// responder (a listener) does them, and the packet protection's encrypt and
// decrypt per packet size, beside the MD4 integrity trailer's digest of the
// same packet for scale.
#include <benchmark/benchmark.h>
#include <corvane/md4.h>
#include <corvane/secure.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "secure/noise_handshake.h"

namespace {

namespace secure = corvane::secure;

constexpr std::size_t kFirstMessages = 64;
constexpr std::size_t kPayload = 64;  // an announcement's size
constexpr std::uint8_t kPrologue[] = "bench";

struct Responder {
  secure::KeyPair s;
  std::vector<std::vector<std::uint8_t>> firsts;  // distinct initiators' first messages
};

const Responder& responder() {
  static const Responder r = [] {
    Responder out;
    secure::x25519_generate(&out.s);
    for (std::size_t i = 0; i < kFirstMessages; ++i) {
      secure::KeyPair is;
      secure::x25519_generate(&is);
      secure::Handshake hs;
      secure::handshake_init(&hs, secure::Role::kInitiator, kPrologue, sizeof kPrologue, is, out.s.pub);
      std::vector<std::uint8_t> payload(kPayload, 0x5a), msg(kPayload + secure::kFirstMessageOverhead);
      secure::handshake_write(&hs, payload.data(), payload.size(), msg.data(), msg.size());
      out.firsts.push_back(msg);
      secure::handshake_clear(&hs);
    }
    return out;
  }();
  return r;
}

// What a listener must do before it opens any state for an initiation: read
// (and so authenticate) the first message.
void BM_HandshakeVerifyFirst(benchmark::State& state) {
  const Responder& r = responder();
  secure::Handshake hs;
  std::uint8_t payload[kPayload];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = r.firsts[i++ % kFirstMessages];
    secure::handshake_init(&hs, secure::Role::kResponder, kPrologue, sizeof kPrologue, r.s, nullptr);
    if (secure::handshake_read(&hs, m.data(), m.size(), payload, sizeof payload) < 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(payload);
  }
  secure::handshake_clear(&hs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeVerifyFirst);

// The responder's whole handshake: read the first message, write the
// second, Split.
void BM_HandshakeResponder(benchmark::State& state) {
  const Responder& r = responder();
  secure::Handshake hs;
  secure::CipherState tx, rx;
  std::uint8_t payload[kPayload];
  std::uint8_t reply[kPayload + secure::kSecondMessageOverhead];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = r.firsts[i++ % kFirstMessages];
    secure::handshake_init(&hs, secure::Role::kResponder, kPrologue, sizeof kPrologue, r.s, nullptr);
    if (secure::handshake_read(&hs, m.data(), m.size(), payload, sizeof payload) < 0 ||
        secure::handshake_write(&hs, payload, sizeof payload, reply, sizeof reply) < 0 ||
        !secure::handshake_split(&hs, &tx, &rx)) {
      state.SkipWithError("refused");
    }
    benchmark::DoNotOptimize(reply);
  }
  secure::handshake_clear(&hs);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_HandshakeResponder);

// One packet of the given body size protected and then opened, the header
// authenticated and the trailer checked, through the encryption type's own
// operations as the packet layer calls them (no socket).
void BM_ProtectRoundTrip(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  status_t st = 0;
  secure__register(200, &st);
  unsigned char k1[secure__key_len] = {1}, k2[secure__key_len] = {2};
  secure__session_t* a = secure__open(k1, k2, &st);
  secure__session_t* b = secure__open(k2, k1, &st);
  rpc__encr_ctx_t* ctx = secure__context(a);
  std::vector<unsigned char> buf(80 + body + secure__trailer_len, 0x33);
  buf[0] = 4;  // version 4, a request, no flags
  buf[1] = 0;
  buf[2] = 0;
  std::memcpy(&buf[4], rpc__local_drep_packed, 4);
  const std::uint16_t len = static_cast<std::uint16_t>(body);
  std::memcpy(&buf[74], &len, 2);
  auto* pkt = reinterpret_cast<rpc__pkt_t*>(buf.data());
  const long n = static_cast<long>(80 + body);
  for (auto _ : state) {
    ctx->etype->encrypt(ctx, pkt, n, 0, buf.data() + n, &st);
    rpc__encr_ctx_t* got = ctx->etype->decrypt(pkt, n, &st);
    if (st != 0 || secure__session_of(got) != b) state.SkipWithError("refused");
    benchmark::DoNotOptimize(buf.data());
  }
  secure__close(a);
  secure__close(b);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ProtectRoundTrip)->Arg(64)->Arg(512)->Arg(944)->Arg(1400)->Arg(8084);

// For scale: the MD4 of the same packet, digested once at each end as the
// integrity trailer is.
void BM_IntegrityRoundTrip(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buf(80 + body, 0x33);
  MD4Context c;
  for (auto _ : state) {
    for (int end = 0; end < 2; ++end) {
      MD4Init(&c);
      MD4Update(&c, buf.data(), static_cast<std::uint32_t>(buf.size()));
      MD4Final(&c);
      benchmark::DoNotOptimize(c.digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IntegrityRoundTrip)->Arg(64)->Arg(512)->Arg(944)->Arg(1400)->Arg(8084);

}  // namespace
