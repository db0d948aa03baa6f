// The manual page and the bash completion made from the program's help.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/helpers.h"
#include "tool/tool_testing.h"

namespace {

using corvane::test::corvane;
using corvane::test::read_file;
using corvane::test::ToolResult;

const char* const kLeaves[] = {"status",      "uuid decode", "uuid gen", "hexdump", "addr",
                               "broadcast",   "demo",        "listen",   "send",    "md4",
                               "profile get", "profile set", "date",     "version",
                               "keygen",      "pubkey"};

TEST(ManPage, HoldsEveryCommandsHelp) {
  const std::string man = read_file(CORVANE_MAN_PAGE).value_or("");
  ASSERT_FALSE(man.empty());
  EXPECT_EQ(man.rfind(".TH CORVANE 1 ", 0), 0u);
  for (const char* leaf : kLeaves) {
    SCOPED_TRACE(leaf);
    EXPECT_NE(man.find(".SS \"corvane " + std::string(leaf) + "\"\n.nf\nusage: corvane " + leaf), std::string::npos);
  }
  // Backslashes of the help are escaped for roff, not read as requests.
  EXPECT_NE(man.find("with \\e\\e, \\en and \\er"), std::string::npos);
}

// Rendered, the manual page has no roff warnings.
TEST(ManPage, RendersWithoutWarnings) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  corvane::test::ToolOptions opt;
  const ToolResult r = corvane::test::run_command({"man", "--warnings", "-l", "-Tutf8", CORVANE_MAN_PAGE}, opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("corvane md4"), std::string::npos);
}

TEST(BashCompletion, OffersCommandsThenOptions) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const struct {
    std::vector<std::string> words;  // the last one is being completed
    const char* want;
  } cases[] = {
      {{""}, "status uuid hexdump addr broadcast demo listen send md4 profile date version keygen pubkey --help --version"},
      {{"u"}, "uuid"},
      {{"--v"}, "--version"},
      {{"uuid", ""}, "decode gen --help"},
      {{"profile", "g"}, "get"},
      {{"md4", "--"}, "--check --help --quiet --status"},
      {{"md4", "-c", "--q"}, "--quiet"},
      {{"addr", "--p"}, "--port"},
      {{"send", "--s"}, "--size --stats"},
      {{"listen", "--o"}, "--once --output"},
      {{"profile", "get", "-"}, "--help -h"},
      {{"md4", ""}, ""},      // file names: the shell's default
      {{"frob", "-"}, ""},    // not a command
      {{"uuid", "gen", ""}, ""},
  };
  for (const auto& c : cases) {
    std::string words = "corvane";
    for (const std::string& w : c.words) words += " '" + w + "'";
    SCOPED_TRACE(words);
    const std::string script = std::string("source '") + CORVANE_COMPLETION +
                               "'; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _corvane; "
                               "echo \"${COMPREPLY[*]}\"";
    corvane::test::ToolOptions opt;
    const ToolResult r = corvane::test::run_command({"bash", "--norc", "-c", script}, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(c.want) + "\n");
  }
}

}  // namespace
