// The one command-line grammar, through the built program: every command
// reads --opt VALUE and --opt=VALUE, "--", -h/--help, and reports the same
// error in the same words with the same exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "support/helpers.h"
#include "tool/tool_testing.h"

namespace {

using corvane::test::corvane;
using corvane::test::joined;
using corvane::test::TempDir;
using corvane::test::ToolResult;
using corvane::test::write_file;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Every command of the grammar, as typed, with operands that it accepts.
struct Leaf {
  std::vector<std::string> name;
  std::vector<std::string> operands;
};
const Leaf kLeaves[] = {
    {{"status"}, {"0"}},
    {{"uuid", "gen"}, {}},
    {{"uuid", "decode"}, {"8f8271337890.02.c0.a8.01.0a.00.00.00"}},
    {{"hexdump"}, {}},
    {{"addr"}, {"ip:#127.0.0.1"}},
    {{"broadcast"}, {}},
    {{"md4"}, {}},
    {{"profile", "get"}, {"s", "k", "{dir}/app.ini"}},
    {{"profile", "set"}, {"s", "k", "v", "{dir}/app.ini"}},
    {{"date"}, {"0"}},
    {{"version"}, {}},
};

std::string full_name(const Leaf& l) {
  std::string n;
  for (const std::string& w : l.name) n += (n.empty() ? "" : " ") + w;
  return n;
}

// The same misuse of any command gets the same message and status 2, and
// --help anywhere before "--" wins over it.
TEST(Grammar, TheSameErrorReadsTheSameInEveryCommand) {
  TempDir dir;
  write_file(dir.file("app.ini"), "[s]\nk=v\n");
  struct Misuse {
    std::vector<std::string> extra;  // after the command's good operands
    const char* message;             // {cmd} is the command's name
  } misuses[] = {
      {{"--frob"}, "corvane: {cmd}: unknown option '--frob' (see 'corvane {cmd} --help')\n"},
      {{"--frob=1"}, "corvane: {cmd}: unknown option '--frob=1' (see 'corvane {cmd} --help')\n"},
      {{"-q"}, "corvane: {cmd}: unknown option '-q' (see 'corvane {cmd} --help')\n"},
      {{"-hx"}, "corvane: {cmd}: unknown option '-hx' (see 'corvane {cmd} --help')\n"},
      {{"--help=1"}, "corvane: {cmd}: unknown option '--help=1' (see 'corvane {cmd} --help')\n"},
  };
  for (const Leaf& leaf : kLeaves) {
    const std::string cmd = full_name(leaf);
    for (const Misuse& m : misuses) {
      std::vector<std::string> args = leaf.name;
      for (const std::string& o : leaf.operands) args.push_back(replace_all(o, "{dir}", dir.path()));
      args.insert(args.end(), m.extra.begin(), m.extra.end());
      SCOPED_TRACE(joined(args));
      const ToolResult r = corvane(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, replace_all(m.message, "{cmd}", cmd));

      // The same line asking for help prints the help and nothing else.
      for (const char* help : {"--help", "-h"}) {
        std::vector<std::string> with_help = args;
        with_help.push_back(help);
        const ToolResult h = corvane(with_help);
        EXPECT_EQ(h.exit_code, 0) << help;
        EXPECT_EQ(h.err, "") << help;
        EXPECT_EQ(h.out.rfind("usage: corvane " + cmd, 0), 0u) << help << "\n" << h.out;
        EXPECT_NE(h.out.find("  -h, --help "), std::string::npos) << h.out;
      }
    }
  }
}

// The grammar's cases, each through one command that shows the result.
TEST(Grammar, CasesThroughTheProgram) {
  TempDir dir;
  write_file(dir.file("abc"), "abc");
  write_file(dir.file("-dash"), "abc");
  const std::string abc_digest = "a448017aaf21d8525fc10ae87aa6729d";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string out;  // {dir} is the temporary directory; "*" is any output
    std::string err;
  } cases[] = {
      // A value as the next argument or after "=", options before or after
      // the operands; the last of two values wins.
      {{"addr", "--port", "7", "ip:#127.0.0.1"}, "", 0, "*7\n", ""},
      {{"addr", "--port=7", "ip:#127.0.0.1"}, "", 0, "*7\n", ""},
      {{"addr", "ip:#127.0.0.1", "--port", "7"}, "", 0, "*7\n", ""},
      {{"addr", "--port", "1", "--port=65535", "ip:#127.0.0.1"}, "", 0, "*65535\n", ""},
      {{"addr", "--port="}, "", 2, "",
       "corvane: addr: --port wants a port number 0-65535, not '' (see 'corvane addr --help')\n"},
      {{"addr", "--port", "-1", "ip:"}, "", 2, "",
       "corvane: addr: --port wants a port number 0-65535, not '-1' (see 'corvane addr --help')\n"},
      {{"addr", "ip:", "--port"}, "", 2, "", "corvane: addr: --port needs a value (see 'corvane addr --help')\n"},
      // A short alias and its long name; a flag takes no value.
      {{"md4", "-c", "{dir}/list"}, "", 0, "{dir}/abc: OK\n", ""},
      {{"md4", "--check", "{dir}/list"}, "", 0, "{dir}/abc: OK\n", ""},
      {{"md4", "--check=yes", "{dir}/list"}, "", 2, "",
       "corvane: md4: --check takes no value (see 'corvane md4 --help')\n"},
      // "--" ends the options; "-" is an operand.
      {{"md4", "--", "--help"}, "", 1, "", "corvane: md4: --help: No such file or directory\n"},
      {{"uuid", "decode", "--", "-h"}, "", 2, "", "corvane: uuid decode: '-h' is not a UUID text\n"},
      {{"md4", "-"}, "abc", 0, abc_digest + "  -\n", ""},
      {{"md4", "--", "{dir}/-dash", "-"}, "abc", 0, abc_digest + "  {dir}/-dash\n" + abc_digest + "  -\n", ""},
      // Operand counts.
      {{"date"}, "", 2, "", "corvane: date: too few arguments (see 'corvane date --help')\n"},
      {{"date", "1", "2"}, "", 2, "", "corvane: date: too many arguments (see 'corvane date --help')\n"},
      {{"version", "x"}, "", 2, "", "corvane: version: too many arguments (see 'corvane version --help')\n"},
      {{"profile", "set", "s", "k", "v", "f", "g"}, "", 2, "",
       "corvane: profile set: too many arguments (see 'corvane profile set --help')\n"},
      // The first error on the line is the one reported.
      {{"addr", "--nope", "--port"}, "", 2, "", "corvane: addr: unknown option '--nope' (see 'corvane addr --help')\n"},
      // Groups and the program itself.
      {{"uuid", "frob"}, "", 2, "", "corvane: uuid: unknown command 'frob' (see 'corvane uuid --help')\n"},
      {{"--frob"}, "", 2, "", "corvane: unknown option '--frob' (see 'corvane --help')\n"},
      {{"frob"}, "", 2, "", "corvane: unknown command 'frob' (see 'corvane --help')\n"},
  };
  write_file(dir.file("list"), abc_digest + "  " + dir.file("abc") + "\n");
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(replace_all(a, "{dir}", dir.path()));
    SCOPED_TRACE(joined(args));
    const ToolResult r = corvane(args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::string want = replace_all(c.out, "{dir}", dir.path());
    if (!want.empty() && want[0] == '*') {
      const std::string tail = want.substr(1);
      EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
          << r.out;
    } else {
      EXPECT_EQ(r.out, want);
    }
    EXPECT_EQ(r.err, replace_all(c.err, "{dir}", dir.path()));
  }
}

