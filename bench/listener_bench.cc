// The listener's CPU per datagram: fresh fragments against duplicates of
// one fragment, through the real listener in a child process (receive,
// checks, bookkeeping, acknowledgements). A duplicate should cost about what
// a fresh fragment costs: the figure to watch is dup_over_fresh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rpc_util/wire.h"
#include "transfer/codec.h"
#include "transfer/endpoint.h"
#include "transfer/listener.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;

// 200000 is a multiple of kAskEvery (64 * 3125), so the last datagram of a run also asks for an
// acknowledgement, and the run waits for it before the CPU clock is read.
constexpr std::uint32_t kDatagrams = 200000;
constexpr std::uint32_t kAskEvery = 64;

// Port 0 leaves the choice of a free port to the system; the callers then take the real address
// from open_socket's second argument.
rpc__addr_t loopback(int port) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  return a;
}

// The seconds are widened to 64 bits before the multiplication, so 2 s and 5 ns give 2000000005.
// The clock may belong to another process, which is how the child's CPU time is read.
std::int64_t cpu_ns(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A sender with one socket and one activity. Both packet buffers are reused: a send overwrites the
// packet before it, and a wait for an acknowledgement overwrites the last one received.
class Peer {
 public:
  explicit Peer(const rpc__addr_t& to) : to_(to) {
    rpc__addr_t bound;
    sock_ = open_socket(loopback(0), &bound);
    uuid__gen(&act_);
    out_ = rpc__alloc_pkt(2048);
    in_ = rpc__alloc_pkt(2048);
  }
  ~Peer() {
    rpc__free_pkt(out_);
    rpc__free_pkt(in_);
    close(sock_);
  }
  void send(std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag, std::uint8_t flags, const void* body,
            std::uint16_t len) {
    set_header(out_, rpc__request_ptype, act_, seq, opnum, len);
    // The fragment flag goes on every packet sent here, a one-packet announcement included; the
    // caller adds only the last-fragment and want-acknowledgement flags.
    wire::set8(out_, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
    wire::set16(out_, wire::kFragnum, frag);
    // A repeated fragment still gets a new serial, so duplicates differ in this field. The counter
    // is 16 bits wide and wraps to 0 after 65535, about three times in a run of 200000.
    wire::set16(out_, wire::kAhint, ++serial_);
    std::memcpy(wire::body(out_), body, len);
    rpc__sendto(sock_, out_, &to_, nullptr);
  }
  // Waits for an acknowledgement of seq; its body in *a.
  bool ack(std::uint32_t seq, AckBody* a) {
    // Packets that fail to unpack or answer another call are dropped and the wait starts again, so
    // the 2000 ms limit applies to each wait for a packet and not to the whole call.
    for (;;) {
      pollfd p = {sock_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      rpc__addr_t from;
      if (rpc__recvfrom(sock_, in_, 2048, &from, nullptr) != rpc__unpack_ok) continue;
      if (wire::get8(in_, wire::kPtype) == rpc__fack_ptype && wire::get32(in_, wire::kSeq) == seq &&
          decode_ack(wire::body(in_), wire::body_len(in_), wire::get8(in_, wire::kDrep), a)) {
        return true;
      }
    }
  }

 private:
  rpc__addr_t to_;
  int sock_;
  uuid_t act_;
  std::uint16_t serial_ = 0;
  rpc__pkt_t* out_;
  rpc__pkt_t* in_;
};

// CPU of a fresh listener per datagram: kDatagrams fresh fragments, call
// after call, or the same fragment kDatagrams times.
double cpu_per_datagram(benchmark::State& state, bool duplicates) {
  // The socket is bound before the fork, so the parent knows the port, and datagrams sent before
  // the child starts to listen wait in the socket's queue.
  rpc__addr_t bound;
  const int sock = open_socket(loopback(0), &bound);
  // Output still buffered at the fork would exist in both processes and could be written twice.
  // The child leaves through _exit for a like reason: it must not run the parent's exit handlers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    pfm__init(1);
    ListenConfig c{};
    c.sock = sock;
    c.max_transfers = 4;
    ListenSummary sum;
    run_listen(c, &sum);
    _exit(0);
  }
  // The child now holds the only descriptor of the listening socket.
  close(sock);
  clockid_t clock;
  // This clock counts the CPU time of the whole child process, so the sender's own work in the
  // parent stays out of the figure.
  clock_getcpuclockid(pid, &clock);
  Peer peer(bound);
  // At 944 bytes a fragment this is 188800000 bytes, enough for each of the kDatagrams fragments
  // to be fresh.
  const std::uint64_t length = std::uint64_t{kDatagrams} * 944;
  AnnounceBody a{length, 944, 32767, 0, ""};
  unsigned char ab[kAnnounceFixedSize];
  encode_announce(a, ab);
  peer.send(0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, ab, sizeof ab);
  AckBody grant{};
  if (!peer.ack(0, &grant)) state.SkipWithError("no grant");
  // The calls are shaped by the sizes the listener granted, not by those proposed. A granted
  // fragment size must not exceed 944, the length of the buffer the bodies are sent from.
  const Grant g{length, grant.frag_size, grant.frags_per_call};
  const std::string frag(944, 'f');
  // Leaves the listener time to finish with the announcement, so that its start-up cost falls
  // before the first clock reading.
  usleep(50000);
  const std::int64_t before = cpu_ns(clock);
  std::uint32_t call = 1;
  std::uint32_t f = 0;
  for (std::uint32_t i = 0; i < kDatagrams; ++i) {
    // The wait after every 64th datagram also paces the sender: it can't run more than 64
    // datagrams ahead of the listener and flood the socket's queue.
    const bool ask = (i + 1) % kAskEvery == 0;
    const CallShape s = call_shape(g, call);
    // With duplicates, call stays 1 and the fragment stays 0: the first datagram is fresh and the
    // other 199999 repeat it.
    const std::uint32_t n = duplicates ? 0 : f;
    const bool last = n + 1 == s.frags;
    peer.send(call, kOpData, static_cast<std::uint16_t>(n),
              static_cast<std::uint8_t>((last ? rpc__pf_last_frag : 0) | (ask ? kFlagWantAck : 0)), frag.data(),
              static_cast<std::uint16_t>(last ? s.last_len : s.frag_len));
    AckBody ack{};
    if (ask && !peer.ack(call, &ack)) state.SkipWithError("no acknowledgement");
    // A finished call must be acknowledged before the next one starts. If its last fragment asked,
    // that acknowledgement was already taken above, and a second wait could run into the timeout.
    // A call of 100 fragments from i = 0 ends at i = 99, which doesn't ask, so the wait happens
    // here.
    if (!duplicates && ++f == s.frags) {
      if (!ask && !peer.ack(call, &ack)) state.SkipWithError("no completion");
      ++call;
      f = 0;
    }
  }
  // Read before the child is stopped: shutdown isn't counted, and the clock is gone once the child
  // has been reaped.
  const std::int64_t used = cpu_ns(clock) - before;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Nanoseconds to microseconds per datagram: 1000000000 ns over 200000 datagrams gives 5.
  return static_cast<double>(used) / kDatagrams / 1000.0;
}

void BM_ListenerCpuPerDatagram(benchmark::State& state) {
  double fresh = 0;
  double dup = 0;
  for (auto _ : state) {
    // Both kinds run in the same iteration, each against its own new listener, so a change in the
    // machine's load tends to touch both sides of the ratio.
    fresh += cpu_per_datagram(state, false);
    dup += cpu_per_datagram(state, true);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fresh_us"] = fresh / n;
  state.counters["dup_us"] = dup / n;
  state.counters["dup_over_fresh"] = dup / fresh;
}

// The count is fixed because one iteration already sends 400000 data datagrams. The reported time
// covers the sender, the waits and the sleeps; the counters hold the result.
BENCHMARK(BM_ListenerCpuPerDatagram)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- CPU per datagram with the table full: --max-transfers activities
// under way (bodies of kSmallFrags fragments), one fresh fragment or a
// duplicate of each in turn, an acknowledgement asked every kAskEvery
// datagrams. What it costs to find the activity must not grow with the
// table.

constexpr std::uint32_t kSmallFrags = 16;

// The sender side: one socket, many activities.
class Crowd {
 public:
  Crowd(const rpc__addr_t& to, std::uint32_t n) : to_(to), acts_(n) {
    rpc__addr_t bound;
    sock_ = open_socket(loopback(0), &bound);
    for (uuid_t& a : acts_) uuid__gen(&a);
    out_ = rpc__alloc_pkt(2048);
    in_ = rpc__alloc_pkt(2048);
  }
  ~Crowd() {
    rpc__free_pkt(out_);
    rpc__free_pkt(in_);
    close(sock_);
  }
  void send(std::uint32_t i, std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag, std::uint8_t flags,
            const void* body, std::uint16_t len) {
    set_header(out_, rpc__request_ptype, acts_[i], seq, opnum, len);
    wire::set8(out_, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
    wire::set16(out_, wire::kFragnum, frag);
    wire::set16(out_, wire::kAhint, ++serial_);
    // Zero until the activity's first acknowledgement, then the value that ack() stored. Set after
    // set_header, along with the other fields that call takes no argument for.
    wire::set32(out_, wire::kServerBoot, cookie_[i]);
    std::memcpy(wire::body(out_), body, len);
    rpc__sendto(sock_, out_, &to_, nullptr);
  }
  // Waits for an acknowledgement of activity i's call seq; the cookie it
  // carries is echoed from then on.
  bool ack(std::uint32_t i, std::uint32_t seq) {
    // All activities share one socket, so the sequence number alone can't tell their replies apart
    // and the activity id is compared too. Replies to other activities are dropped, cookies
    // included.
    for (;;) {
      pollfd p = {sock_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return false;
      rpc__addr_t from;
      if (rpc__recvfrom(sock_, in_, 2048, &from, nullptr) != rpc__unpack_ok) continue;
      if (wire::get8(in_, wire::kPtype) == rpc__fack_ptype && wire::get32(in_, wire::kSeq) == seq &&
          std::memcmp(wire::bytes(in_) + wire::kActuid, &acts_[i], sizeof(uuid_t)) == 0) {
        cookie_[i] = wire::get32(in_, wire::kServerBoot);
        return true;
      }
    }
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(acts_.size()); }

 private:
  rpc__addr_t to_;
  int sock_;
  std::vector<uuid_t> acts_;
  // Sized from acts_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::vector<std::uint32_t> cookie_ = std::vector<std::uint32_t>(acts_.size(), 0);
  std::uint16_t serial_ = 0;
  rpc__pkt_t* out_;
  rpc__pkt_t* in_;
};

// Opens as many transfers as the listener allows, then sends to them in turn, so that successive
// datagrams belong to different activities. Apart from that the child, its clock and the order of
// shutdown are as in cpu_per_datagram.
double cpu_per_datagram_full(benchmark::State& state, std::uint32_t max_transfers) {
  rpc__addr_t bound;
  const int sock = open_socket(loopback(0), &bound);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    pfm__init(1);
    ListenConfig c{};
    c.sock = sock;
    c.max_transfers = max_transfers;
    ListenSummary sum;
    run_listen(c, &sum);
    _exit(0);
  }
  close(sock);
  clockid_t clock;
  clock_getcpuclockid(pid, &clock);
  Crowd crowd(bound, max_transfers);
  const std::uint64_t length = std::uint64_t{kSmallFrags} * 944;
  AnnounceBody a{length, 944, static_cast<std::uint16_t>(kSmallFrags), 4, "body"};
  unsigned char ab[kAnnounceFixedSize + 4];
  encode_announce(a, ab);
  // One announcement at a time, each answered before the next, so every activity has its cookie
  // before its first data fragment. A failure breaks out instead of returning, so the child is
  // still stopped and reaped below.
  for (std::uint32_t i = 0; i < crowd.size(); ++i) {
    crowd.send(i, 0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, ab, sizeof ab);
    if (!crowd.ack(i, 0)) {
      state.SkipWithError("no grant");
      break;
    }
  }
  const std::string frag(944, 'f');
  usleep(50000);
  const std::int64_t before = cpu_ns(clock);
  for (std::uint32_t k = 0; k < kDatagrams; ++k) {
    // With 64 activities, k = 0 to 63 sends fragment 0 of each and k = 64 starts fragment 1; at k
    // = 960 fragment 0 comes round again, and from there on all are duplicates. With 4096
    // activities that point is k = 61440.
    const std::uint32_t i = k % crowd.size();
    // Fragments 0..kSmallFrags-2 of each in turn, then the same again:
    // the call never completes, every datagram is taken in full.
    const auto f = static_cast<std::uint16_t>((k / crowd.size()) % (kSmallFrags - 1));
    const bool ask = (k + 1) % kAskEvery == 0;
    crowd.send(i, 1, kOpData, f, ask ? kFlagWantAck : 0, frag.data(), 944);
    if (ask && !crowd.ack(i, 1)) {
      state.SkipWithError("no acknowledgement");
      break;
    }
  }
  const std::int64_t used = cpu_ns(clock) - before;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(used) / kDatagrams / 1000.0;
}

void BM_ListenerCpuPerDatagramTableFull(benchmark::State& state) {
  double us = 0;
  // The argument is the table size. Near-equal figures for 64 and 4096 mean that the cost of
  // finding an activity doesn't grow with it.
  for (auto _ : state) us += cpu_per_datagram_full(state, static_cast<std::uint32_t>(state.range(0)));
  state.counters["us_per_datagram"] = us / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ListenerCpuPerDatagramTableFull)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the protocol core alone: one call of the most fragments, in order
// against in reverse order (the listener's cost per fragment must not
// depend on the order they arrive in).

void no_reply(void*, rpc__pkt_t*, rpc__addr_t*, int, rpc__encr_ctx_t*) {}

// Wall time per fragment of one whole call of kMaxFragsPerCall fragments
// taken by a fresh core, in order or reversed, acknowledgements asked every
// kAskEvery.
double core_ns_per_fragment(benchmark::State& state, bool reverse) {
  ListenConfig c{};
  c.sink = SinkTarget{SinkMode::kDiscard, -1, nullptr};
  c.max_transfers = 4;
  // Received data is discarded and replies go to an empty function, so neither file nor socket
  // work enters the time.
  ListenCore* core = core_create(c, 944, 100, no_reply, nullptr);
  std::vector<unsigned char> buf(rpc__pkt_hdr_size + 1024);
  auto* pkt = reinterpret_cast<rpc__pkt_t*>(buf.data());
  const rpc__addr_t from = loopback(4000);
  uuid_t act;
  uuid__gen(&act);
  const std::uint64_t length = std::uint64_t{kMaxFragsPerCall} * 944;
  auto request = [&](std::uint32_t seq, std::uint16_t opnum, std::uint16_t frag, std::uint8_t flags, std::uint16_t len) {
    // Rewrites the header only. The body stays in the buffer between calls, so one fill serves all
    // the data fragments.
    set_header(pkt, rpc__request_ptype, act, seq, opnum, len);
    // The packet is handed to the core in place, without a send and a receive, so it is labelled
    // here with this machine's own data representation.
    std::memcpy(wire::bytes(pkt) + wire::kDrep, rpc__local_drep_packed, 4);
    wire::set8(pkt, wire::kFlags, static_cast<std::uint8_t>(rpc__pf_frag | flags));
    wire::set16(pkt, wire::kFragnum, frag);
  };
  AnnounceBody a{length, 944, static_cast<std::uint16_t>(kMaxFragsPerCall), 0, ""};
  request(0, kOpAnnounce, 0, rpc__pf_last_frag | kFlagWantAck, kAnnounceFixedSize);
  encode_announce(a, wire::body(pkt));
  core_take(core, pkt, from, nullptr, 0, 0);
  if (core_active(core) != 1) state.SkipWithError("no grant for a whole call");
  std::memset(wire::body(pkt), 'f', 944);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (std::uint32_t i = 0; i < kMaxFragsPerCall; ++i) {
    // Reversed, i = 0 gives fragment kMaxFragsPerCall - 1, so the fragment flagged as last arrives
    // first. The body is an exact multiple of 944, so that one is full-sized too.
    const std::uint32_t f = reverse ? kMaxFragsPerCall - 1 - i : i;
    const bool last = f + 1 == kMaxFragsPerCall;
    const bool ask = (i + 1) % kAskEvery == 0;
    request(1, kOpData, static_cast<std::uint16_t>(f),
            static_cast<std::uint8_t>((last ? rpc__pf_last_frag : 0) | (ask ? kFlagWantAck : 0)), 944);
    // Building the header is timed along with this call. It costs the same in both orders and so
    // draws their ratio slightly towards 1.
    core_take(core, pkt, from, nullptr, 0, 1);
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // A negative nanosecond difference comes out right: from 1.9 s to 2.1 s is 1e9 - 8e8 = 2e8.
  const double ns = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  core_destroy(core);
  return ns / kMaxFragsPerCall;
}

void BM_CoreCallInOrderAndReversed(benchmark::State& state) {
  double in_order = 0;
  double reversed = 0;
  for (auto _ : state) {
    in_order += core_ns_per_fragment(state, false);
    reversed += core_ns_per_fragment(state, true);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["in_order_ns"] = in_order / n;
  state.counters["reversed_ns"] = reversed / n;
  state.counters["reversed_over_in_order"] = reversed / in_order;
}

BENCHMARK(BM_CoreCallInOrderAndReversed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
