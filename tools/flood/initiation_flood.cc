// corvane_initiation_flood: floods a listener with bogus initiations of the
// secure transfer (call 0, auth_type kHandshakeAuth, a body of the size an
// initiation has, its bytes random: each one a fresh activity that costs
// the listener an X25519 before it fails), from many source addresses of
// 127.0.0.0/8, for the flood benchmark.
//
//   corvane_initiation_flood --port P [--seconds S] [--sources N] [--rate R]
//
// --sources N sends from 127.0.1.1 onwards (default 64); --rate R datagrams
// a second in all (default 0: as fast as the socket takes them). Prints the
// datagrams sent and the rate. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "rpc_util/wire.h"
#include "secure/noise_handshake.h"
#include "secure/tai64n.h"
#include "transfer/codec.h"

namespace {

namespace tr = corvane::transfer;
namespace wire = corvane::rpc::wire;

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int source_socket(std::uint32_t i) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000100u + 1 + i);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("corvane_initiation_flood: bind");
    std::exit(1);
  }
  return fd;
}

int usage() {
  std::fprintf(stderr, "usage: corvane_initiation_flood --port P [--seconds S] [--sources N] [--rate R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  double seconds = 5;
  std::uint32_t sources = 64;
  double rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* v = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(v);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(v);
    } else if (std::strcmp(argv[i], "--sources") == 0) {
      sources = static_cast<std::uint32_t>(std::atoi(v));
    } else if (std::strcmp(argv[i], "--rate") == 0) {
      rate = std::atof(v);
    } else {
      return usage();
    }
  }
  if (port <= 0 || port > 65535 || sources == 0 || sources > 250 || argc % 2 == 0) return usage();
  std::vector<int> fds;
  for (std::uint32_t i = 0; i < sources; ++i) fds.push_back(source_socket(i));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::size_t kBody = corvane::secure::kFirstMessageOverhead + corvane::secure::kTai64nLen +
                                tr::kAnnounceFixedSize + 8;
  std::vector<unsigned char> buf(wire::kHeaderSize + kBody);
  auto* pkt = reinterpret_cast<rpc__pkt_t*>(buf.data());
  std::mt19937_64 gen(1);
  const double start = now_s();
  std::uint64_t sent = 0;
  for (double t = start; t - start < seconds; t = now_s()) {
    if (rate > 0 && static_cast<double>(sent) > (t - start) * rate) continue;
    uuid_t act;
    for (unsigned k = 0; k < sizeof act; k += 8) {
      const std::uint64_t r = gen();
      std::memcpy(reinterpret_cast<unsigned char*>(&act) + k, &r, 8);
    }
    tr::set_header(pkt, rpc__request_ptype, act, tr::kAnnounceCall, tr::kOpAnnounce, kBody);
    wire::set8(pkt, wire::kFlags, rpc__pf_frag | rpc__pf_last_frag | tr::kFlagWantAck);
    wire::set8(pkt, wire::kAuthType, tr::kHandshakeAuth);
    // What rpc__sendto would stamp: this host's data representation.
    wire::set8(pkt, wire::kDrep, rpc__local_drep.int_char_rep);
    wire::set8(pkt, wire::kDrep + 1, rpc__local_drep.float_rep);
    for (std::size_t k = 0; k < kBody; k += 8) {
      const std::uint64_t r = gen();
      std::memcpy(buf.data() + wire::kHeaderSize + k, &r, kBody - k < 8 ? kBody - k : 8);
    }
    if (sendto(fds[sent % fds.size()], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
      ++sent;
    }
  }
  const double took = now_s() - start;
  std::printf("%llu initiations in %.2f s, %.0f a second, from %u sources\n", static_cast<unsigned long long>(sent),
              took, static_cast<double>(sent) / took, sources);
  for (const int fd : fds) close(fd);
  return 0;
}
