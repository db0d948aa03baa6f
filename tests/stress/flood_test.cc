// The flood program, run as built: a flood over loopback whose every result
// must be the expected one and whose statistics must add up, and its
// handling of bad usage. CI floods 100,000 datagrams; the program's default
// is a million (run it by hand for that).
#include <gtest/gtest.h>

#include <string>

#include "tool_run.h"

namespace {

using corvane::test::run_tool;

TEST(FloodTool, LoopbackFloodGivesExpectedResultsAndCounts) {
  const auto r = run_tool(CORVANE_FLOOD, {"--count", "100000", "--seed", "11"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("datagrams 100000 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": agree\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unexpected results 0\n"), std::string::npos) << r.out;
  // Every kind of result the rules allow for these datagrams came up.
  for (const char* seen : {" 0:", " 2:", " 3:", " 4:", " 5:", " 6:"}) {
    const std::size_t at = r.out.find(seen);
    ASSERT_NE(at, std::string::npos) << seen;
    EXPECT_NE(r.out[at + 3], '0') << "no result " << seen << " in " << r.out;
  }
}

TEST(FloodTool, BadUsageExitsTwoAndHelpGoesToStdout) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {{"--count", "0"}, 2, "corvane_flood: bad count '0'\n"},
      {{"--count"}, 2, "corvane_flood: --count needs a value\nusage: corvane_flood [--count N] [--seed S] [--trace FILE]\n"},
      {{"--bogus", "1"}, 2, "corvane_flood: unknown option '--bogus'\nusage: corvane_flood [--count N] [--seed S] [--trace FILE]\n"},
      {{"--trace", "/nonexistent-dir/t"}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = run_tool(CORVANE_FLOOD, c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.err != nullptr) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err.find("cannot open trace file '/nonexistent-dir/t'"), std::string::npos) << r.err;
  }
  const auto help = run_tool(CORVANE_FLOOD, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, "usage: corvane_flood [--count N] [--seed S] [--trace FILE]\n");
  EXPECT_EQ(help.err, "");
}

}  // namespace
