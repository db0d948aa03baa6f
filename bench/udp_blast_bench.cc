// How fast datagrams move over loopback by each way of handing them to the
// kernel, measured side by side in one run: one sendto per datagram, sendmmsg
// and recvmmsg in batches of 64, UDP segmentation offload (one send of up to
// 64 KiB cut into whole datagrams, each with its own 80-byte header, so the
// wire is unchanged), segmentation with receive offload, and the packet
// layer's own per-datagram and batched sends. 256 MiB of body in datagrams
// of 1024 bytes (the family's packet) and of 8192 bytes. The receiving end
// runs in a child process; the rate is the body bytes that arrived over the
// time from the first send to the last arrival.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <corvane/rpc_util.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rpc_util/sendrecv.h"

namespace {

constexpr std::uint64_t kBodyBytes = 256ull << 20;
constexpr std::size_t kHeader = 80;
constexpr unsigned kBatch = 64;
// Payload of one UDP datagram at most, and of one segmented send.
constexpr std::size_t kMaxSend = 65000;
constexpr int kSocketBuffer = 64 << 20;

std::int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int udp_socket(rpc__addr_t* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof bound->sa;
  getsockname(fd, &bound->sa, &len);
  bound->len = sizeof bound->sa;
  // As large as the system lets a privileged process have.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  return fd;
}

enum class Receive { kOneByOne, kBatched, kCoalesced };

struct Report {
  std::uint64_t body_bytes;
  std::uint64_t datagrams;
  std::int64_t last_ns;
};

// Counts what arrives until 300 ms pass with nothing.
[[noreturn]] void receiver(int fd, Receive how, std::size_t dgram, int report) {
  Report r = {0, 0, 0};
  if (how == Receive::kCoalesced) {
    const int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  const std::size_t slot = how == Receive::kCoalesced ? 65536 : dgram;
  std::vector<unsigned char> buf(slot * kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {buf.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  alignas(cmsghdr) unsigned char control[64];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) break;
    if (how == Receive::kBatched) {
      const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; ++i) r.body_bytes += msgs[static_cast<unsigned>(i)].msg_len - kHeader;
      if (n > 0) r.datagrams += static_cast<unsigned>(n);
    } else if (how == Receive::kCoalesced) {
      msghdr m = {};
      m.msg_iov = &iov[0];
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::size_t seg = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          seg = static_cast<std::size_t>(v);
        }
      }
      const std::uint64_t count = (static_cast<std::size_t>(n) + seg - 1) / seg;
      r.datagrams += count;
      r.body_bytes += static_cast<std::uint64_t>(n) - count * kHeader;
    } else {
      const ssize_t n = recv(fd, buf.data(), slot, MSG_DONTWAIT);
      if (n <= 0) continue;
      r.body_bytes += static_cast<std::uint64_t>(n) - kHeader;
      ++r.datagrams;
    }
    r.last_ns = mono_ns();
  }
  const bool ok = write(report, &r, sizeof r) == sizeof r;
  _exit(ok ? 0 : 1);
}

// The datagrams of the body: `count` of `dgram` bytes, each a packet with
// its own header (request type, its fragment number in seq).
struct Body {
  Body(std::size_t dgram_bytes) : dgram(dgram_bytes) {
    count = (kBodyBytes + (dgram - kHeader) - 1) / (dgram - kHeader);
    bytes.assign(kBatch * dgram, 0x5a);
    for (unsigned i = 0; i < kBatch; ++i) {
      unsigned char* p = bytes.data() + i * dgram;
      p[0] = rpc__version;
      p[1] = rpc__request_ptype;
      const std::uint16_t len = static_cast<std::uint16_t>(dgram - kHeader);
      std::memcpy(p + 74, &len, 2);
    }
  }
  unsigned char* at(std::uint64_t i) { return bytes.data() + (i % kBatch) * dgram; }
  std::size_t dgram;
  std::uint64_t count;
  std::vector<unsigned char> bytes;
};

using Sender = void (*)(int fd, const rpc__addr_t& to, Body& body);

void send_each(int fd, const rpc__addr_t& to, Body& body) {
  for (std::uint64_t i = 0; i < body.count; ++i) sendto(fd, body.at(i), body.dgram, 0, &to.sa, sizeof to.sa);
}

