// corvane uuid gen: new UUIDs on the command line.
#include <corvane/uuid.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using corvane::test::run_command;
using corvane::test::run_tool;

// Generating uses the host's last-identifier file in /tmp: the program gets
// a /tmp of its own, so that a test never touches the machine's file.
corvane::test::ToolResult generate(const std::vector<std::string>& args) {
  std::vector<std::string> all{CORVANE_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  corvane::test::ToolOptions opt;
  opt.private_tmp = true;
  return run_command(all, opt);
}

// A final newline adds no empty line and empty text gives no lines, so the result size is the
// number of UUIDs printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UuidGenTool, PrintsIncreasingUuidsOneALine) {
  struct Case {
    std::vector<std::string> args;
    std::size_t lines;
  };
  // Without a count one UUID is expected, and a count of 0 is valid and prints nothing.
  const Case cases[] = {{{"uuid", "gen"}, 1}, {{"uuid", "gen", "5"}, 5}, {{"uuid", "gen", "--", "3"}, 3},
                        {{"uuid", "gen", "0"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = generate(c.args);
    if (r.exit_code == corvane::test::kNoPrivateTmp) GTEST_SKIP() << "no private /tmp on this machine";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), c.lines);
    // Starting from nil makes the first UUID prove itself greater than nil. The value restarts for
    // each case, so order is checked within one run, not between runs.
    uuid_t prev = uuid__nil;
    for (const std::string& line : lines) {
      // 12 hex digits of time, then 8 groups of a dot and two digits: 12 + 8 * 3 = 36.
      ASSERT_EQ(line.size(), 36u) << line;
      uuid_t u;
      status_t st = 1;
      uuid__decode(line.c_str(), &u, &st);
      ASSERT_EQ(st, 0u) << line;
      // Decoding also accepts upper case and surplus text, so only encoding again and comparing
      // shows that the printed form is canonical.
      char again[uuid__text_size];
      uuid__encode(&u, again);
      EXPECT_EQ(line, again) << "canonical text form";
      EXPECT_GT(uuid__cmp(&u, &prev), 0) << line;
      prev = u;
    }
  }
}

TEST(UuidGenTool, BadCountsAreUsageErrors) {
  // 4294967296 is one above the largest 32-bit count. The "--" before each value lets "-1" be
  // judged as a count instead of an option.
  for (const char* bad : {"x", "-1", "4294967296", "", "1e3"}) {
    SCOPED_TRACE(bad);
    const auto r = run_tool(CORVANE_TOOL, {"uuid", "gen", "--", bad});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("corvane: uuid gen: '") + bad + "' is not a count of UUIDs (0 to 4294967295)\n");
  }
  const auto two = run_tool(CORVANE_TOOL, {"uuid", "gen", "1", "2"});
  EXPECT_EQ(two.exit_code, 2);
  EXPECT_EQ(two.err, "corvane: uuid gen: too many arguments (see 'corvane uuid gen --help')\n");
  const auto help = run_tool(CORVANE_TOOL, {"uuid", "gen", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the help free to change.
  EXPECT_EQ(help.out.rfind("usage: corvane uuid gen [N]\n", 0), 0u) << help.out;
}

}  // namespace
