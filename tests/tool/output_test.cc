// Output that cannot be written is a failure of the work: with standard
// output on /dev/full every command, its help included, exits 1 and says
// "cannot write".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "tool/tool_testing.h"

namespace {

using corvane::test::corvane;
using corvane::test::joined;
using corvane::test::TempDir;
using corvane::test::ToolResult;
using corvane::test::write_file;

// Runs each command line twice, first with its output captured and then with it sent to /dev/full,
// and compares the exit code and the message of the second run. The files that the commands read
// are made in a temporary directory first, and replace_dir puts that directory's path into the
// arguments. The first run shows that the command works, so a failure in the second comes from its
// output.
std::string replace_dir(std::string s, const std::string& dir) {
  // Only the first {dir} of a word is replaced, and a word without one comes back unchanged.
  const std::size_t at = s.find("{dir}");
  if (at != std::string::npos) s.replace(at, 5, dir);
  return s;
}

TEST(ToolOutput, EveryCommandReportsAFullOutput) {
  // Every write to this Linux device fails with ENOSPC. Where it is absent the failure cannot be
  // provoked, so the test is skipped.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  write_file(dir.file("abc"), "abc");
  write_file(dir.file("app.ini"), "[s]\nk=v\n");
  // A checksum list line: the MD4 digest of "abc", two spaces and the path. The digest has to
  // match the file written above, or md4 -c would fail in the plain run already.
  write_file(dir.file("list"), "a448017aaf21d8525fc10ae87aa6729d  " + dir.file("abc") + "\n");
  // Taken from the C library, so the expected message follows the system's own wording for a full
  // device.
  const std::string nospace = std::strerror(ENOSPC);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* who;  // the message is exactly "corvane: WHO: cannot write the output: ..."; null: it holds "cannot write"
  } cases[] = {
      {{"status", "1c010001"}, "", "status"},
      {{"addr", "ip:#127.0.0.1[99]"}, "", "addr"},
      {{"broadcast"}, "", "broadcast"},
      {{"uuid", "decode", "8f8271337890.02.c0.a8.01.0a.00.00.00"}, "", "uuid decode"},
      {{"uuid", "gen", "3"}, "", "uuid gen"},
      {{"hexdump"}, "some bytes", "hexdump"},
      {{"md4", "{dir}/abc"}, "", "md4"},
      {{"md4", "-c", "{dir}/list"}, "", "md4"},
      {{"profile", "get", "s", "k", "{dir}/app.ini"}, "", "profile get"},
      {{"profile", "get", "s", "nokey", "{dir}/app.ini", "fallback"}, "", "profile get"},
      {{"date", "4036"}, "", "date"},
      {{"date", "01/15/1998"}, "", "date"},
      {{"version"}, "", "version"},
      {{"--version"}, "", nullptr},
      {{"--help"}, "", nullptr},
      {{"uuid", "--help"}, "", "uuid"},
      {{"profile", "--help"}, "", "profile"},
      {{"status", "--help"}, "", "status"},
      {{"uuid", "gen", "--help"}, "", "uuid gen"},
      {{"profile", "set", "--help"}, "", "profile set"},
      {{"md4", "--help"}, "", "md4"},
      {{"date", "--help"}, "", "date"},
      {{"send", "--help"}, "", "send"},
      {{"listen", "--help"}, "", "listen"},
      {{"demo", "--help"}, "", "demo"},
      {{"demo", "--size", "64k"}, "", nullptr},
      {{"demo", "--json", "--quiet", "--size", "64k"}, "", nullptr},
      {{"demo", "--lossy", "-"}, "body from standard input", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(replace_dir(a, dir.path()));
    SCOPED_TRACE(joined(args));
    // A command with nothing to print (a host without broadcast interfaces)
    // has nothing to fail on.
    const ToolResult normal = corvane(args, c.input);
    // Stops the test here if the plain run fails; otherwise the exit code 1 expected below could
    // come from a bad argument or a missing file.
    ASSERT_EQ(normal.exit_code, 0) << normal.err;
    if (normal.out.empty()) continue;
    const ToolResult r = corvane(args, c.input, "/dev/full");
    EXPECT_EQ(r.exit_code, 1);
    if (c.who != nullptr) {
      EXPECT_EQ(r.err, "corvane: " + std::string(c.who) + ": cannot write the output: " + nospace + "\n");
    } else {
      // Both branches want the system's reason in the message, so a bare "cannot write" is not
      // enough.
      EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(nospace), std::string::npos) << r.err;
    }
  }
}

}  // namespace
