// corvane md4 --check against md5sum --check: for the same shapes of list
// (the same lines around MD4 digests as around MD5 digests), the same
// results, messages, warnings and exit status, with "corvane: md4:" where
// md5sum says "md5sum:".
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/helpers.h"
#include "tool/tool_testing.h"

namespace {

using corvane::test::corvane;
using corvane::test::joined;
using corvane::test::run_command;
using corvane::test::TempDir;
using corvane::test::ToolOptions;
using corvane::test::ToolResult;
using corvane::test::write_file;

// Runs md5sum and corvane md4 on matching input and expects the same status, output and messages,
// so md5sum's own behaviour is the reference. A list is described once as lines of these kinds,
// and list_text writes it out for either program with digests taken from that program. as_md4 then
// puts md5sum's messages into the other program's form before they are compared. Only the last
// test builds its expected output itself, to see that md4 can read back what it wrote.
enum class Kind {
  kGood,     // the file's digest, two blanks, the name
  kWrong,    // a digest that does not match
  kStar,     // the binary marker: digest, blank, '*', name
  kOneBlank, // digest, one blank, name
  kLeading,  // blanks before the digest
  kUpper,    // the digest in capitals
  kCrLf,     // a good line ending in "\r\n"
  kText,     // the text as it stands
};

struct Line {
  Kind kind;
  std::string text;  // the file's name in the directory, or the line's text
};

struct Shape {
  const char* name;
  std::vector<Line> lines;
  std::vector<std::string> options;  // before the list
};

// A line end in a name would split its list line in two, and a backslash would be taken for the
// start of an escape.
bool needs_escape(const std::string& s) { return s.find_first_of("\\\n") != std::string::npos; }

// A backslash is doubled and a line end becomes a backslash and 'n', so the result always fits on
// one line.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// GoogleTest makes a new object of this class for each test, so each one starts with its own
// directory and files.
class Md4Check : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so no test has to look for md5sum
    // itself.
    if (access("/usr/bin/md5sum", X_OK) != 0 && access("/bin/md5sum", X_OK) != 0) GTEST_SKIP() << "no md5sum";
    for (const auto& [name, content] : kFiles) write_file(dir_.file(name), content);
  }

  // The digest of a file's content by "md5sum" or "corvane md4", from standard input.
  std::string digest(bool md4, const std::string& name) {
    // The content goes through standard input so that the file's name stays out of the output. For
    // a name that needs escaping, md5sum starts the line with a backslash, which would shift the
    // digest.
    const std::string content = read_content(name);
    const ToolResult r = md4 ? corvane({"md4"}, content) : run_tool({"md5sum"}, content);
    EXPECT_EQ(r.exit_code, 0);
    // Both digests have 128 bits, which is 32 hex digits.
    return r.out.substr(0, 32);
  }

  // Builds the list that one of the programs will read. Text lines are copied as they stand; the
  // others are put together as blanks, escape mark, digest, separator, name and line end, with the
  // kind changing one of these parts.
  std::string list_text(bool md4, const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
      if (l.kind == Kind::kText) {
        out += l.text;
        continue;
      }
      const std::string path = l.text == "missing" || l.text == "." ? dir_.file(l.text) : dir_.file(l.text);
      std::string hex = digest(md4, l.text);
      // Only the first digit changes, and always to a different one: '0' becomes '1', anything
      // else '0'. The line stays well formed but cannot match.
      if (l.kind == Kind::kWrong) hex[0] = hex[0] == '0' ? '1' : '0';
      if (l.kind == Kind::kUpper) {
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      const bool escaped = needs_escape(path);
      // The mark stands before the digest and covers the whole name, so a file back\slash gives a
      // line that starts with a backslash and ends in back\\slash.
      std::string line = escaped ? "\\" : "";
      // The blanks go in front of the escape mark too, not between it and the digest.
      if (l.kind == Kind::kLeading) line = "  " + line;
      line += hex;
      line += l.kind == Kind::kStar ? " *" : l.kind == Kind::kOneBlank ? " " : "  ";
      line += escaped ? escape(path) : path;
      line += l.kind == Kind::kCrLf ? "\r\n" : "\n";
      out += line;
    }
    return out;
  }

  // Runs a command exactly as given, without adding the corvane program, so it serves for md5sum.
  static ToolResult run_tool(std::vector<std::string> args, const std::string& input = "") {
    ToolOptions opt;
    opt.input = input;
    return run_command(args, opt);
  }

  std::string read_content(const std::string& name) {
    for (const auto& [n, content] : kFiles) {
      if (n == name) return content;
    }
    return "";  // missing files and the directory: any digest will do
  }

  // Goes line by line so that only a prefix at the start of a line is replaced. A file name that
  // holds "md5sum: " further along stays as it is.
  static std::string as_md4(std::string err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
      std::size_t end = err.find('\n', start);
      // end lies one past the line end, so each piece keeps its own. A last piece without one runs
      // to the end of the text, which also ends the loop.
      end = end == std::string::npos ? err.size() : end + 1;
      std::string line = err.substr(start, end - start);
      if (line.rfind("md5sum: ", 0) == 0) line = "corvane: md4: " + line.substr(8);
      out += line;
      start = end;
    }
    return out;
  }

  // The last two names need escaping, and b is an empty file.
  inline static const std::pair<std::string, std::string> kFiles[] = {
      {"a", "abc"}, {"b", ""}, {"c", "hello, world\n"}, {"back\\slash", "x"}, {"new\nline", "y"},
  };
  TempDir dir_;
};

