// corvane uuid: decoding UUID texts on the command line.
#include <gtest/gtest.h>

#include <string>

#include "tool_run.h"

namespace {

using corvane::test::run_tool;

// Runs the program named by CORVANE_TOOL with fixed argument lists and compares its exit status,
// standard output and standard error with what the uuid command promises. The cases cover good
// texts, a bad text among good ones, and help or misuse.
TEST(UuidTool, DecodePrintsTheFieldsOfEachText) {
  // The input is looser than the output: upper-case hex comes back in lower case, and the
  // blank-padded " 1 2" is read as time_high 1 and time_low 2, printed as 00000001 and 0002.
  const auto r = run_tool(CORVANE_TOOL, {"uuid", "decode", "8F8271337890.02.c0.a8.01.0a.00.00.00", " 1 2.3.4.5.6.7.8.9.a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "8f8271337890.02.c0.a8.01.0a.00.00.00 time_high=0x8f827133 time_low=0x7890 family=2 "
            "host_part=c0a8010a000000\n"
            "000000010002.03.04.05.06.07.08.09.0a time_high=0x00000001 time_low=0x0002 family=3 "
            "host_part=0405060708090a\n");
  EXPECT_EQ(r.err, "");
}

TEST(UuidTool, MalformedTextIsReportedAndExitsTwo) {
  // The first text is one byte short: seven groups follow the leading twelve digits, where eight
  // are needed.
  const auto r = run_tool(CORVANE_TOOL, {"uuid", "decode", "8f8271337890.02.c0.a8.01.0a.00.00",
                                         "000000010002.03.04.05.06.07.08.09.0a"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "corvane: uuid decode: '8f8271337890.02.c0.a8.01.0a.00.00' is not a UUID text\n");
  // 37 is the 36 characters of the second text (12 digits and eight groups of three) and the blank
  // after it, so this proves a bad text does not stop the ones behind it.
  EXPECT_EQ(r.out.substr(0, 37), "000000010002.03.04.05.06.07.08.09.0a ");
}

TEST(UuidTool, UsageAndHelp) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool usage_on_stdout;
    const char* usage_start;
  } cases[] = {
      {{"uuid"}, 2, false, ""},
      {{"uuid", "--help"}, 0, true, "usage: corvane uuid COMMAND"},
      {{"uuid", "decode", "--help"}, 0, true, "usage: corvane uuid decode"},
      {{"uuid", "decode"}, 2, false, ""},
      {{"uuid", "frobnicate"}, 2, false, ""},
  };
  for (const auto& c : cases) {
    // The bare "uuid" case has no second argument, so it is traced by its first.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    const auto r = run_tool(CORVANE_TOOL, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.usage_on_stdout) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.out.rfind(c.usage_start, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err, "");
    }
  }
}

}  // namespace
