// The cookie a listener puts in server_boot, as the real sender meets it:
// from the grant on, every packet the sender sends carries it back, which
// is what proves to the listener that the sender receives its replies.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "program.h"
#include "raw_peer.h"
#include "rpc_util/wire.h"
#include "transfer/codec.h"

namespace {

using namespace corvane::transfer;
namespace wire = corvane::rpc::wire;
using corvane::test::inet_addr_of;
using corvane::test::Program;

const std::string kTool = CORVANE_TOOL;

// The next request from the sender, or false after 5 s.
bool next_request(int sock, rpc__pkt_t* in, rpc__addr_t* from) {
  for (;;) {
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    if (rpc__recvfrom(sock, in, 2048, from, nullptr) == rpc__unpack_ok &&
        wire::get8(in, wire::kPtype) == rpc__request_ptype) {
      return true;
    }
  }
}

TEST(ListenerCookie, TheSenderEchoesTheGrantsCookieInEveryLaterPacket) {
  rpc__addr_t bound;
  const int sock = open_socket(inet_addr_of("127.0.0.1", 0), &bound);
  ASSERT_GE(sock, 0);
  const int port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound.sa)->sin_port);
  Program sender({kTool, "send", "-q", "--size", "20000", "ip:#127.0.0.1[" + std::to_string(port) + "]"});
  rpc__pkt_t* in = rpc__alloc_pkt(2048);
  rpc__pkt_t* out = rpc__alloc_pkt(2048);
  rpc__addr_t from{};
  ASSERT_TRUE(next_request(sock, in, &from));
  ASSERT_EQ(wire::get32(in, wire::kSeq), kAnnounceCall);
  EXPECT_EQ(wire::get32(in, wire::kServerBoot), 0u) << "the announcement knows no cookie yet";
  // The grant, with a cookie.
  constexpr std::uint32_t kCookie = 0x5eed1234;
  std::memcpy(out, in, rpc__pkt_hdr_size);
  wire::set8(out, wire::kPtype, rpc__fack_ptype);
  wire::set8(out, wire::kFlags, 0);
  wire::set32(out, wire::kServerBoot, kCookie);
  std::memcpy(wire::bytes(out) + wire::kDrep, rpc__local_drep_packed, 4);
  AckBody a{};
  a.window = 64;
  a.cum = 1;
  a.frag_size = 944;
  a.frags_per_call = 64;
  a.echo = wire::get16(in, wire::kAhint);
  a.flags = kAckAsked | kAckComplete;
  a.calls_open = 2;
  wire::set16(out, wire::kLen, static_cast<std::uint16_t>(encode_ack(a, wire::body(out))));
  ASSERT_EQ(rpc__sendto(sock, out, &from, nullptr), rpc__send_ok);
  // Every later packet echoes it (the announcement may come once more
  // before the grant is heard).
  int data = 0;
  for (int i = 0; i < 10 && next_request(sock, in, &from); ++i) {
    if (wire::get32(in, wire::kSeq) == kAnnounceCall) continue;
    ++data;
    EXPECT_EQ(wire::get32(in, wire::kServerBoot), kCookie) << "request " << i;
  }
  EXPECT_GT(data, 0);
  kill(sender.pid(), SIGTERM);
  sender.Finish(10);
  rpc__free_pkt(in);
  rpc__free_pkt(out);
  close(sock);
}

}  // namespace
