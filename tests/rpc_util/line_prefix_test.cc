// The trace line-prefix hook: a prefix at the start of each line only, in
// the same write as the text, and nothing at all while it is unset.
#include "rpc_util/line_prefix.h"

#include <corvane/rpc_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "rpc_util/sendrecv.h"

namespace {

std::size_t test_prefix(char* out) {
  std::memcpy(out, "[+7us] ", 7);
  return 7;
}

// Descriptor 2 on a datagram socket pair during f: every write is one message.
template <typename F>
std::vector<std::string> writes_of(F&& f) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return {"no socket pair"};
  const int saved = dup(2);
  dup2(sv[0], 2);
  f();
  dup2(saved, 2);
  close(saved);
  close(sv[0]);
  std::vector<std::string> v;
  char buf[4096];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0) v.emplace_back(buf, static_cast<std::size_t>(n));
  close(sv[1]);
  return v;
}

TEST(LinePrefix, OnlyAtLineStartsAndInTheSameWrite) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(5135);
  const std::string long_text(300, 'x');
  const auto run = [&] {
    rpc__printf("(rpc__sendto) s=%d sent %d bytes ", 3, 96);
    corvane::rpc::print_socket_info("to", reinterpret_cast<const sockaddr*>(&a), sizeof a);
    rpc__printf("rpc_vers: %d\n", 4);
    rpc__printf("%04x: ", 0);
    rpc__printf("%02x ", 0xab);
    rpc__printf("\n");
    rpc__printf("%s", long_text.c_str());
    rpc__printf("\n");
  };
  corvane::rpc::set_line_prefix(test_prefix);
  const std::vector<std::string> with = writes_of(run);
  corvane::rpc::set_line_prefix(nullptr);
  const std::vector<std::string> without = writes_of(run);
  ASSERT_EQ(with.size(), 8u);
  ASSERT_EQ(without.size(), 8u);
  // Where a line starts, the prefix; elsewhere the text as without it.
  const bool starts[] = {true, false, true, true, false, false, true, false};
  for (std::size_t i = 0; i < with.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(with[i], (starts[i] ? "[+7us] " : "") + without[i]);
  }
  EXPECT_EQ(without[1].back(), '\n');
  // A text cut to the buffer is still cut the same with the prefix ahead of it.
  EXPECT_EQ(without[6], long_text.substr(0, 199));
}

}  // namespace
