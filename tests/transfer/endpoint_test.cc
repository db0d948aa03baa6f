// The wildcard listener's socket: each answer from the address it was asked
// at, for any number of local addresses, with nothing opened for what
// arrives.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::inet_addr_of;
using corvane::test::listening_name;
using corvane::test::port_of;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::RawPeer;
using corvane::test::run_program;

const std::string kTool = CORVANE_TOOL;

// The descriptors a process holds.
int descriptors_of(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

std::string address_of(const rpc__addr_t& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_addr, text, sizeof text);
  return text;
}

// One-byte datagrams to twenty local addresses first, which the listener
// must neither answer nor open anything for; then a sender at a further
// address is answered from that address, and a whole transfer there works.
TEST(WildcardListener, AnswersEveryAddressFromItselfAndOpensNothing) {
  Program listener({kTool, "listen", "-q", "ip:#0.0.0.0[0]"});
  const std::string name = listening_name(listener);
  ASSERT_FALSE(name.empty());
  const int port = port_of(name);
  const int before = descriptors_of(listener.pid());
  ASSERT_GT(before, 0);

  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  for (int host = 2; host <= 21; ++host) {
    const std::string ip = "127.0.0." + std::to_string(host);
    const rpc__addr_t to = inet_addr_of(ip.c_str(), port);
    ASSERT_EQ(sendto(probe, "x", 1, 0, &to.sa, sizeof(sockaddr_in)), 1) << ip;
  }
  close(probe);

  RawPeer peer("127.0.0.30", port);
  peer.announce(1000);
  rpc__addr_t from{};
  const rpc__pkt_t* grant = peer.reply(2000, &from);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(address_of(from), "127.0.0.30");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&from.sa)->sin_port), port);

  const ProgramResult sent = run_program({kTool, "send", "-q", "--size", "300000", "ip:#127.0.0.30[" +
                                                                                       std::to_string(port) + "]"},
                                         30);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(descriptors_of(listener.pid()), before);
  kill(listener.pid(), SIGINT);
  const ProgramResult l = listener.Finish(10);
  EXPECT_NE(l.out.find("received 300000 bytes"), std::string::npos) << l.out;
}

}  // namespace
