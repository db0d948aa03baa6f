// MD4 of 1 MiB: the library against OpenSSL's MD4 in the same run.
#include <benchmark/benchmark.h>
#include <corvane/md4.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#ifdef CORVANE_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

// Hashes one fixed 1 MiB message with the library in a single update, with the library in small
// updates and, when CORVANE_BENCH_OPENSSL is defined, with OpenSSL's EVP calls. All take the
// buffer from message() before their timed loop, and every pass is a complete init, update and
// final sequence.
constexpr std::size_t kSize = 1 << 20;

// Built by the first caller and kept for the life of the process; later callers get the same
// buffer without a copy.
const std::vector<unsigned char>& message() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kSize);
    std::uint32_t x = 12345;
    // The inner assignment advances x modulo 2^32. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    for (unsigned char& b : d) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    return d;
  }();
  return data;
}

void BM_Md4Corvane(benchmark::State& state) {
  const auto& data = message();
  MD4Context c;
  for (auto _ : state) {
    MD4Init(&c);
    MD4Update(&c, data.data(), static_cast<std::uint32_t>(data.size()));
    MD4Final(&c);
    benchmark::DoNotOptimize(c.digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md4Corvane);

// The same message in 4 KiB updates, as a file reader feeds it.
void BM_Md4CorvanePieces(benchmark::State& state) {
  const auto& data = message();
  MD4Context c;
  for (auto _ : state) {
    MD4Init(&c);
    // 1 MiB is 256 pieces of 4096 with no remainder. kSize must stay a multiple of 4096, or the
    // last update would read past the end.
    for (std::size_t at = 0; at < data.size(); at += 4096) MD4Update(&c, data.data() + at, 4096);
    MD4Final(&c);
    benchmark::DoNotOptimize(c.digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md4CorvanePieces);

#ifdef CORVANE_BENCH_OPENSSL
void BM_Md4OpenSsl(benchmark::State& state) {
  // MD4 lives in OpenSSL's legacy provider.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it is
  // named here too.
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  // Fetched once, outside the loop, so the lookup by name is not part of the timing.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (legacy == nullptr || deflt == nullptr || md == nullptr) {
    state.SkipWithError("OpenSSL's MD4 is not available");
    return;
  }
  const auto& data = message();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[16];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  // Both compute the same digest.
  MD4Context c;
  MD4Init(&c);
  MD4Update(&c, data.data(), static_cast<std::uint32_t>(data.size()));
  MD4Final(&c);
  for (int i = 0; i < 16; ++i) {
    if (c.digest[i] != digest[i]) state.SkipWithError("digests differ");
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md4OpenSsl);
#endif

}  // namespace
