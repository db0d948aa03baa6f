// The corvane program's md4, profile and date commands, run as built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

using corvane::test::ProgramResult;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

// This process's environment less the date format variable, plus extra.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& extra = {}) {
    for (char** e = environ; *e != nullptr; ++e) {
      // The 23 characters compared include the '=', so a variable whose name merely starts the
      // same way is kept.
      if (std::strncmp(*e, "KALVET_DATE_FORMAT_OLD=", 23) != 0) texts_.emplace_back(*e);
    }
    for (const std::string& e : extra) texts_.push_back(e);
    // Pointers are taken only once texts_ is complete. A growing vector moves its strings, and a
    // short string may keep its characters inside the object, so pointers taken earlier could
    // dangle.
    for (std::string& t : texts_) pointers_.push_back(t.data());
    // An environment array ends with a null pointer, as environ itself does in the loop above.
    pointers_.push_back(nullptr);
  }
  // The array points into texts_, so it is valid only while this object lives.
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The arguments are taken by value because the program's path is put in front of them. A default
// Environment is built anew for each call and lasts until the call returns.
ProgramResult corvane_run(std::vector<std::string> args, const std::string& input = "",
                          const Environment& env = Environment()) {
  args.insert(args.begin(), CORVANE_TOOL);
  return run_program(args, input, env.get());
}

struct Expect {
  int status;
  std::string out;
  std::string err;
};

