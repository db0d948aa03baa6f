// UUID text form: encode and decode, against the formatted print and scan
// of the same text.
#include <benchmark/benchmark.h>
#include <corvane/uuid.h>

#include <cstdio>
#include <cstring>

namespace {

// The same identifier as kText: 8F827133 and 7890 run together as the first twelve digits, 2
// becomes "02", then come the seven host bytes. The third member, 0, has no place in the text.
const uuid_t kUuid = {0x8F827133, 0x7890, 0, 2, {0xc0, 0xa8, 0x01, 0x0a, 0x00, 0x00, 0x00}};
constexpr const char kText[] = "8f8271337890.02.c0.a8.01.0a.00.00.00";

void BM_UuidEncode(benchmark::State& state) {
  char text[uuid__text_size];
  for (auto _ : state) {
    uuid__encode(&kUuid, text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UuidEncode);

void BM_UuidEncodePeerSnprintf(benchmark::State& state) {
  char text[uuid__text_size];
  const uuid_t& u = kUuid;
  for (auto _ : state) {
    // Zero padding keeps each field at a fixed width, so family 2 prints as "02".
    std::snprintf(text, sizeof text, "%08lx%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x",
                  static_cast<unsigned long>(u.time_high), unsigned{u.time_low}, unsigned{u.family},
                  unsigned{u.host_part[0]}, unsigned{u.host_part[1]}, unsigned{u.host_part[2]},
                  unsigned{u.host_part[3]}, unsigned{u.host_part[4]}, unsigned{u.host_part[5]},
                  unsigned{u.host_part[6]});
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_UuidEncodePeerSnprintf);

void BM_UuidDecode(benchmark::State& state) {
  uuid_t u;
  status_t st;
  for (auto _ : state) {
    // Keeps the compiler from treating the constant text as known and folding the work away.
    benchmark::DoNotOptimize(kText);
    uuid__decode(kText, &u, &st);
    benchmark::DoNotOptimize(u);
  }
  // Checked once, outside the timed loop, on the last decode; the comparison covers the whole
  // record, including the member the text omits.
  if (st != 0 || std::memcmp(&u, &kUuid, sizeof u) != 0) state.SkipWithError("decode gave a different record");
}
BENCHMARK(BM_UuidDecode);

void BM_UuidDecodePeerSscanf(benchmark::State& state) {
  unsigned long th;
  unsigned short v[9];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kText);
    // The width 8 stops the first field before the "7890" that follows without a separator.
    const int n = std::sscanf(kText, "%8lx%4hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx.%2hx", &th, &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_UuidDecodePeerSscanf);

}  // namespace
