// The names a person types for the transfer commands, translated into the
// library's syntax, and refused with the accepted forms.
#include "typed_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transfer/program.h"

namespace {

using corvane::tool::translate_name;

// Never the name server: two made-up hosts from the documentation range.
int fake_resolver(const char* host, std::uint32_t* address) {
  // inet_pton returns 1 on success and writes the address in network byte order. The resolver
  // follows getaddrinfo instead, 0 for success and an EAI_ code otherwise, hence the mapping.
  if (std::strcmp(host, "peer.example") == 0) return inet_pton(AF_INET, "198.51.100.2", address) == 1 ? 0 : EAI_FAIL;
  if (std::strcmp(host, "far-end") == 0) return inet_pton(AF_INET, "203.0.113.9", address) == 1 ? 0 : EAI_FAIL;
  // The missing.example row expects gai_strerror of exactly this code at the end of its reason.
  return EAI_NONAME;
}

// The resolver is set through a free function, so it outlives a test object: each test installs
// the fake one and TearDown takes it out again. The TypedNameProgram tests run the built program
// as a separate process, which this setting does not reach.
class TypedName : public ::testing::Test {
 protected:
  void SetUp() override { corvane::tool::set_host_resolver(fake_resolver); }
  void TearDown() override { corvane::tool::set_host_resolver(nullptr); }
};

TEST_F(TypedName, EveryFormAsTheLibraryReadsIt) {
  const std::string ipv6 = "it looks like an IPv6 address, and the Internet family here is IPv4";
  const struct {
    const char* typed;
    // This one field decides two checks: null expects ok to be false and the translated name to be
    // empty.
    const char* library;  // null: refused
    std::string why;
  } cases[] = {
      {"127.0.0.1", "ip:#127.0.0.1[5135]", ""},
      {"127.0.0.1:6000", "ip:#127.0.0.1[6000]", ""},
      {"198.51.100.2:0", "ip:#198.51.100.2[0]", ""},
      {"10.258", "ip:#10.258[5135]", ""},  // the library's dotted forms stay its own
      {"peer.example", "ip:#198.51.100.2[5135]", ""},
      {"peer.example:5136", "ip:#198.51.100.2[5136]", ""},
      {"far-end:65535", "ip:#203.0.113.9[65535]", ""},
      // The library's own form, as it is.
      {"ip:#127.0.0.1[5135]", "ip:#127.0.0.1[5135]", ""},
      {"ip:#127.0.0.1", "ip:#127.0.0.1", ""},
      {"#127.0.0.1[80]", "#127.0.0.1[80]", ""},
      {"ip:localhost[7]", "ip:localhost[7]", ""},
      {"ip:#127.0.0.1[99999]", "ip:#127.0.0.1[99999]", ""},  // its port is checked afterwards
      // IPv6, in every shape it is typed.
      {"::1", nullptr, ipv6},
      {"[::1]:5135", nullptr, ipv6},
      {"fe80::1%eth0", nullptr, ipv6},
      {"ip:#::1[80]", nullptr, ipv6},
      {"2001:db8::2", nullptr, ipv6},
      // Ports and hosts that are none.
      {"127.0.0.1:", nullptr, "the port '' is not a number 0-65535"},
      {"127.0.0.1:65536", nullptr, "the port '65536' is not a number 0-65535"},
      {"peer.example:-1", nullptr, "the port '-1' is not a number 0-65535"},
      {"peer.example:http", nullptr, "the port 'http' is not a number 0-65535"},
      {":5135", nullptr, "it names no host"},
      {"", nullptr, "it names no host"},
      {"two words", nullptr, "it is no host name"},
      {"a;rm -rf x", nullptr, "it is no host name"},
      {"missing.example", nullptr, "the host 'missing.example' has no IPv4 address: " + std::string(gai_strerror(EAI_NONAME))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto t = translate_name(c.typed, 5135);
    EXPECT_EQ(t.ok, c.library != nullptr);
    EXPECT_EQ(t.library, c.library != nullptr ? c.library : "");
    EXPECT_EQ(t.why, c.why);
  }
}

TEST_F(TypedName, HostNamesLongerThanAnyAreNotLookedUp) {
  // A DNS name has at most 253 characters in text form, so 254 is the first length past it. The
  // reason shows that no lookup took place: the fake resolver would have failed with EAI_NONAME,
  // which reads "has no IPv4 address".
  const std::string long_name(254, 'a');
  EXPECT_EQ(translate_name(long_name.c_str(), 5135).why, "it is no host name");
}

// Whether /etc/hosts gives localhost a loopback address: then the system's
// resolver answers it from the file, never from a name server.
bool localhost_in_hosts_file() {
  // If the file cannot be opened the loop never runs and the answer is false, so the localhost row
  // is skipped rather than failed.
  std::ifstream in("/etc/hosts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, name;
    words >> address;
    // Blank lines leave the address empty and comment lines start with '#', so both drop out here,
    // as does an IPv6 line such as "::1 localhost".
    if (address.rfind("127.", 0) != 0) continue;
    while (words >> name) {
      if (name == "localhost") return true;
    }
  }
  return false;
}

const std::string kTool = CORVANE_TOOL;

// Each form reaches a listener, end to end; the listener itself is bound
// with the HOST:PORT form.
TEST(TypedNameProgram, SendReachesTheListenerByEveryForm) {
  // Port 0 lets the system pick a free port, so the test cannot collide with one in use; the real
  // number is read back from the name the listener reports.
  corvane::test::Program listener({kTool, "listen", "-q", "127.0.0.1:0"});
  const std::string bound = corvane::test::listening_name(listener);
  // This has to stop the test on a mismatch, because the substr below relies on the 14-character
  // prefix.
  ASSERT_EQ(bound.rfind("ip:#127.0.0.1[", 0), 0u) << bound;
  const std::string port = bound.substr(14, bound.size() - 15);
  struct Case {
    std::string name;
    bool needs_hosts_file;
  } cases[] = {
      {"127.0.0.1:" + port, false},
      {"ip:#127.0.0.1[" + port + "]", false},
      {"localhost:" + port, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_hosts_file && !localhost_in_hosts_file()) {
      std::printf("localhost is not in /etc/hosts: its row is not run\n");
      continue;
    }
    // The same listener takes the sends one after another, so it must keep running after each
    // transfer. The size 2k is 2048 bytes, the count expected in the output below.
    const auto r = corvane::test::run_program({kTool, "send", "-q", "--size", "2k", c.name}, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Resends, duplicates, acknowledgements and timings vary from run to run, so they are
    // placeholders; the byte and fragment counts are fixed.
    EXPECT_TRUE(corvane::test::has_line(r.out, "2048 bytes, 1 fragments, %d resends, %d duplicate fragments received, "
                                                "%d acknowledgements, %f s, %f MiB/s"))
        << r.out;
  }
  // The signal comes after the last send and before Finish, since a finished transfer does not end
  // the listener.
  kill(listener.pid(), SIGINT);
  listener.Finish(30);
}

// A refused name says why and shows the accepted forms; nothing is sent.
TEST(TypedNameProgram, ARefusedNameShowsTheAcceptedForms) {
  // Starts with a colon because it is appended straight to "corvane: COMMAND".
  const std::string forms =
      ": a socket name is HOST, HOST:PORT or ip:#ADDRESS[PORT], HOST a host name or a dotted IPv4 address (port "
      "5135 when none is given), for example 127.0.0.1, localhost:5135 or 'ip:#127.0.0.1[5135]'\n";
  const struct {
    const char* command;
    const char* name;
    // The first three reasons are worded as in the translate_name table; the last two end in a
    // status code, and must appear within the same two lines.
    const char* why;
  } cases[] = {
      {"send", "::1", "it looks like an IPv6 address, and the Internet family here is IPv4"},
      {"listen", "[::1]:5135", "it looks like an IPv6 address, and the Internet family here is IPv4"},
      {"send", "127.0.0.1:port", "the port 'port' is not a number 0-65535"},
      {"listen", "ip:#127.0.0.1[5", "invalid name format (socket manager/address manipulation) [1002000b]"},
      {"send", "255.255.255.255", "bad numeric format name (socket manager/address manipulation) [10020003]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    std::vector<std::string> args = {kTool, c.command};
    // Only send is given a body size; the name follows as the last argument for both commands.
    if (std::strcmp(c.command, "send") == 0) args.insert(args.end(), {"--size", "1"});
    args.push_back(c.name);
    const auto r = corvane::test::run_program(args, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string head = std::string("corvane: ") + c.command;
    // The whole error output is compared, so exactly two lines are allowed, both starting with the
    // command: the name as typed with its reason, then the accepted forms.
    EXPECT_EQ(r.err, head + ": '" + c.name + "' is not a usable socket name: " + c.why + "\n" + head + forms);
  }
}

}  // namespace
