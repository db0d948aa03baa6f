// Socket-name parsing and address comparison.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstring>

#include <corvane/socket.h>

namespace {

void BM_FromNameNumeric(benchmark::State& state) {
  static const char kName[] = "ip:#10.1.2.3[99]";
  sockaddr addr;
  std::uint32_t len = 0;
  status_t st = 0;
  for (auto _ : state) {
    socket__from_name(0, kName, sizeof kName - 1, 0, &addr, &len, &st);
    benchmark::DoNotOptimize(addr);
    benchmark::DoNotOptimize(st);
  }
  if (st != 0) state.SkipWithError("parse failed");
}
BENCHMARK(BM_FromNameNumeric);

// The system's own dotted-notation conversion of the host part alone, as a
// floor for the parse above.
void BM_PeerInetAddr(benchmark::State& state) {
  static const char kHost[] = "10.1.2.3";
  for (auto _ : state) {
    in_addr_t a = inet_addr(kHost);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_PeerInetAddr);

sockaddr in_record(const char* dotted, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, dotted, &sin.sin_addr);
  sockaddr a;
  std::memcpy(&a, &sin, sizeof a);
  return a;
}

void BM_EqualNetaddrPort(benchmark::State& state) {
  const sockaddr a = in_record("10.1.2.3", 99);
  const sockaddr b = in_record("10.1.2.3", 99);
  status_t st = 0;
  for (auto _ : state) {
    socket_boolean eq = socket__equal(&a, 16, &b, 16, socket_match_netaddr | socket_match_port, &st);
    benchmark::DoNotOptimize(eq);
  }
}
BENCHMARK(BM_EqualNetaddrPort);

// A plain byte comparison of two records, as a floor for the comparison above.
void BM_PeerMemcmp(benchmark::State& state) {
  const sockaddr a = in_record("10.1.2.3", 99);
  sockaddr b = in_record("10.1.2.3", 99);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    int eq = std::memcmp(&a, &b, sizeof a);
    benchmark::DoNotOptimize(eq);
  }
}
BENCHMARK(BM_PeerMemcmp);

}  // namespace