// These are EXPECT checks, so a wrong status does not hide the output and the message that explain
// it.
void check(const ProgramResult& got, const Expect& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

TEST(ToolMd4, DigestsFilesAndStandardInput) {
  TempDir dir;
  const std::string abc = dir.file("abc"), empty = dir.file("empty");
  write_file(abc, "abc");
  write_file(empty, "");
  check(corvane_run({"md4", abc, empty}),
        {0, "a448017aaf21d8525fc10ae87aa6729d  " + abc + "\n31d6cfe0d16ae931b73c59d7e0c089c0  " + empty + "\n", ""});
  // Without operands the input is digested and shown under the name "-", the same name that asks
  // for it among files below.
  check(corvane_run({"md4"}, "message digest"), {0, "d9130a8164549fe818874806e1c7014b  -\n", ""});
  check(corvane_run({"md4", abc, "-"}, "a"),
        {0, "a448017aaf21d8525fc10ae87aa6729d  " + abc + "\nbde52cb31de33e46245e05fbdbd6fb24  -\n", ""});
  const std::string dash = dir.file("-x");
  write_file(dash, "abc");
  check(corvane_run({"md4", "--", dash}), {0, "a448017aaf21d8525fc10ae87aa6729d  " + dash + "\n", ""});
}

TEST(ToolMd4, UnreadableFilesAreReportedAndTheRestDigested) {
  TempDir dir;
  const std::string abc = dir.file("abc"), missing = dir.file("missing");
  write_file(abc, "abc");
  // The bad paths stand on both sides of the good one, so stopping at the first failure would lose
  // the digest. One failure is enough for status 1.
  check(corvane_run({"md4", missing, abc, dir.path()}),
        {1, "a448017aaf21d8525fc10ae87aa6729d  " + abc + "\n",
         "corvane: md4: " + missing + ": No such file or directory\ncorvane: md4: " + dir.path() +
             ": Is a directory\n"});
}

TEST(ToolMd4, HelpAndBadUsage) {
  const ProgramResult help = corvane_run({"md4", "--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this tests the first line and leaves the
  // rest of the help free to change.
  EXPECT_EQ(help.out.rfind("usage: corvane md4 [-c] [FILE...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  check(corvane_run({"md4", "-x"}), {2, "", "corvane: md4: unknown option '-x' (see 'corvane md4 --help')\n"});
}

// The writer's scratch file lies under /tmp: the program runs with a /tmp
// of its own, so the machine's shared one is never touched.
TEST(ToolProfile, GetAndSet) {
  const int code = corvane::test::with_private_tmp([] {
    TempDir dir;
    const std::string file = dir.file("app.ini");
    check(corvane_run({"profile", "set", "net", "host", "alpha beta", file}), {0, "", ""});
    check(corvane_run({"profile", "set", "net", "port", "80", file}), {0, "", ""});
    // The second set finds the section already there and adds its key to it, instead of writing
    // another [net].
    EXPECT_EQ(read_file(file), "[net]\nhost=alpha beta\nport=80\n");
    // Section and key are found without regard to case, though the file holds them in small
    // letters.
    check(corvane_run({"profile", "get", "NET", "HOST", file}), {0, "alpha beta\n", ""});
    // A key that is not there is no error: the operand after the file is printed, or an empty line
    // if there is none, with status 0 both times.
    check(corvane_run({"profile", "get", "net", "user", file, "nobody"}), {0, "nobody\n", ""});
    check(corvane_run({"profile", "get", "net", "user", file}), {0, "\n", ""});
    return 0;
  });
  // This must come before the check for 0, or a machine that cannot make a private /tmp would fail
  // the test instead of skipping it.
  if (code == corvane::test::kChildSkip) GTEST_SKIP() << "cannot make a private /tmp here";
  EXPECT_EQ(code, 0);
}

TEST(ToolProfile, FailuresAndUsage) {
  TempDir dir;
  // The command line is well formed and only the write fails, hence status 1. Misuse, as in the
  // cases below, gives 2.
  check(corvane_run({"profile", "set", "s", "k", "v", dir.path()}),
        {1, "",
         "corvane: profile set: could not write '" + dir.path() +
             "' (not a regular file, unreadable file, unwritable directory, a line break in the section, key "
             "or value, or a section name over 509 characters)\n"});
  // get needs section, key and file, and set needs a value as well, so each is one operand short
  // here.
  check(corvane_run({"profile", "get", "s", "k"}),
        {2, "", "corvane: profile get: too few arguments (see 'corvane profile get --help')\n"});
  check(corvane_run({"profile", "set", "s", "k", "v"}),
        {2, "", "corvane: profile set: too few arguments (see 'corvane profile set --help')\n"});
  // The usage goes to standard error with status 2 when the command is left out, but to standard
  // output with status 0 when help is asked for.
  const ProgramResult none = corvane_run({"profile"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("usage: corvane profile COMMAND [ARGS...]\n", 0), 0u) << none.err;
  check(corvane_run({"profile", "put"}), {2, "", "corvane: profile: unknown command 'put' (see 'corvane profile --help')\n"});
  const ProgramResult help = corvane_run({"profile", "get", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: corvane profile get SECTION KEY FILE [DEFAULT]\n", 0), 0u) << help.out;
}

TEST(ToolDate, ConvertsBothWays) {
  struct Case {
    std::string arg;
    Expect want;
  };
  // A value counts days from 12/28/1986: 4036 days on is 01/15/1998. 65535 gives the day before
  // that start, and 65536 is refused as out of range. The year-first form is refused here because
  // Environment removes the variable that allows it.
  const Case cases[] = {
      {"4036", {0, "01/15/1998\n", ""}},
      {"0", {0, "12/28/1986\n", ""}},
      {"65535", {0, "12/27/1986\n", ""}},
      {"01/15/1998", {0, "4036\n", ""}},
      {"06/05/2149", {0, "59330\n", ""}},
      {"65536", {2, "", "corvane: date: '65536' is not a date value: 0 to 65535\n"}},
      {"02/30/1998", {2, "", "corvane: date: '02/30/1998' is not a valid date (see 'corvane date --help')\n"}},
      {"98 1 15", {2, "", "corvane: date: '98 1 15' is not a valid date (see 'corvane date --help')\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    check(corvane_run({"date", c.arg}), c.want);
  }
  // The same text is accepted once the variable is set, even with nothing after the '=', and gives
  // the value of 01/15/1998.
  check(corvane_run({"date", "98 1 15"}, "", Environment({"KALVET_DATE_FORMAT_OLD="})), {0, "4036\n", ""});
  check(corvane_run({"date"}), {2, "", "corvane: date: too few arguments (see 'corvane date --help')\n"});
  const ProgramResult help = corvane_run({"date", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: corvane date VALUE|MM/DD/YYYY\n", 0), 0u) << help.out;
}

}  // namespace
