// Test helper: a stand-in for a listener on a socket of its own, to face a
// `corvane send` one packet at a time: it takes the sender's requests and
// answers them the ways a test tells it, or as an honest listener would.
#ifndef CORVANE_TESTS_TRANSFER_FAKE_LISTENER_H
#define CORVANE_TESTS_TRANSFER_FAKE_LISTENER_H

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transfer/codec.h"
#include "transfer/endpoint.h"

namespace corvane::test {

class FakeListener {
 public:
  // On ip, at port (0: a free one).
  explicit FakeListener(const char* ip = "127.0.0.1", int port = 0) : sock_(-1) {
    rpc__addr_t bound;
    sock_ = tr::open_socket(inet_addr_of(ip, port), &bound);
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound.sa)->sin_port);
    ip_ = ip;
    in_ = rpc__alloc_pkt(2048);
    out_ = rpc__alloc_pkt(2048);
  }
  FakeListener(const FakeListener&) = delete;
  FakeListener& operator=(const FakeListener&) = delete;
  ~FakeListener() {
    rpc__free_pkt(in_);
    rpc__free_pkt(out_);
    close(sock_);
  }
  std::string name() const { return "ip:#" + ip_ + "[" + std::to_string(port_) + "]"; }
  int port() const { return port_; }

  // The next request, with its sender in *from.
  const rpc__pkt_t* next(rpc__addr_t* from, int timeout_ms = 5000) {
    pollfd p = {sock_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return nullptr;
    return rpc__recvfrom(sock_, in_, 2048, from, nullptr) == rpc__unpack_ok ? in_ : nullptr;
  }
  // A reply of type ptype to the last request, with seq and body.
  void answer(rpc__addr_t* to, std::uint8_t ptype, std::uint32_t seq, const unsigned char* body, std::uint16_t len) {
    answer_like(in_, to, ptype, seq, body, len);
  }
  // The same, with the header of request `like` (which may have come to
  // another stand-in): its activity, fragment and serial echoed.
  void answer_like(const rpc__pkt_t* like, rpc__addr_t* to, std::uint8_t ptype, std::uint32_t seq,
                   const unsigned char* body, std::uint16_t len) {
    std::memcpy(out_, like, 80);
    wire::set8(out_, wire::kPtype, ptype);
    wire::set8(out_, wire::kFlags, 0);
    wire::set32(out_, wire::kSeq, seq);
    wire::set16(out_, wire::kLen, len);
    std::memcpy(wire::body(out_), body, len);
    rpc__sendto(sock_, out_, to, nullptr);
  }

 private:
  int sock_;
  int port_;
  std::string ip_;
  rpc__pkt_t* in_;
  rpc__pkt_t* out_;
};

}  // namespace corvane::test

#endif
