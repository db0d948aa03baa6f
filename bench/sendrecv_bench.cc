// Sending and receiving 1024-byte packets over loopback with tracing off,
// against a bare sendto and recvfrom pair of the same datagrams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Passes one datagram at a time from tx to rx within a single thread, first with bare socket calls
// and then through rpc__sendto and rpc__recvfrom. Both benchmarks send the packet from make_packet
// over a fresh Loopback, so the difference between them is the packet layer's own cost. Each send
// is received before the next.
constexpr std::size_t kPacketBytes = 1024;
constexpr std::uint16_t kBodyLen = kPacketBytes - 80;

struct Loopback {
  Loopback() {
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the system picks a free one; getsockname then reads it back into to,
    // the address that both benchmarks send to.
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof to.sa;
    getsockname(rx, &to.sa, &len);
    to.len = len;
  }
  ~Loopback() {
    close(tx);
    close(rx);
  }
  int tx, rx;
  rpc__addr_t to = {};
};

std::vector<unsigned char> make_packet() {
  std::vector<unsigned char> p(kPacketBytes + 64);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i);
  p[0] = rpc__version;
  p[1] = rpc__request_ptype;
  p[2] = 0;
  std::memcpy(&p[4], rpc__local_drep_packed, 4);
  // The length, 1024 - 80 = 944, is copied in the machine's own byte order, which matches the
  // local label written just above.
  std::memcpy(&p[74], &kBodyLen, 2);
  p[78] = 0;
  return p;
}

void BM_BareSendtoRecvfrom(benchmark::State& state) {
  Loopback net;
  auto pkt = make_packet();
  std::vector<unsigned char> in(2048);
  for (auto _ : state) {
    sendto(net.tx, pkt.data(), kPacketBytes, 0, &net.to.sa, 16);
    sockaddr from;
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(net.rx, in.data(), in.size(), 0, &from, &from_len);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_BareSendtoRecvfrom);

void BM_RpcSendtoRecvfrom(benchmark::State& state) {
  Loopback net;
  auto pkt = make_packet();
  std::vector<unsigned char> in(2048);
  // These are globals of the whole process, so they are cleared here rather than relied on from an
  // earlier benchmark.
  rpc__debug = 0;
  rpc__max_debug = 0;
  rpc__lossy = 0;
  long bad = 0;
  for (auto _ : state) {
    rpc__sendto(net.tx, reinterpret_cast<rpc__pkt_t*>(pkt.data()), &net.to, nullptr);
    rpc__addr_t from;
    rpc__encr_ctx_t* ctx;
    // Rejections are only counted inside the loop and reported after it, which keeps the error
    // path out of the timing.
    bad += rpc__recvfrom(net.rx, reinterpret_cast<rpc__pkt_t*>(in.data()), in.size(), &from, &ctx) != rpc__unpack_ok;
  }
  if (bad != 0) state.SkipWithError("a packet was not accepted");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacketBytes);
}
BENCHMARK(BM_RpcSendtoRecvfrom);

}  // namespace