// A file that cannot be opened is exit 1 and "corvane: COMMAND: PATH: reason"
// in every command that reads one.
TEST(Grammar, UnreadableFilesReadTheSameInEveryCommand) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  const struct {
    std::vector<std::string> args;
    std::string command;
    std::string path;
    const char* reason;
  } cases[] = {
      {{"hexdump", missing}, "hexdump", missing, "No such file or directory"},
      {{"md4", missing}, "md4", missing, "No such file or directory"},
      {{"md4", "-c", missing}, "md4", missing, "No such file or directory"},
      {{"profile", "get", "s", "k", missing}, "profile get", missing, "No such file or directory"},
      {{"profile", "get", "s", "k", missing, "fallback"}, "profile get", missing, "No such file or directory"},
      {{"hexdump", dir.path()}, "hexdump", dir.path(), "Is a directory"},
      {{"md4", dir.path()}, "md4", dir.path(), "Is a directory"},
      {{"profile", "get", "s", "k", dir.path()}, "profile get", dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ToolResult r = corvane(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane: " + c.command + ": " + c.path + ": " + c.reason + "\n");
  }
}

TEST(SizeValue, BinaryMultiplesAndLimits) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"1k", true, 1024},
      {"1K", true, 1024},
      {"5m", true, 5u << 20},
      {"5M", true, 5u << 20},
      {"2g", true, 2ull << 30},
      {"3G", true, 3ull << 30},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"17179869183G", true, 17179869183ull << 30},
      {"17179869184G", false, 0},
      {"", false, 0},
      {"k", false, 0},
      {"1kk", false, 0},
      {"1KiB", false, 0},
      {"1t", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t v = 12345;
    EXPECT_EQ(corvane::tool::parse_size_value(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Version, BothFormsPrintTheProjectVersionAndBuildType) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"version"}}) {
    SCOPED_TRACE(joined(args));
    const ToolResult r = corvane(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("corvane ") + CORVANE_PROJECT_VERSION + " (" + CORVANE_EXPECTED_BUILD_TYPE + " build)\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
