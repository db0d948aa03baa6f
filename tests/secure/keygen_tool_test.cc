// corvane keygen and corvane pubkey as the built program runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "secure/key_file.h"
#include "support/helpers.h"
#include "tool/tool_testing.h"

namespace corvane::secure {
namespace {

using test::corvane;
using test::read_file;
using test::TempDir;
using test::ToolResult;

// "KEY\n" or "KEY COMMENT\n" with a key that parses.
bool is_key_line(const std::string& out, const std::string& comment) {
  // parse_key_line refuses a line feed, so its presence is checked here and it is then cut off.
  if (out.empty() || out.back() != '\n') return false;
  std::uint8_t key[kKeyBytes];
  std::string_view got;
  return parse_key_line(std::string_view(out).substr(0, out.size() - 1), key, &got) && got == comment;
}

// keygen puts the private key in the file and prints the public line; pubkey has only the file and
// must derive the same line from it.
TEST(KeygenTool, WritesAKeyFileAndPubkeyPrintsTheSameLine) {
  TempDir dir;
  const std::string path = dir.file("id");
  const ToolResult made = corvane({"keygen", "--comment", "alice@example", path});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_TRUE(is_key_line(made.out, "alice@example")) << made.out;
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path).value_or("").size(), kKeyFileSize);

  // Here the path comes before the option and the value follows an equals sign, so with the keygen
  // call above both spellings and both orders are run.
  const ToolResult shown = corvane({"pubkey", path, "--comment=alice@example"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, made.out);
  const ToolResult bare = corvane({"pubkey", path});
  // The key is the first kKeyTextLen characters of the line; without a comment no space may follow
  // it.
  EXPECT_EQ(bare.out, made.out.substr(0, kKeyTextLen) + "\n");
}

TEST(KeygenTool, TwoKeysDiffer) {
  TempDir dir;
  const ToolResult a = corvane({"keygen", dir.file("a")});
  const ToolResult b = corvane({"keygen", dir.file("b")});
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(b.exit_code, 0);
  EXPECT_NE(a.out, b.out);
  // The private halves are compared too. Two files that could not be read would compare equal, and
  // so fail here.
  EXPECT_NE(read_file(dir.file("a")), read_file(dir.file("b")));
}

TEST(KeygenTool, NeverWritesOverAFile) {
  TempDir dir;
  const std::string path = dir.file("id");
  test::write_file(path, "precious\n");
  const ToolResult r = corvane({"keygen", path});
  // Exit status 1 is for an existing or a missing file; refused key files and usage errors give 2,
  // as the tests below expect.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane: keygen: " + path + ": the file exists; a key file is never overwritten\n");
  EXPECT_EQ(read_file(path).value_or(""), "precious\n");
}

TEST(PubkeyTool, RefusesAKeyOthersMayRead) {
  TempDir dir;
  const std::string path = dir.file("id");
  ASSERT_EQ(corvane({"keygen", path}).exit_code, 0);
  // keygen made the file with mode 0600, so the added read bits are the one reason for the
  // refusal.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const ToolResult r = corvane({"pubkey", path});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane: pubkey: " + path +
                       ": the private key is accessible by group or others (mode 0644); it must be readable by "
                       "its owner only (chmod 600 " + path + ")\n");
}

TEST(PubkeyTool, RefusesWhatIsNotAKeyFile) {
  TempDir dir;
  const std::string path = dir.file("id");
  test::write_file(path, "not a key\n");
  // A private mode, so that the contents and not the mode cause the refusal.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const ToolResult r = corvane({"pubkey", path});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "corvane: pubkey: " + path + ": not a private key file (one line: 44 characters of base64)\n");
  const ToolResult absent = corvane({"pubkey", dir.file("absent")});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.err, "corvane: pubkey: " + dir.file("absent") + ": No such file or directory\n");
}

TEST(KeygenTool, UsageErrors) {
  TempDir dir;
  // Each message ends in a hint that names the subcommand used. The whole of stderr is compared,
  // so a change of wording has to be made here too.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"keygen"}, "corvane: keygen: too few arguments (see 'corvane keygen --help')\n"},
      {{"pubkey", "a", "b"}, "corvane: pubkey: too many arguments (see 'corvane pubkey --help')\n"},
      {{"keygen", "--comment", "a\tb", "x"},
       "corvane: keygen: a comment is text without control characters (see 'corvane keygen --help')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::joined(c.args));
    const ToolResult r = corvane(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(access(dir.file("x").c_str(), F_OK), -1) << "nothing was written";
}

}  // namespace
}  // namespace corvane::secure
