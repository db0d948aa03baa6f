// A 64 MiB body over loopback: the transfer of `corvane send` to `corvane
// listen` end to end, against a bare UDP blast of the same datagrams with no
// protocol at all. In both the receiving end runs in a child process.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "transfer/endpoint.h"
#include "transfer/listener.h"
#include "transfer/sender.h"
#include "transfer/util.h"

namespace {

using namespace corvane::transfer;

void loopback_any(rpc__addr_t* a) {
  std::memset(a, 0, sizeof *a);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&a->sa, &sin, sizeof sin);
  a->len = sizeof sin;
}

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
    loopback_any(&any);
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

// One listener in a child process; the parent runs `senders` transfers of
// kBodyBytes at once, each in a process of its own, and times them from the
// first start to the last end.
double run_transfers(benchmark::State& state, int senders, std::uint64_t body = kBodyBytes, std::uint32_t frag = 0) {
  Pair net;
  std::fflush(nullptr);
  const pid_t listener = fork();
  if (listener == 0) {
    close(net.tx);
    pfm__init(1);
    ListenConfig c{};
    c.sock = net.rx;
    c.max_transfers = 64;
    ListenSummary sum;
    run_listen(c, &sum);
    _exit(0);
  }
  const std::int64_t start = mono_ns();
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      rpc__addr_t any;
      loopback_any(&any);
      rpc__addr_t bound;
      const int sock = open_socket(any, &bound);
      pfm__init(1);
      SendSummary sum;
      const SendResult r =
          run_send(SendConfig{sock, net.rx_addr, BodySource{-1, body, ""}, false, 0, nullptr, frag}, &sum);
      if (r != SendResult::kOk) std::fprintf(stderr, "transfer: result %d status %x cause %u timeouts %llu resends %llu\n", static_cast<int>(r), static_cast<unsigned>(sum.status), sum.cause, static_cast<unsigned long long>(sum.timeouts), static_cast<unsigned long long>(sum.resends));
      _exit(r == SendResult::kOk ? 0 : 1);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (const pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::int64_t end = mono_ns();
  kill(listener, SIGTERM);
  waitpid(listener, nullptr, 0);
  if (!ok) state.SkipWithError("a transfer failed");
  return static_cast<double>(end - start) / 1e9;
}

// A 64 MiB transfer alone, then 16 at once to the same listener: the
// aggregate goodput of the 16 against the one, measured side by side.
void BM_Transfer(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  std::uint64_t moved = 0;
  double one_total = 0;
  double many_total = 0;
  for (auto _ : state) {
    const double one = run_transfers(state, 1);
    const double many = senders > 1 ? run_transfers(state, senders) : one;
    one_total += one;
    many_total += many;
    state.SetIterationTime(many);
    moved += kBodyBytes * static_cast<std::uint64_t>(senders);
  }
  const double one_rate = static_cast<double>(kBodyBytes) * state.iterations() / one_total / 1e6;
  const double many_rate = static_cast<double>(kBodyBytes) * senders * state.iterations() / many_total / 1e6;
  state.counters["one_MBps"] = one_rate;
  state.counters["aggregate_MBps"] = many_rate;
  state.counters["aggregate_over_one"] = many_rate / one_rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

// 256 MiB in one transfer, in fragments of state.range(0) bytes (944: the
// default every peer takes, in 1024-byte datagrams; 8112: what loopback
// carries in the largest datagram of 8192 bytes). Compare with
// udp_blast_bench's blasts of the same datagrams, run beside it.
void BM_Transfer256(benchmark::State& state) {
  constexpr std::uint64_t kBig = 256ull << 20;
  std::uint64_t moved = 0;
  for (auto _ : state) {
    state.SetIterationTime(run_transfers(state, 1, kBig, static_cast<std::uint32_t>(state.range(0))));
    moved += kBig;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

BENCHMARK(BM_Transfer256)->Arg(944)->Arg(8112)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareUdpBlast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Transfer)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