void send_batched(int fd, const rpc__addr_t& to, Body& body) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (std::uint64_t i = 0; i < body.count;) {
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, body.count - i));
    for (unsigned k = 0; k < n; ++k) {
      iov[k] = {body.at(i + k), body.dgram};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(&to.sa);
      msgs[k].msg_hdr.msg_namelen = sizeof to.sa;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int r = sendmmsg(fd, msgs, n, 0);
    i += r > 0 ? static_cast<unsigned>(r) : 1;
  }
}

// One send of up to 64 KiB that the kernel cuts into datagrams of
// body.dgram bytes each.
void send_segmented(int fd, const rpc__addr_t& to, Body& body) {
  const std::uint16_t seg = static_cast<std::uint16_t>(body.dgram);
  const std::uint64_t per_send = std::min<std::uint64_t>(kMaxSend / body.dgram, kBatch);
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  for (std::uint64_t i = 0; i < body.count; i += per_send) {
    const std::uint64_t n = std::min(per_send, body.count - i);
    // The datagrams lie back to back in the body's buffer.
    iovec iov = {body.bytes.data(), static_cast<std::size_t>(n) * body.dgram};
    msghdr m = {};
    m.msg_name = const_cast<sockaddr*>(&to.sa);
    m.msg_namelen = sizeof to.sa;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof seg);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    sendmsg(fd, &m, 0);
  }
}

// The packet layer, one rpc__sendto per datagram.
void send_layer_each(int fd, const rpc__addr_t& to, Body& body) {
  rpc__addr_t dest = to;
  for (std::uint64_t i = 0; i < body.count; ++i) {
    rpc__sendto(fd, reinterpret_cast<rpc__pkt_t*>(body.at(i)), &dest, nullptr);
  }
}

// The packet layer's batched form, 64 datagrams a call.
void send_layer_batched(int fd, const rpc__addr_t& to, Body& body) {
  rpc__addr_t dest = to;
  corvane::rpc::SendSlot slots[kBatch];
  for (std::uint64_t i = 0; i < body.count;) {
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, body.count - i));
    for (unsigned k = 0; k < n; ++k) slots[k] = {reinterpret_cast<rpc__pkt_t*>(body.at(i + k)), &dest, 0};
    corvane::rpc::sendto_batch(fd, slots, n, nullptr);
    i += n;
  }
}

void blast(benchmark::State& state, Sender send, Receive how) {
  const auto dgram = static_cast<std::size_t>(state.range(0));
  Body body(dgram);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    rpc__addr_t rx_addr, tx_addr;
    const int rx = udp_socket(&rx_addr);
    const int tx = udp_socket(&tx_addr);
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      close(tx);
      receiver(rx, how, dgram, fds[1]);
    }
    close(fds[1]);
    close(rx);
    usleep(50'000);  // the receiver is in its loop
    const std::int64_t start = mono_ns();
    send(tx, rx_addr, body);
    Report r = {0, 0, 0};
    if (read(fds[0], &r, sizeof r) != sizeof r) state.SkipWithError("no report from the receiver");
    close(fds[0]);
    close(tx);
    waitpid(pid, nullptr, 0);
    if (r.datagrams == 0) {
      state.SkipWithError("nothing arrived");
      break;
    }
    state.SetIterationTime(static_cast<double>(r.last_ns - start) / 1e9);
    delivered += r.body_bytes;
    state.counters["delivered"] = static_cast<double>(r.datagrams) / static_cast<double>(body.count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
}

void BM_SendtoEach(benchmark::State& s) { blast(s, send_each, Receive::kOneByOne); }
void BM_SendmmsgBatch64(benchmark::State& s) { blast(s, send_batched, Receive::kBatched); }
void BM_Gso(benchmark::State& s) { blast(s, send_segmented, Receive::kBatched); }
void BM_GsoGro(benchmark::State& s) { blast(s, send_segmented, Receive::kCoalesced); }
void BM_LayerSendtoEach(benchmark::State& s) { blast(s, send_layer_each, Receive::kBatched); }
void BM_LayerSendtoBatch64(benchmark::State& s) { blast(s, send_layer_batched, Receive::kBatched); }

#define BLAST(fn) BENCHMARK(fn)->Arg(1024)->Arg(8192)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)
BLAST(BM_SendtoEach);
BLAST(BM_SendmmsgBatch64);
BLAST(BM_Gso);
BLAST(BM_GsoGro);
BLAST(BM_LayerSendtoEach);
BLAST(BM_LayerSendtoBatch64);

}  // namespace