TEST_F(Md4Check, BehavesAsMd5sumForTheSameListShapes) {
  const std::string garbage = "this is not a digest line\n";
  // Each shape is a list with one feature or a mix of them. In "two improper lines" the digest has
  // 31 digits, one too few. In "a bad escape" the backslash before y is neither doubled nor
  // followed by 'n'. The last three set --quiet and --status against the mixed list and a good
  // one.
  const Shape shapes[] = {
      {"all good", {{Kind::kGood, "a"}, {Kind::kGood, "b"}, {Kind::kGood, "c"}}, {}},
      {"one mismatch", {{Kind::kGood, "a"}, {Kind::kWrong, "b"}}, {}},
      {"two mismatches", {{Kind::kWrong, "a"}, {Kind::kWrong, "c"}, {Kind::kGood, "b"}}, {}},
      {"one missing", {{Kind::kGood, "missing"}, {Kind::kGood, "a"}}, {}},
      {"two missing", {{Kind::kGood, "missing"}, {Kind::kGood, "missing"}}, {}},
      {"a directory", {{Kind::kGood, "."}, {Kind::kGood, "a"}}, {}},
      {"one improper line", {{Kind::kGood, "a"}, {Kind::kText, garbage}}, {}},
      {"two improper lines",
       {{Kind::kText, garbage}, {Kind::kGood, "a"}, {Kind::kText, "0123456789abcdef0123456789abcde  a\n"}},
       {}},
      {"improper lines only", {{Kind::kText, garbage}, {Kind::kText, "  \n"}}, {}},
      {"empty list", {}, {}},
      {"blank lines and comments",
       {{Kind::kText, "\n"}, {Kind::kText, "# a comment\n"}, {Kind::kGood, "a"}, {Kind::kText, "\n"}},
       {}},
      {"only blank lines and comments", {{Kind::kText, "\n"}, {Kind::kText, "# nothing\n"}}, {}},
      {"line forms",
       {{Kind::kStar, "a"}, {Kind::kOneBlank, "b"}, {Kind::kLeading, "c"}, {Kind::kUpper, "a"}, {Kind::kCrLf, "b"}},
       {}},
      // One form of separator in a run: after "HEX NAME", "HEX  NAME" is a
      // name with a leading blank.
      {"single-blank form first", {{Kind::kOneBlank, "a"}, {Kind::kGood, "b"}, {Kind::kStar, "c"}}, {}},
      {"escaped names", {{Kind::kGood, "back\\slash"}, {Kind::kWrong, "new\nline"}}, {}},
      {"a bad escape", {{Kind::kText, "\\0123456789abcdef0123456789abcdef  x\\y\n"}, {Kind::kGood, "a"}}, {}},
      {"no final line end", {{Kind::kGood, "a"}, {Kind::kText, "0123456789abcdef0123456789abcdef  b"}}, {}},
      {"everything at once",
       {{Kind::kWrong, "a"}, {Kind::kGood, "missing"}, {Kind::kText, garbage}, {Kind::kGood, "b"}},
       {}},
      {"quiet", {{Kind::kWrong, "a"}, {Kind::kGood, "missing"}, {Kind::kText, garbage}, {Kind::kGood, "b"}},
       {"--quiet"}},
      {"status", {{Kind::kWrong, "a"}, {Kind::kGood, "missing"}, {Kind::kText, garbage}, {Kind::kGood, "b"}},
       {"--status"}},
      {"status, all good", {{Kind::kGood, "a"}}, {"--status"}},
  };
  const std::string list = dir_.file("list");
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Both lists are written to the same path, so messages that name the list agree. md5sum must
    // therefore run before the second write replaces its list.
    write_file(list, list_text(false, s.lines));
    std::vector<std::string> md5_args{"md5sum", "-c"};
    md5_args.insert(md5_args.end(), s.options.begin(), s.options.end());
    md5_args.push_back(list);
    const ToolResult want = run_tool(md5_args);

    write_file(list, list_text(true, s.lines));
    std::vector<std::string> md4_args{"md4", "-c"};
    md4_args.insert(md4_args.end(), s.options.begin(), s.options.end());
    md4_args.push_back(list);
    const ToolResult got = corvane(md4_args);
    EXPECT_EQ(got.exit_code, want.exit_code);
    EXPECT_EQ(got.out, want.out);
    // Only the messages are rewritten. Standard output has to agree as it is, since result lines
    // carry no program name.
    EXPECT_EQ(got.err, as_md4(want.err));
  }
}

