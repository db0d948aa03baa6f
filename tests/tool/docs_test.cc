// The manual page and the bash completion made from the program's help.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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
  // Options are tagged paragraphs, their dashes real minus signs.
  EXPECT_NE(man.find(".TP\n\\fB\\-\\-dir DIR\\fR\n"), std::string::npos);
}

// Every command's help keeps within 80 columns, as the page made from it
// does.
TEST(Help, EveryLineWithin80Columns) {
  for (const char* leaf : kLeaves) {
    SCOPED_TRACE(leaf);
    std::vector<std::string> args;
    for (const char* p = leaf; *p != '\0';) {
      const char* space = std::strchr(p, ' ');
      args.emplace_back(p, space != nullptr ? space : p + std::strlen(p));
      p = space != nullptr ? space + 1 : p + std::strlen(p);
    }
    args.push_back("--help");
    const ToolResult r = corvane(args);
    EXPECT_EQ(r.exit_code, 0);
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      EXPECT_LE(nl - at, 80u) << r.out.substr(at, nl - at);
      at = nl + 1;
    }
  }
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

// The page as man renders it for a reader with the given MANWIDTH (none: the
// default), without warnings.
std::string rendered(const char* manwidth) {
  std::string path = "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string width = manwidth != nullptr ? std::string("MANWIDTH=") + manwidth : "";
  std::vector<char*> env = {path.data(), const_cast<char*>("LANG=C.UTF-8")};
  if (manwidth != nullptr) env.push_back(width.data());
  env.push_back(nullptr);
  corvane::test::ToolOptions opt;
  opt.env = env.data();
  const ToolResult r = corvane::test::run_command({"man", "--warnings", "-l", CORVANE_MAN_PAGE}, opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

// Characters, not bytes: the page has a few quotes outside ASCII.
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (const unsigned char c : line) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST(ManPage, RenderedItFitsItsWidthAndHasTheSections) {
  if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  const struct {
    const char* manwidth;
    std::size_t width;
  } cases[] = {{nullptr, 80}, {"60", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string page = rendered(c.manwidth);
    ASSERT_NE(page.find("corvane md4"), std::string::npos);
    std::size_t at = 0;
    std::size_t lines = 0;
    while (at < page.size()) {
      std::size_t nl = page.find('\n', at);
      if (nl == std::string::npos) nl = page.size();
      const std::string line = page.substr(at, nl - at);
      EXPECT_LE(columns(line), c.width) << line;
      ++lines;
      at = nl + 1;
    }
    EXPECT_GT(lines, 100u);
    for (const char* section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nCOMMANDS\n", "\nEXAMPLES\n",
                                "\nFILES\n", "\nENVIRONMENT\n", "\nEXIT STATUS\n"}) {
      EXPECT_NE(page.find(section), std::string::npos) << section;
    }
    // The examples and files the sections are there for.
    for (const char* text : {"corvane listen --once --output - 0.0.0.0 | tar x", "| corvane send receiver.example -",
                             "corvane keygen", "/tmp/last_uuid", "/tmp/q5vt.tmp", "TMPDIR", "MANWIDTH", "130"}) {
      EXPECT_NE(page.find(text), std::string::npos) << text;
    }
  }
}

TEST(BashCompletion, OffersCommandsThenOptionsThenValues) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  // Completion runs in a directory holding a directory and a file.
  corvane::test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
  corvane::test::write_file(dir.file("subfile"), "x");
  const struct {
    std::vector<std::string> words;  // the last one is being completed
    const char* want;
    const char* compopt = "";  // what the function asked of compopt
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
      // Values: directories for a DIR, files (the default) for a FILE,
      // nothing for a number or a text, as the next word or after "=".
      {{"listen", "--dir", "s"}, "subdir", "+o default +o bashdefault -o filenames;"},
      {{"listen", "--dir", ""}, "subdir", "+o default +o bashdefault -o filenames;"},
      {{"listen", "--dir", "=", "s"}, "subdir", "+o default +o bashdefault -o filenames;"},
      {{"listen", "--dir", "="}, "subdir", "+o default +o bashdefault -o filenames;"},
      {{"listen", "--output", "s"}, ""},
      {{"send", "--pcap", ""}, ""},
      {{"send", "--size", ""}, "", "+o default +o bashdefault;"},
      {{"send", "--size", "=", "1"}, "", "+o default +o bashdefault;"},
      {{"demo", "--size", "-"}, "", "+o default +o bashdefault;"},
      {{"listen", "--max-transfers", ""}, "", "+o default +o bashdefault;"},
      {{"addr", "--port", ""}, "", "+o default +o bashdefault;"},
      {{"keygen", "--comment", ""}, "", "+o default +o bashdefault;"},
      {{"listen", "--dir", "subdir", "-"}, "--authorized --backup --dir --help --integrity --json --key --log "
                                           "--lossy --max-transfers --no-clobber --once --output --pcap --quiet "
                                           "--stats --trace --verbose --workers -h -q -v"},
  };
  for (const auto& c : cases) {
    std::string words = "corvane";
    for (const std::string& w : c.words) words += " '" + w + "'";
    SCOPED_TRACE(words);
    // compopt works only while the shell completes: stood in for here.
    const std::string script = "cd '" + dir.path() + "' && source '" + CORVANE_COMPLETION +
                               "'; asked=; compopt() { asked+=\"$*;\"; }; COMP_WORDS=(" + words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _corvane; "
                               "echo \"${COMPREPLY[*]}|$asked\"";
    corvane::test::ToolOptions opt;
    const ToolResult r = corvane::test::run_command({"bash", "--norc", "-c", script}, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(c.want) + "|" + c.compopt + "\n");
  }
}

}  // namespace
