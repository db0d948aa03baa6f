// The corvane program's status command, run as a separate process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

// Runs the corvane program as a child process and compares its exit status, standard output and
// standard error with exact expected values. Each test hands its arguments to run_tool, which puts
// the program in front of them, runs the command and returns what came back as a ToolRun. Good
// codes give status 0 and text on standard output alone; bad input gives status 2 and a message on
// standard error alone.
struct ToolRun {
  std::string out, err;
  int status = -1;  // exit status, or -1 if it did not exit normally
};

// Runs the program with the given arguments and an empty standard input;
// standard output goes to stdout_path instead when given (out stays empty).
ToolRun run_tool(const std::vector<std::string>& args, const char* stdout_path = nullptr) {
  // The program itself is the first element, so args holds only what follows the program name; an
  // empty args runs it bare.
  std::vector<std::string> all{CORVANE_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  corvane::test::ToolOptions opt;
  opt.stdout_path = stdout_path;
  const corvane::test::ToolResult got = corvane::test::run_command(all, opt);
  // The values fill ToolRun by position, so their order must stay that of its fields.
  return {got.out, got.err, got.exit_code};
}

TEST(StatusCommand, PrintsOneLinePerCode) {
  // The codes vary the spelling (either case of the prefix, no prefix, leading zeros). The limit
  // is on the value, not on the digit count: 0x000000001C0E0001 has sixteen digits but fits in 32
  // bits. 9c010001 is 1c010001 with the top bit set: it gets the same text, while the brackets
  // keep the code as given.
  const ToolRun r = run_tool({"status", "1c010001", "0x0012002C", "0X1C0700FF", "000E0008", "0",
                          "FFFFFFFF", "0x000000001C0E0001", "9c010001"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "communications failure (corvane/RPC runtime) [1c010001]\n"
            "fault(s) lost; process suspended or pfm__enable/pfm__inhibit mismatch? "
            "(OS/fault handler) [12002c]\n"
            "Generic kerberos error (corvane/Kerberos) [1c0700ff]\n"
            "status e0008 (OS/naming server)\n"
            "status 0 (OS)\n"
            "status ffffffff\n"
            "status 1c0e0001 (corvane)\n"
            "communications failure (corvane/RPC runtime) [9c010001]\n");

  // "--" ends the options; what follows is read as codes.
  const ToolRun dashes = run_tool({"status", "--", "1c010001"});
  EXPECT_EQ(dashes.status, 0);
  EXPECT_EQ(dashes.err, "");
  EXPECT_EQ(dashes.out, "communications failure (corvane/RPC runtime) [1c010001]\n");
}

TEST(StatusCommand, RejectsBadInputWithOneMessageAndNoOutput) {
  // Each message is the whole of standard error. 100000000 is the smallest value that needs a 33rd
  // bit, one above FFFFFFFF. After "--", even --help is read as a code and refused.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"status"}, "corvane: status: too few arguments (see 'corvane status --help')\n"},
      {{"status", "--"}, "corvane: status: too few arguments (see 'corvane status --help')\n"},
      {{"status", "--", "--help"}, "corvane: status: '--help' is not a 32-bit hexadecimal status code\n"},
      {{"status", "xyz"}, "corvane: status: 'xyz' is not a 32-bit hexadecimal status code\n"},
      {{"status", "100000000"},
       "corvane: status: '100000000' is not a 32-bit hexadecimal status code\n"},
      {{"status", "0x1ffffffff"},
       "corvane: status: '0x1ffffffff' is not a 32-bit hexadecimal status code\n"},
      {{"status", "0x"}, "corvane: status: '0x' is not a 32-bit hexadecimal status code\n"},
      {{"status", ""}, "corvane: status: '' is not a 32-bit hexadecimal status code\n"},
      {{"status", "--", "-1"}, "corvane: status: '-1' is not a 32-bit hexadecimal status code\n"},
      {{"status", "1c01 0001"},
       "corvane: status: '1c01 0001' is not a 32-bit hexadecimal status code\n"},
      // A bad code after good ones: still nothing on standard output.
      {{"status", "1c010001", "0x1c01000g"},
       "corvane: status: '0x1c01000g' is not a 32-bit hexadecimal status code\n"},
      {{"frobnicate"}, "corvane: unknown command 'frobnicate' (see 'corvane --help')\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in a failure trace: {"status", ""} becomes "
    // [status] []".
    for (const std::string& a : c.args) joined += " [" + a + "]";
    SCOPED_TRACE(joined);
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 2);
    // Holds for the good-then-bad case only if no text is written before every code has been
    // checked.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(StatusCommand, HelpGoesToStandardOutput) {
  const ToolRun sub = run_tool({"status", "--help"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_EQ(sub.err, "");
  EXPECT_EQ(sub.out,
            "usage: corvane status CODE...\n"
            "Prints the text of each status code, one line each. A code is hexadecimal,\n"
            "with or without a leading 0x, at most 32 bits.\n"
            "\n"
            "options:\n"
            "  -h, --help             show this help and exit\n");

  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ToolRun top = run_tool({flag});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.err, "");
    // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
    // usage text may change freely.
    EXPECT_EQ(top.out.rfind("usage: corvane COMMAND [ARGS...]\n", 0), 0u) << top.out;
    // The newlines at both ends make this match a complete line of the command list.
    EXPECT_NE(top.out.find("\n  status     print the texts of status codes\n"), std::string::npos)
        << top.out;
  }

  // Without a command the usage is an error: on standard error, status 2.
  const ToolRun none = run_tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("usage: corvane COMMAND [ARGS...]\n", 0), 0u) << none.err;
}

}  // namespace
