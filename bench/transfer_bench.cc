// A 64 MiB body over loopback: the transfer of `corvane send` to `corvane
// listen` end to end, against a bare UDP blast of the same datagrams with no
// protocol at all. In both the receiving end runs in a child process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "transfer.h"

namespace {

using namespace corvane::tool::transfer;

constexpr std::uint64_t kBodyBytes = 64ull << 20;
constexpr std::uint32_t kFragBody = 944;  // 1024-byte datagrams, as the transfer sends them

std::int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Pair {
  Pair() {
    rpc__addr_t any;
    parse_name("ip:#127.0.0.1[0]", &any);
    rx = open_socket(any, &rx_addr);
    tx = open_socket(any, &tx_addr);
  }
  ~Pair() {
    close(rx);
    close(tx);
  }
  int rx, tx;
  rpc__addr_t rx_addr, tx_addr;
};

// What the blast's receiver saw.
struct BlastResult {
  std::uint64_t bytes;
  std::int64_t last_ns;
};

[[noreturn]] void blast_receiver(int sock, int report, std::uint64_t datagrams) {
  std::vector<unsigned char> buf(2048);
  BlastResult r{0, 0};
  for (std::uint64_t got = 0; got < datagrams;) {
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) break;  // the rest was lost
    const ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    r.bytes += static_cast<std::uint64_t>(n) - 80;
    r.last_ns = mono_ns();
    ++got;
  }
  ssize_t w = write(report, &r, sizeof r);
  _exit(w == sizeof r ? 0 : 1);
}

// Every datagram of the body's fragments, back to back; the rate is the body
// bytes that arrived over the time from the first send to the last arrival.
void BM_BareUdpBlast(benchmark::State& state) {
  const std::uint64_t datagrams = (kBodyBytes + kFragBody - 1) / kFragBody;
  std::vector<unsigned char> dgram(80 + kFragBody, 0x5a);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    Pair net;
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      blast_receiver(net.rx, fds[1], datagrams);
    }
    close(fds[1]);
    const std::int64_t start = mono_ns();
    for (std::uint64_t i = 0; i < datagrams; ++i) {
      const std::uint64_t left = kBodyBytes - i * kFragBody;
      const std::size_t len = 80 + (left < kFragBody ? left : kFragBody);
      sendto(net.tx, dgram.data(), len, 0, &net.rx_addr.sa, sizeof net.rx_addr.sa);
    }
    BlastResult r{0, 0};
    if (read(fds[0], &r, sizeof r) != sizeof r) state.SkipWithError("no report from the receiver");
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    state.SetIterationTime(static_cast<double>(r.last_ns - start) / 1e9);
    delivered += r.bytes;
    state.counters["delivered"] = static_cast<double>(r.bytes) / static_cast<double>(kBodyBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
}

// run_sender from its start (digest, announcement) to the response.
void BM_Transfer(benchmark::State& state) {
  std::uint64_t moved = 0;
  const int devnull = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    Pair net;
    char name[120];
    numeric_name(net.rx_addr, name, sizeof name);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(devnull, 1);
      close(net.tx);
      _exit(run_listener(ListenSetup{net.rx, name, -1, true, false, Options{}}));
    }
    const int saved = dup(1);
    dup2(devnull, 1);
    const std::int64_t start = mono_ns();
    const int rc = run_sender(SendSetup{net.tx, net.rx_addr, name, BodySource{-1, kBodyBytes}, false, Options{}});
    const std::int64_t end = mono_ns();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    int status = 0;
    waitpid(pid, &status, 0);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the transfer failed");
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
    moved += kBodyBytes;
    state.counters["resends"] = rpc__stats.frag_resends;
  }
  close(devnull);
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

BENCHMARK(BM_BareUdpBlast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Transfer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
