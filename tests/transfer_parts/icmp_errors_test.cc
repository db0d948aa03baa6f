// ICMP errors on real loopback sockets: a closed port of the peer is seen at
// once, an error about another destination or from another host is not
// taken for the peer's.
#include "icmp_errors.h"

#include <arpa/inet.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using corvane::transfer::drain_icmp_errors;
using corvane::transfer::enable_icmp_errors;
using corvane::transfer::IcmpReport;
using corvane::transfer::peer_error_text;
using corvane::transfer::PeerError;

class Udp {
 public:
  explicit Udp(const char* ip = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr_.sa;
    getsockname(fd_, &addr_.sa, &len);
    addr_.len = sizeof addr_.sa;
  }
  ~Udp() {
    if (fd_ >= 0) close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int fd() const { return fd_; }
  const rpc__addr_t& addr() const { return addr_; }
  void send_to(const rpc__addr_t& to) const {
    ASSERT_EQ(sendto(fd_, "ping", 4, 0, &to.sa, sizeof to.sa), 4);
  }
  bool error_waits(int ms) const {
    pollfd p = {fd_, 0, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLERR);
  }

 private:
  int fd_;
  rpc__addr_t addr_ = {};
};

// The address of a port that nothing listens on any more.
rpc__addr_t closed_port(const char* ip = "127.0.0.1") {
  Udp gone(ip);
  return gone.addr();
}

TEST(IcmpErrors, PortUnreachableFromThePeerIsReportedOnce) {
  Udp tx;
  ASSERT_EQ(enable_icmp_errors(tx.fd()), 0);
  const rpc__addr_t peer = closed_port();
  tx.send_to(peer);
  ASSERT_TRUE(tx.error_waits(5000)) << "the closed port answered";
  const IcmpReport r = drain_icmp_errors(tx.fd(), peer);
  EXPECT_EQ(r.error, PeerError::kPortUnreachable);
  EXPECT_EQ(r.errors_drained, 1);
  EXPECT_EQ(r.ignored, 0);
  EXPECT_EQ(std::string(peer_error_text(r.error)), "port unreachable from the peer");
  // Drained: the next look finds nothing and does not wait.
  const IcmpReport again = drain_icmp_errors(tx.fd(), peer);
  EXPECT_EQ(again.error, PeerError::kNone);
  EXPECT_EQ(again.errors_drained, 0);
  EXPECT_EQ(std::string(peer_error_text(again.error)), "");
}

// The packet layer sees the error pending once (a failed receive); the queue
// still tells what it was.
TEST(IcmpErrors, AfterTheFailedReceiveTheQueueStillTells) {
  Udp tx;
  ASSERT_EQ(enable_icmp_errors(tx.fd()), 0);
  const rpc__addr_t peer = closed_port();
  tx.send_to(peer);
  ASSERT_TRUE(tx.error_waits(5000));
  unsigned char buf[2048];
  rpc__addr_t from = {};
  EXPECT_EQ(rpc__recvfrom(tx.fd(), reinterpret_cast<rpc__pkt_t*>(buf), sizeof buf, &from, nullptr),
            rpc__recv_failed);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(drain_icmp_errors(tx.fd(), peer).error, PeerError::kPortUnreachable);
}

// An error about a datagram to someone else says nothing about the peer.
TEST(IcmpErrors, ErrorAboutAnotherDestinationIsIgnored) {
  Udp tx;
  Udp live;
  ASSERT_EQ(enable_icmp_errors(tx.fd()), 0);
  const rpc__addr_t other = closed_port();
  tx.send_to(other);
  ASSERT_TRUE(tx.error_waits(5000));
  const IcmpReport r = drain_icmp_errors(tx.fd(), live.addr());
  EXPECT_EQ(r.error, PeerError::kNone);
  EXPECT_EQ(r.errors_drained, 1);
  EXPECT_EQ(r.ignored, 1);
}

TEST(IcmpErrors, WithoutTheOptionNothingIsQueued) {
  Udp tx;
  const rpc__addr_t peer = closed_port();
  tx.send_to(peer);
  EXPECT_FALSE(tx.error_waits(300));
  EXPECT_EQ(drain_icmp_errors(tx.fd(), peer).errors_drained, 0);
}

std::uint16_t checksum(const unsigned char* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A forged "port unreachable" from a third address, quoting a datagram the
// sender really sent to the peer: the peer's host did not say it.
TEST(IcmpErrors, PortUnreachableFromAnotherHostIsIgnored) {
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) GTEST_SKIP() << "no raw socket here (needs CAP_NET_RAW)";
  Udp tx;
  Udp peer("127.0.0.2");
  ASSERT_EQ(enable_icmp_errors(tx.fd()), 0);
  sockaddr_in src, dst;
  std::memcpy(&src, &tx.addr().sa, sizeof src);
  std::memcpy(&dst, &peer.addr().sa, sizeof dst);

  // IP header (20) + ICMP (8) + quoted IP header (20) + quoted UDP (8).
  unsigned char pkt[56] = {};
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    pkt[at] = static_cast<unsigned char>(v >> 8);
    pkt[at + 1] = static_cast<unsigned char>(v);
  };
  pkt[0] = 0x45;
  put16(2, sizeof pkt);
  pkt[8] = 64;
  pkt[9] = IPPROTO_ICMP;
  inet_pton(AF_INET, "127.0.0.3", &pkt[12]);
  std::memcpy(&pkt[16], &src.sin_addr, 4);
  pkt[20] = ICMP_DEST_UNREACH;
  pkt[21] = ICMP_PORT_UNREACH;
  unsigned char* q = &pkt[28];
  q[0] = 0x45;
  q[2] = 0;
  q[3] = 32;
  q[8] = 64;
  q[9] = IPPROTO_UDP;
  std::memcpy(&q[12], &src.sin_addr, 4);
  std::memcpy(&q[16], &dst.sin_addr, 4);
  std::memcpy(&q[20], &src.sin_port, 2);
  std::memcpy(&q[22], &dst.sin_port, 2);
  q[25] = 12;
  put16(22, checksum(&pkt[20], sizeof pkt - 20));
  sockaddr_in to = src;
  to.sin_port = 0;
  ASSERT_EQ(sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof pkt));
  close(raw);
  ASSERT_TRUE(tx.error_waits(5000)) << "the forged error reached the socket";
  const IcmpReport r = drain_icmp_errors(tx.fd(), peer.addr());
  EXPECT_EQ(r.errors_drained, 1);
  EXPECT_EQ(r.error, PeerError::kNone);
  EXPECT_EQ(r.ignored, 1);
}

}  // namespace
