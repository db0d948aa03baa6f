// The corvane program's addr and broadcast subcommands, run as built.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "offline.h"
#include "socket_testing.h"
#include "tool_run.h"

namespace {

using corvane::test::resolver_name;
using corvane::test::status_text;
using corvane::test::system_broadcasts;

// Runs the built program once per argument list and compares its exit code, standard output and
// standard error with what each case expects. All runs go through run, which turns the captured
// result into a ToolRun. Expected host names and broadcast addresses are asked of the machine
// running the tests, through resolver_name and system_broadcasts, so the expectations follow its
// hosts file and interfaces. Usage errors are tables of arguments, exit code and the start of the
// error text.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

ToolRun run(const std::vector<std::string>& args) {
  const corvane::test::ToolResult got = corvane::test::run_tool(CORVANE_TOOL, args);
  // The values are matched to ToolRun's fields by position, so this order must follow the
  // struct's.
  return {got.exit_code, got.out, got.err};
}

TEST(ToolAddr, PrintsFamilyNumericNameHostNameAndPort) {
  // Offline, so that looking up the unnamed addresses asks no name server.
  corvane::test::run_offline([] {
    const std::string loopback = resolver_name("127.0.0.1");
    const std::string unnamed = resolver_name("192.0.2.77");
    if (loopback.empty() || !unnamed.empty()) {
      ADD_FAILURE() << "offline, the hosts file alone should name 127.0.0.1 and not 192.0.2.77";
      return;
    }
    // The three names take their ports from different places: [99] wins over --port 7, no brackets
    // takes the 7, and empty brackets give 0 rather than the 7.
    const ToolRun r = run({"addr", "--port", "7", "ip:#127.0.0.1[99]", "ip:#192.0.2.77", "ip:#10.258[]"});
    EXPECT_EQ(r.code, 0);
    // The library reads an empty port text as 0; the program warns about it.
    EXPECT_EQ(r.err,
              "corvane: addr: warning: 'ip:#10.258[]': the port '' is not a number 0-65535 (listen, send and demo "
              "refuse it)\n");
    // In a two-part address the last number fills the low 24 bits: 258 is 1 * 256 + 2, so 10.258
    // is 10.0.1.2.
    const std::string ten = resolver_name("10.0.1.2");
    EXPECT_EQ(r.out, "ip #127.0.0.1 " + loopback + " 99\n" + "ip #192.0.2.77 - 7\n" + "ip #10.0.1.2 " +
                         (ten.empty() ? "-" : ten) + " 0\n");
  });
}

TEST(ToolAddr, BadNamesGiveTheirStatusText) {
  const std::string loopback = resolver_name("127.0.0.1");
  if (loopback.empty()) GTEST_SKIP() << "127.0.0.1 has no name here";
  // The good name stands between two bad ones, so its output line shows that a bad name does not
  // stop the run, though the exit code is still 2.
  const ToolRun r = run({"addr", "10.1.2.3", "ip:#127.0.0.1", "ip:#1.2.3.4.5"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "ip #127.0.0.1 " + loopback + " 0\n");
  EXPECT_EQ(r.err, "corvane: addr: 10.1.2.3: " + status_text(socket_st_bad_name_format) + "\n" +
                       "corvane: addr: ip:#1.2.3.4.5: " + status_text(socket_st_bad_numeric_name) + "\n");
}

TEST(ToolAddr, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err_start;
  } cases[] = {
      {{"addr"}, 2, "corvane: addr: too few arguments"},
      {{"addr", "--port"}, 2, "corvane: addr: --port needs a value"},
      {{"addr", "--port", "65536", "ip:"}, 2, "corvane: addr: --port wants a port number 0-65535, not '65536'"},
      {{"addr", "--port=x1", "ip:"}, 2, "corvane: addr: --port wants a port number 0-65535, not 'x1'"},
      {{"addr", "--nope", "ip:"}, 2, "corvane: addr: unknown option '--nope'"},
      {{"addr", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    // Only the start is compared. An empty err_start matches whatever was printed, which is why
    // the help case checks below that the error text is empty.
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err_start)), c.err_start);
    if (c.code == 0) {
      EXPECT_EQ(r.out.rfind("usage: corvane addr", 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Keeps repeated lines but forgets their order, so two listings compare equal however the
// interfaces were enumerated. Empty text gives an empty set.
std::multiset<std::string> lines(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(ToolBroadcast, ListsTheHostsBroadcastAddresses) {
  const std::multiset<std::string> system = system_broadcasts();
  std::multiset<std::string> plain, with_port;
  for (const std::string& b : system) {
    plain.insert("ip:#" + b);
    with_port.insert("ip:#" + b + "[135]");
  }
  ToolRun r = run({"broadcast"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines(r.out), plain);
  r = run({"broadcast", "135"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(lines(r.out), with_port);
  // lines() reads a last line the same with or without its newline, so the ending is checked here;
  // a host with no broadcast address prints nothing.
  EXPECT_EQ(r.out.empty() || r.out.back() == '\n', true);
}

TEST(ToolBroadcast, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err_start;
  } cases[] = {
      {{"broadcast", "port"}, 2, "corvane: broadcast: 'port' is not a port number"},
      {{"broadcast", "1", "2"}, 2, "corvane: broadcast: too many arguments"},
      {{"broadcast", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err_start)), c.err_start);
    if (c.code == 0)
      EXPECT_EQ(r.out.rfind("usage: corvane broadcast", 0), 0u) << r.out;
    else
      EXPECT_EQ(r.out, "");
  }
}

}  // namespace