// Lists that are not there, on standard input, and several at once.
TEST_F(Md4Check, ListsFromFilesAndStandardInputAsMd5sumReadsThem) {
  // The bad list holds both a mismatch and an improper line, so each kind of warning can appear
  // when lists are combined.
  const std::vector<Line> good{{Kind::kGood, "a"}}, bad{{Kind::kWrong, "b"}, {Kind::kText, "junk\n"}};
  const std::string one = dir_.file("one"), two = dir_.file("two"), missing = dir_.file("missing-list");
  struct Case {
    const char* name;
    std::vector<std::string> lists;
    bool stdin_good;  // standard input holds the good list, else the bad one
  } cases[] = {
      {"missing list", {missing}, true},
      {"standard input", {"-"}, true},
      {"two lists", {one, two}, false},
      {"a list, a missing list and standard input", {one, missing, "-"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult results[2];
    // Round 0 is md5sum, the reference, and round 1 is corvane. The lists are written again in
    // each round because the digests differ while the paths stay the same.
    for (int md4 = 0; md4 < 2; ++md4) {
      write_file(one, list_text(md4 != 0, good));
      write_file(two, list_text(md4 != 0, bad));
      // The input is supplied even when no "-" is among the lists. In "two lists" it holds the bad
      // list, which would show in the results if only one program read it.
      const std::string input = list_text(md4 != 0, c.stdin_good ? good : bad);
      std::vector<std::string> args = md4 != 0 ? std::vector<std::string>{"md4", "-c"}
                                               : std::vector<std::string>{"md5sum", "-c"};
      args.insert(args.end(), c.lists.begin(), c.lists.end());
      results[md4] = md4 != 0 ? corvane(args, input) : run_tool(args, input);
    }
    EXPECT_EQ(results[1].exit_code, results[0].exit_code);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, as_md4(results[0].err));
  }
}

// Names of files that cannot be read are quoted as md5sum quotes them.
TEST_F(Md4Check, UnreadableNamesAreQuotedAsMd5sumQuotesThem) {
  // These are bare names, looked up in the working directory and not in dir_, where a file
  // new\nline does exist. '~' and '#' stand both at the start and inside a name, as the place can
  // decide whether quotes are needed.
  const std::vector<std::string> names{"plain-name_1.txt", "a b", "it's", "it's $x", "x*", "~home", "a~b", "#a",
                                       "a#b", "new\nline", "tab\there", "\x01x", "a=b", "a!b", "{", "a{b",
                                       "a[b", "\\back", "", "a,b%c@d+e:f"};
  std::vector<std::string> md5{"md5sum", "--"}, md4{"md4", "--"};
  md5.insert(md5.end(), names.begin(), names.end());
  md4.insert(md4.end(), names.begin(), names.end());
  const ToolResult want = run_tool(md5);
  const ToolResult got = corvane(md4);
  EXPECT_EQ(got.exit_code, want.exit_code);
  // Not one of the names may be readable: a file of that name in the working directory would add a
  // digest here.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, as_md4(want.err));
}

// What md4 writes, md4 --check reads back, whatever the names hold.
TEST_F(Md4Check, ChecksItsOwnOutput) {
  std::vector<std::string> args{"md4"};
  for (const auto& [name, content] : kFiles) args.push_back(dir_.file(name));
  const ToolResult digests = corvane(args);
  // Without good digests the second run would check nothing useful, so the test ends here and
  // shows the messages.
  ASSERT_EQ(digests.exit_code, 0) << digests.err;
  const ToolResult checked = corvane({"md4", "-c", "-"}, digests.out);
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");
  std::string want;
  for (const auto& [name, content] : kFiles) {
    const std::string path = dir_.file(name);
    // Only a line end makes the result line escaped, with a backslash in front. The name
    // back\slash needs escaping in the list but is shown here as it is.
    want += (path.find('\n') != std::string::npos ? "\\" + escape(path) : path) + ": OK\n";
  }
  EXPECT_EQ(checked.out, want);
  // --quiet belongs to checking, so without -c it is a usage error.
  EXPECT_EQ(corvane({"md4", "--quiet", dir_.file("a")}).exit_code, 2);
}

}  // namespace
