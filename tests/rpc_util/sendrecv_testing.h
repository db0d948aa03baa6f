// Test helpers of the send and receive tests: a UDP socket on 127.0.0.1 and
// a packet in local byte order.
#ifndef CORVANE_TESTS_RPC_UTIL_SENDRECV_TESTING_H
#define CORVANE_TESTS_RPC_UTIL_SENDRECV_TESTING_H

#include <arpa/inet.h>
#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::test {

constexpr std::size_t kHeader = 80;

// A UDP socket bound to an ephemeral port of 127.0.0.1.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    addr_.len = sizeof(sockaddr);
    socklen_t len = sizeof addr_.sa;
    getsockname(fd_, &addr_.sa, &len);
    timeval tv = {5, 0};  // a lost datagram fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  rpc__addr_t addr() const { return addr_; }
  rpc__addr_t& addr_ref() { return addr_; }
  int port() const { return ntohs(reinterpret_cast<const sockaddr_in*>(&addr_.sa)->sin_port); }

  void send_raw(const void* bytes, std::size_t n, const rpc__addr_t& to) const {
    ASSERT_EQ(sendto(fd_, bytes, n, 0, &to.sa, sizeof to.sa), static_cast<ssize_t>(n));
  }
  // The next datagram as it arrived, or nothing after a quiet second when
  // `wait` is false and none is queued.
  std::vector<unsigned char> recv_raw(bool wait = true) const {
    std::vector<unsigned char> buf(70000);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  bool has_datagram(int timeout_ms) const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int fd_;
  rpc__addr_t addr_ = {};
};

// A packet in local byte order with room for a 24-byte extension and a
// trailer, its body bytes numbered.
struct Packet {
  explicit Packet(std::uint8_t ptype = rpc__request_ptype, std::uint16_t len = 16, std::uint32_t seq = 7,
                  std::uint8_t flags = 0)
      : bytes(kHeader + len + 24 + 64) {
    bytes[0] = rpc__version;
    bytes[1] = ptype;
    bytes[2] = flags;
    bytes[3] = 0x40;
    std::memcpy(&bytes[4], rpc__local_drep_packed, 4);
    for (std::size_t i = 8; i < 56; ++i) bytes[i] = static_cast<unsigned char>(i);
    put32(56, 0x11223344);
    put32(60, 3);
    put32(64, seq);
    put16(68, 9);
    put16(74, len);
    put16(76, 0);
    for (std::size_t i = 0; i < len + 24u; ++i) bytes[kHeader + i] = static_cast<unsigned char>(0xA0 + i);
  }
  rpc__pkt_t* pkt() { return reinterpret_cast<rpc__pkt_t*>(bytes.data()); }
  void put16(std::size_t off, std::uint16_t v) { std::memcpy(&bytes[off], &v, 2); }
  void put32(std::size_t off, std::uint32_t v) { std::memcpy(&bytes[off], &v, 4); }
  std::uint16_t get16(std::size_t off) const {
    std::uint16_t v;
    std::memcpy(&v, &bytes[off], 2);
    return v;
  }
  std::uint32_t get32(std::size_t off) const {
    std::uint32_t v;
    std::memcpy(&v, &bytes[off], 4);
    return v;
  }
  std::size_t wire_len() const { return kHeader + get16(74) + ((bytes[2] & rpc__pf_ext24) ? 24 : 0); }
  std::vector<unsigned char> wire() const {
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(wire_len()));
  }
  std::vector<unsigned char> bytes;
};

}  // namespace corvane::test

#endif
