// Profile files, read and written in a temporary directory.
#include <corvane/profile.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"
#include "support/profile_internal.h"

namespace {

using corvane::support::kProfileScratchPath;
using corvane::support::profile_scratch_path;
using corvane::test::kChildSkip;
using corvane::test::read_file;
using corvane::test::run_in_child;
using corvane::test::with_private_tmp;
using corvane::test::TempDir;
using corvane::test::write_file;

// Drives the profile readers and writer on real files in temporary directories and compares return
// values, buffers and whole file contents byte by byte. The fixtures share one piece of
// process-wide state, the writer's scratch path, which they redirect before a test and put back
// after it. Table tests write a file, make one call and check the result. Checks that need another
// user, a private /tmp or a time limit run in a forked child, whose exit status carries failed
// expectations back to the parent.
constexpr uid_t kNobody = 65534;

// Points the writer's scratch file into a directory of its own for as long
// as it lives, so no test touches the machine's shared scratch file.
class ScratchInTempDir {
 public:
  // The global is given a pointer into path_, so path_ must not be changed while this object
  // lives.
  ScratchInTempDir() : path_(dir_.file("q5vt.tmp")) { profile_scratch_path = path_.c_str(); }
  // The body runs before the members are destroyed, so the global no longer points into path_ when
  // that string goes.
  ~ScratchInTempDir() { profile_scratch_path = kProfileScratchPath; }
  // A copy would be a second owner of the one global, and whichever died first would reset it for
  // both.
  ScratchInTempDir(const ScratchInTempDir&) = delete;
  ScratchInTempDir& operator=(const ScratchInTempDir&) = delete;
  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_, because the constructor builds path_ from it and members are
  // initialised in declaration order.
  TempDir dir_;
  std::string path_;
};

class Profile : public ::testing::Test {
 protected:
  // The scratch file gets a directory apart from dir_, so a listing of dir_ shows only the profile
  // and whatever a test or the writer put beside it.
  ScratchInTempDir scratch_;
  TempDir dir_;
  std::string path_ = dir_.file("app.ini");
};

// Hidden names are included, so a dot file left by the writer is noticed. The order is whatever
// readdir gives, and a directory that cannot be opened yields an empty list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Runs f as another user in a child; root drops its rights there, others
// are the other user already.
template <typename F>
int as_unprivileged(F&& f) {
  // The rights cannot be taken back once dropped, hence the child. It ends through _exit, so the
  // fixture's destructors do not run there and the parent's directories stay.
  return run_in_child([&] {
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return kChildSkip;
    return f();
  });
}

// ---------------------------------------------------------------- line reader

TEST_F(Profile, ReadLineCutsLongLinesAndDropsUnendedText) {
  const std::string long_line = std::string(511, 'L') + "tail=2";
  // The expected lines follow from a limit of 511 characters: "tail=2" is past the cut and is
  // skipped up to its newline, the 511 M's just fit, and "no newline" is dropped because no
  // newline ends it. The CR of "one" is still there at this level.
  write_file(path_, "one\r\n\n" + long_line + "\n" + std::string(511, 'M') + "\nno newline");
  std::FILE* f = std::fopen(path_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::vector<char> buffer(600, '#');
  std::vector<std::string> lines;
  while (kalv_i_cfg_read_line(f, buffer.data()) == 1) lines.emplace_back(buffer.data());
  std::fclose(f);
  const std::vector<std::string> expected = {"one\r", "", std::string(511, 'L'), std::string(511, 'M')};
  EXPECT_EQ(lines, expected);
  // 511 characters and the terminating NUL make 512 bytes, so the marks from index 512 on must
  // survive.
  for (std::size_t i = 512; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "written at " << i;
}

// ---------------------------------------------------------------- string reader

struct StringCase {
  const char* name;
  std::string content;
  const char* section;
  const char* key;
  const char* default_text;
  // The size passed to the reader, terminating NUL included: with 4, "alpha" comes back as "alp".
  int size;
  std::string expected;
};

TEST_F(Profile, ReadsStrings) {
  // With its brackets this name makes a header of 512 characters, one more than a line keeps, so
  // the closing bracket is cut off and the section is not found.
  const std::string long_name(510, 's');
  const std::string body = "[Net]\nhost=alpha\nPort=80\nportal=gate\nmulti=a=b=c\nnoequals\nspaces=   \n"
                           "lead=  x  \ntab=\t\nempty=\n\n[later]\nafter=1\n";
  // Keys match as prefixes of a line, ignoring case, and the first hit wins: "port" finds
  // "Port=80", while "porta" passes it and finds "portal=gate". The value starts after the last
  // "=", so "a=b=c" gives "c". The two cases around 511 characters differ in where the cut falls:
  // "k=" and 509 w's are kept whole, but with "k", 510 w's and "=" the "=" is character 512 and is
  // lost, which leaves the default.
  const StringCase cases[] = {
      {"plain", body, "Net", "host", "def", 64, "alpha"},
      {"section and key in any case", body, "nET", "HOST", "def", 64, "alpha"},
      {"a key matches a longer key's line", body, "Net", "port", "def", 64, "80"},
      {"first matching line wins", body, "Net", "porta", "def", 64, "gate"},
      {"text after the last =", body, "Net", "multi", "def", 64, "c"},
      {"no = gives the default", body, "Net", "noequals", "def", 64, "def"},
      {"blanks give the default", body, "Net", "spaces", "def", 64, "def"},
      {"blanks stay with a null default", body, "Net", "spaces", nullptr, 64, "   "},
      {"blanks around a value stay", body, "Net", "lead", "def", 64, "  x  "},
      {"a tab is not blank", body, "Net", "tab", "def", 64, "\t"},
      {"empty value gives the default", body, "Net", "empty", "def", 64, "def"},
      {"empty value, null default", body, "Net", "empty", nullptr, 64, ""},
      {"the body ends at an empty line", body, "Net", "after", "def", 64, "def"},
      {"missing key", body, "Net", "nosuch", "def", 64, "def"},
      {"missing section", body, "Other", "host", "def", 64, "def"},
      {"nothing found, null default", body, "Other", "host", nullptr, 64, ""},
      {"value cut to size - 1", body, "Net", "host", "def", 4, "alp"},
      {"default cut to size - 1", body, "Net", "nosuch", "default", 4, "def"},
      {"one byte buffer", body, "Net", "host", "def", 1, ""},
      {"text after ] of a header", "[Net] comment\nhost=beta\n", "net", "host", "def", 64, "beta"},
      {"blank before [ is no header", " [Net]\nhost=beta\n", "Net", "host", "def", 64, "def"},
      {"blank before a key is no match", "[Net]\n host=beta\n", "Net", "host", "def", 64, "def"},
      {"later sections belong to the body", "[a]\nx=1\n[b]\ny=2\n", "a", "y", "def", 64, "2"},
      {"only the first header counts", "[a]\nx=1\n\n[a]\ny=2\n", "a", "y", "def", 64, "def"},
      {"a CR before the newline is no part of the value", "[a]\nx=1\r\n", "a", "x", "def", 64, "1"},
      {"a CR elsewhere is", "[a]\nx=1\r2\r\r\n", "a", "x", "def", 64, "1\r2\r"},
      {"CR LF header and entry", "[a]\r\nx=one\r\n", "A", "X", "def", 64, "one"},
      {"a CR LF empty line ends the body", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "a", "y", "def", 64, "def"},
      {"a line of 511 characters and a CR is whole", "[a]\nk=" + std::string(509, 'w') + "\r\nz=1\n", "a", "k",
       "def", 1024, std::string(509, 'w')},
      {"one of 512 and a CR is cut", "[a]\nk" + std::string(510, 'w') + "=\r\n", "a", "k", "def", 64, "def"},
      {"text after the last newline is no line", "[a]\nx=1", "a", "x", "def", 64, "def"},
      {"a long line is read cut", "[a]\nk=" + std::string(600, 'v') + "\n", "a", "k", "def", 1024,
       std::string(509, 'v')},
      {"the rest of a long line is no line", "[a]\n" + std::string(511, 'z') + "k=bad\n", "a", "k", "def", 64,
       "def"},
      {"a section name too long for a line", "[" + std::string(510, 's') + "]\nk=v\n",
       long_name.c_str(), "k", "def", 64, "def"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.content);
    // Eight marked bytes follow the size the reader is told, to catch a write past the end.
    std::vector<char> result(static_cast<std::size_t>(c.size) + 8, '#');
    const int n = kalv_cfg_get_private_profile_string(c.section, c.key, c.default_text, result.data(), c.size,
                                                      path_.c_str());
    EXPECT_EQ(std::string(result.data()), c.expected);
    // The return value is the length of the text stored after any cut, not the length of the value
    // in the file.
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    // The reader clears the rest of the buffer as well: for "alpha" in 64 bytes, indexes 5 to 63
    // must be zero.
    for (int i = static_cast<int>(c.expected.size()); i < c.size; ++i) ASSERT_EQ(result[i], '\0') << i;
    for (std::size_t i = static_cast<std::size_t>(c.size); i < result.size(); ++i) ASSERT_EQ(result[i], '#');
  }
}

// Lines of every length, across the reader's block boundaries: each entry
// is found with its value cut where its line passes 511 characters, and
// the rest of a long line is never taken for a line.
TEST_F(Profile, ReadsEveryEntryOfALargeFile) {
  // A fixed seed gives the same lengths on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  std::string content = "[big]\n";
  std::vector<std::string> values;
  for (int i = 0; i < 300; ++i) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 1400)(rng);
    std::string value;
    // The letters start at an offset that depends on i, so a value taken from a neighbouring entry
    // does not compare equal.
    for (std::size_t j = 0; j < length; ++j) value += static_cast<char>('a' + (i + j) % 26);
    // "k000=" takes five characters, so index 506 of the value is index 511 of the line, the first
    // one past the cut. A reader that went on from there as if on a new line would meet the entry
    // "zz=no".
    if (length > 600) value.replace(506, 5, "zz=no");  // where a split line would start
    char key[8];
    std::snprintf(key, sizeof key, "k%03d=", i);
    content += key + value + "\n";
    // The line keeps 511 characters and the key and "=" use five of them, so at most 506 of the
    // value come back.
    values.push_back(value.substr(0, 511 - 5));
  }
  write_file(path_, content);
  std::vector<char> result(1024);
  for (int i = 0; i < 300; ++i) {
    char key[8];
    // Three digits throughout keep one key from being a prefix of another. Without the padding,
    // "k1" would also match the line of "k10".
    std::snprintf(key, sizeof key, "k%03d", i);
    const int n = kalv_cfg_get_private_profile_string("big", key, "?", result.data(), 1024, path_.c_str());
    // A value of length 0 reads as the default, here "?".
    const std::string& want = values[static_cast<std::size_t>(i)].empty() ? "?" : values[static_cast<std::size_t>(i)];
    ASSERT_EQ(std::string(result.data(), static_cast<std::size_t>(n)), want) << key;
  }
  // 4 is the length of "none": the planted "zz=no" was not found as a line.
  EXPECT_EQ(kalv_cfg_get_private_profile_string("big", "zz", "none", result.data(), 1024, path_.c_str()), 4);
}

// An absent file acts like a missing key: the default is stored and its length returned, and a
// null default gives the empty string. With size 0 not even a NUL may be written, so the mark in
// result[0] stays.
TEST_F(Profile, StringReaderWithoutFileOrBuffer) {
  char result[8];
  EXPECT_EQ(kalv_cfg_get_private_profile_string("a", "b", "dflt", result, sizeof result,
                                                dir_.file("absent").c_str()),
            4);
  EXPECT_STREQ(result, "dflt");
  EXPECT_EQ(kalv_cfg_get_private_profile_string("a", "b", nullptr, result, sizeof result,
                                                dir_.file("absent").c_str()),
            0);
  EXPECT_STREQ(result, "");
  result[0] = '#';
  EXPECT_EQ(kalv_cfg_get_private_profile_string("a", "b", "dflt", result, 0, path_.c_str()), 0);
  EXPECT_EQ(result[0], '#');
}

// ---------------------------------------------------------------- integer reader

TEST_F(Profile, ReadsIntegers) {
  write_file(path_,
             "[n]\nplain=42\nmax=99999\nsix=123456\nblank= 7\nsign=-5\nplus=+5\ntrail=12ab\nword=abc\n"
             "empty=\nnone\n\n[h] x\nk=1\n\n[crlf]\r\nfive=12345\r\n\r\nafter=1\r\n");
  struct Case {
    const char* section;
    const char* key;
    int expected;
  };
  // The default is -1, which tells "default used" from a value read as 0. Text that does not start
  // with a digit gives 0, as " 7" and "+5" do, and "12ab" stops at 12. Five digits are taken but
  // six give the default, and the CR after 12345 is not counted as a sixth. Unlike the string
  // reader, this one does not accept "[h] x" as a header.
  const Case cases[] = {
      {"n", "plain", 42}, {"N", "PLAIN", 42}, {"n", "max", 99999}, {"n", "six", -1},  {"n", "blank", 0},
      {"n", "sign", 0},   {"n", "plus", 0},   {"n", "trail", 12},  {"n", "word", 0},  {"n", "empty", -1},
      {"n", "none", -1},  {"n", "gone", -1},  {"x", "plain", -1},  {"h", "k", -1},  {"crlf", "five", 12345},
      {"crlf", "after", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(kalv_cfg_get_private_profile_int(c.section, c.key, -1, path_.c_str()), c.expected);
  }
  EXPECT_EQ(kalv_cfg_get_private_profile_int("n", "plain", 9, dir_.file("absent").c_str()), 9);

  // A header of 511 characters and a CR that fill the last 512 bytes of the
  // reader's first block of 16384 is a whole line all the same.
  std::string content;
  // 158 lines of 100 bytes are 15800, and the line of 72 bytes below brings them to 15872, which
  // is 16384 - 512.
  for (int i = 0; i < 158; ++i) content += "f" + std::string(98, 'x') + "\n";
  content += "f" + std::string(70, 'x') + "\n";
  ASSERT_EQ(content.size(), 16384u - 512);
  // Two brackets and 509 letters make 511 characters. The CR is then the last byte of the first
  // block, and the newline the first byte of the next.
  const std::string section(509, 's');
  write_file(path_, content + "[" + section + "]\r\nn=5\r\n");
  EXPECT_EQ(kalv_cfg_get_private_profile_int(section.c_str(), "n", -1, path_.c_str()), 5);
}

// ---------------------------------------------------------------- writer

struct WriteCase {
  const char* name;
  // An absent file and a file of no bytes are different cases: a new section in the first starts
  // at once, in the second after an empty line.
  std::optional<std::string> before;  // no file when empty
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

TEST_F(Profile, WritesEntries) {
  // 702 characters, more than the 511 a reader keeps, so copying lines through a buffer of that
  // size would shorten them.
  const std::string long_line = std::string(700, 'q') + "=x";
  // The body of a section runs from its header to the first empty line, across later headers. A
  // matching line in it is replaced whole. Otherwise the entry goes in before that empty line, or
  // at the end of the file when there is none. A section that is not found is added at the end
  // after an empty line. The header must be the whole line here, so "[a] note", which the string
  // reader accepts, gets a second "[a]" section.
  const WriteCase cases[] = {
      {"no file: header and entry", std::nullopt, "Main", "Key", "v 1", "[Main]\nKey=v 1\n"},
      {"empty file", "", "s", "k", "v", "\n[s]\nk=v\n"},
      {"new section at the end", "[a]\nx=1\n", "b", "k", "v", "[a]\nx=1\n\n[b]\nk=v\n"},
      {"before the empty line ending the body", "[a]\nx=1\n\n[b]\ny=2\n", "a", "k", "v",
       "[a]\nx=1\nk=v\n\n[b]\ny=2\n"},
      {"last line when the body runs to the end", "[a]\nx=1\n\n[b]\ny=2\n", "b", "k", "v",
       "[a]\nx=1\n\n[b]\ny=2\nk=v\n"},
      {"replaces the whole line, spelled as given", "[S]\nfirst=1\nKEY=old value\nlast=3\n", "s", "key", "new",
       "[S]\nfirst=1\nkey=new\nlast=3\n"},
      {"a key replaces a longer key's line", "[s]\nportal=1\n", "s", "port", "8", "[s]\nport=8\n"},
      {"found in a later section of the body", "[a]\nx=1\n[b]\nk=old\n", "a", "k", "new",
       "[a]\nx=1\n[b]\nk=new\n"},
      {"header must be the whole line", "[a] note\nk=1\n", "a", "k", "2", "[a] note\nk=1\n\n[a]\nk=2\n"},
      {"long lines stay whole", long_line + "\n[a]\n" + long_line + "\nk=1\n" + long_line + "\n", "a", "k", "2",
       long_line + "\n[a]\n" + long_line + "\nk=2\n" + long_line + "\n"},
      {"text after the last newline stays", "[a]\nk=1\n\n[b]\nz=0\npartial", "a", "k", "2",
       "[a]\nk=2\n\n[b]\nz=0\npartial"},
      {"an entry after unended text starts its own line", "[a]\nk=1\npartial", "a", "n", "2",
       "[a]\nk=1\npartial\nn=2\n"},
      {"other bytes kept", "[a]\nk=1\n\x01\xff\r\x7f\n", "b", "k", "2",
       "[a]\nk=1\n\x01\xff\r\x7f\n\n[b]\nk=2\n"},
      // Files with CR LF line ends: matched with the CR left out, new lines
      // ending as the file's first line does.
      {"CR LF: replaced", "[a]\r\nk=1\r\n\x01\xff\n", "a", "k", "2", "[a]\r\nk=2\r\n\x01\xff\n"},
      {"CR LF: new section", "[a]\r\nx=1\r\n", "b", "k", "v", "[a]\r\nx=1\r\n\r\n[b]\r\nk=v\r\n"},
      {"CR LF: before the empty line", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", "a", "k", "v",
       "[a]\r\nx=1\r\nk=v\r\n\r\n[b]\r\ny=2\r\n"},
      {"CR LF: after unended text", "[a]\r\nk=1\r\npartial", "a", "n", "2", "[a]\r\nk=1\r\npartial\r\nn=2\r\n"},
      {"LF first line: LF", "[a]\nx=1\r\n", "b", "k", "v", "[a]\nx=1\r\n\n[b]\nk=v\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, so that a case without a starting file really has
    // none.
    unlink(path_.c_str());
    if (c.before) write_file(path_, *c.before);
    EXPECT_EQ(kalv_cfg_write_private_profile_string(c.section, c.key, c.value, path_.c_str()), 1);
    // A missing file reads as no value and so differs from any expected text, even an empty one.
    EXPECT_EQ(read_file(path_), c.after);
  }
}

TEST_F(Profile, WrittenEntriesReadBack) {
  ASSERT_EQ(kalv_cfg_write_private_profile_string("db", "user", "alice", path_.c_str()), 1);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("db", "port", "5432", path_.c_str()), 1);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("web", "root", "/srv", path_.c_str()), 1);
  // Section and key are found in any case. The header keeps its old spelling, while the replaced
  // line takes the key as given here.
  ASSERT_EQ(kalv_cfg_write_private_profile_string("DB", "USER", "bob", path_.c_str()), 1);
  EXPECT_EQ(read_file(path_), "[db]\nUSER=bob\nport=5432\n\n[web]\nroot=/srv\n");
  char value[16];
  EXPECT_EQ(kalv_cfg_get_private_profile_string("db", "user", "", value, sizeof value, path_.c_str()), 3);
  EXPECT_STREQ(value, "bob");
  EXPECT_EQ(kalv_cfg_get_private_profile_int("db", "port", 0, path_.c_str()), 5432);
  // Only the profile is left in its directory: nothing half-made beside it.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"app.ini"});
}

TEST_F(Profile, NewFilesHaveTheDefaultPermissions) {
  // A new file asks for 0666, and the mask 027 leaves 0640. The umask belongs to the whole
  // process, so it is put back.
  const mode_t saved = umask(027);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("s", "k", "1", path_.c_str()), 1);
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A rewrite keeps the old file's mode, whatever the umask: a file holding
// a password stays readable by its owner only.
TEST_F(Profile, RewriteKeepsTheMode) {
  const mode_t saved = umask(022);
  // Under the mask 022 a plainly created file would come out as 0644, so 0666 shows that the mode
  // is set past the umask. 0444 shows that an old file without write permission can still be
  // replaced.
  for (const mode_t mode : {0600u, 0640u, 0604u, 0444u, 0666u, 0750u}) {
    SCOPED_TRACE(mode);
    // Made afresh: the file the last round left may be one its owner may
    // not write (0444), which stops only a user who is not root.
    ASSERT_TRUE(unlink(path_.c_str()) == 0 || errno == ENOENT) << std::strerror(errno);
    write_file(path_, "[db]\npassword=secret\n");
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("db", "password", "other", path_.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(path_), "[db]\npassword=other\n");
  }
  umask(saved);
}

// Owner and group are kept where the writer may give them; a writer that
// may not makes the file its own, with the old mode all the same.
TEST_F(Profile, RewriteKeepsOwnerAndGroupWhereItMay) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // mkdtemp makes directories for their owner only. The unprivileged child below has to create
  // files in both of these.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(scratch_.dir().path().c_str(), 0777), 0);
  write_file(path_, "[a]\nk=1\n");
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path_.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The writer is root here, so the rewritten file must go back to its old owner and group.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A root file rewritten by a user with the right to its directory only.
  ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
  // 0604 lets the other user read the old content but not write it. Replacing the file takes only
  // the right to its directory, which was opened to everyone above.
  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  const int code = as_unprivileged([&] {
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "3", path_.c_str()), 1);
    return 0;
  });
  ASSERT_NE(code, kChildSkip);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // That user may not give files to root, so the new file stays its own.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(path_), "[a]\nk=3\n");
}

TEST_F(Profile, CrLfFileReadsBackWhatWasWritten) {
  write_file(path_, "[net]\r\nhost=a\r\n\r\n[db]\r\nuser=x\r\n");
  // 54321 has five digits, the most the integer reader takes. If the CR counted as part of the
  // value, the read below would give the default.
  ASSERT_EQ(kalv_cfg_write_private_profile_string("net", "port", "54321", path_.c_str()), 1);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("DB", "USER", "bob", path_.c_str()), 1);
  ASSERT_EQ(kalv_cfg_write_private_profile_string("web", "root", "/srv", path_.c_str()), 1);
  EXPECT_EQ(read_file(path_), "[net]\r\nhost=a\r\nport=54321\r\n\r\n[db]\r\nUSER=bob\r\n\r\n[web]\r\nroot=/srv\r\n");
  EXPECT_EQ(kalv_cfg_get_private_profile_int("net", "port", -1, path_.c_str()), 54321);
  char value[16];
  EXPECT_EQ(kalv_cfg_get_private_profile_string("db", "user", "", value, sizeof value, path_.c_str()), 3);
  EXPECT_STREQ(value, "bob");
  EXPECT_EQ(kalv_cfg_get_private_profile_string("web", "root", "", value, sizeof value, path_.c_str()), 4);
  EXPECT_STREQ(value, "/srv");
}

// A line break in a section name, key or value would end its line early
// and could start a section of its own: such an entry is not written.
TEST_F(Profile, RefusesLineBreaksInWhatItWrites) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // The first value would end the entry, close the section with an empty line and open "[admin]".
  // CR and LF are each tried in section, key and value.
  const Case cases[] = {
      {"a", "k", "1\n\n[admin]\nroot=yes"}, {"a", "k", "1\r"},  {"a", "k\nx", "1"}, {"a", "\rk", "1"},
      {"a]\n[b", "k", "1"},                 {"a\r", "k", "1"},   {"a", "k", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "=" + c.value);
    write_file(path_, "[a]\nk=0\n");
    EXPECT_EQ(kalv_cfg_write_private_profile_string(c.section, c.key, c.value, path_.c_str()), 0);
    EXPECT_EQ(read_file(path_), "[a]\nk=0\n");
    // The refusal has to come before anything is created, so a profile that did not exist must
    // still be absent.
    const std::string absent = dir_.file("new.ini");
    EXPECT_EQ(kalv_cfg_write_private_profile_string(c.section, c.key, c.value, absent.c_str()), 0);
    EXPECT_FALSE(read_file(absent).has_value());
  }
}

// readlink adds no terminating NUL, so the length comes from its result. A path that is not a link
// gives no value, which is how a link replaced by a regular file is noticed.
std::optional<std::string> link_text(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// A profile path that is a symbolic link is written through: the link's
// final target gets the new content, made beside it, and the links stay.
TEST_F(Profile, WritesThroughSymbolicLinks) {
  const std::string real_dir = dir_.file("real"), link_dir = dir_.file("links");
  ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(link_dir.c_str(), 0755), 0);
  const std::string target = real_dir + "/app.ini";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, what it holds
    std::string path;
  };
  // The relative link is resolved from the directory that holds it, not from the working
  // directory. The chain has two links, and both must outlive the write.
  const Case cases[] = {
      {"absolute link", {{link_dir + "/a.ini", target}}, link_dir + "/a.ini"},
      {"relative link", {{link_dir + "/r.ini", "../real/app.ini"}}, link_dir + "/r.ini"},
      {"link to a link",
       {{link_dir + "/first.ini", "second.ini"}, {link_dir + "/second.ini", target}},
       link_dir + "/first.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "[a]\nk=1\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    for (const auto& [from, to] : c.links) ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", c.path.c_str()), 1);
    EXPECT_EQ(read_file(target), "[a]\nk=2\n");
    for (const auto& [from, to] : c.links) EXPECT_EQ(link_text(from), to);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The new file is made beside the target, so this is the directory where a leftover would lie.
    EXPECT_EQ(names_in(real_dir), std::vector<std::string>{"app.ini"});
    for (const auto& link : c.links) unlink(link.first.c_str());
    // With the links gone, whatever remains here was made by the writer in the links' directory.
    EXPECT_TRUE(names_in(link_dir).empty());
  }
  // A dangling link names no file to write: it is left alone.
  const std::string dangling = link_dir + "/dangling.ini";
  ASSERT_EQ(symlink("nowhere.ini", dangling.c_str()), 0);
  // A path with nothing at it would get a new file. A link to nothing gets 0, and its target is
  // not created.
  EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", dangling.c_str()), 0);
  EXPECT_EQ(link_text(dangling), "nowhere.ini");
  EXPECT_EQ(names_in(link_dir), std::vector<std::string>{"dangling.ini"});
}

// A path holding no regular file is refused at once by the readers and the
// writer: never read, never waited on, never replaced. Each case runs in a
// child that is killed should anything wait.
TEST_F(Profile, RefusesWhatIsNoRegularFile) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    // The file type bits expected after the calls, which show that the node was not swapped for a
    // regular file.
    mode_t type;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, S_IFDIR},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, S_IFIFO},
      {"device of endless zeros",
       [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; }, S_IFCHR},
  };
  std::size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_.file(std::string("node-") + std::to_string(c.type));
    // Making a device node usually needs privileges, so a node that cannot be made is left out and
    // not counted in made.
    if (!c.make(p)) {
      std::printf("cannot make a %s here: left out\n", c.name);
      continue;
    }
    ++made;
    // Opening a FIFO that has no writer can block, and endless zeros hold no newline to end a
    // line. After ten seconds the child is killed and its status is not 0.
    const int code = corvane::test::run_in_child_within(10, [&] {
      char result[16];
      EXPECT_EQ(kalv_cfg_get_private_profile_string("a", "k", "dflt", result, sizeof result, p.c_str()), 4);
      EXPECT_STREQ(result, "dflt");
      EXPECT_EQ(kalv_cfg_get_private_profile_int("a", "k", 7, p.c_str()), 7);
      EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "v", p.c_str()), 0);
      return 0;
    });
    EXPECT_EQ(code, 0);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(names_in(dir_.path()).size(), made) << "nothing made beside them";
}

TEST_F(Profile, RefusesWhatItCannotWriteSoundly) {
  // A section name too long for a header line.
  write_file(path_, "[a]\nk=1\n");
  // 510 letters and two brackets make 512 characters, a header the readers would cut and so could
  // not find again.
  EXPECT_EQ(kalv_cfg_write_private_profile_string(std::string(510, 's').c_str(), "k", "v", path_.c_str()), 0);
  EXPECT_EQ(read_file(path_), "[a]\nk=1\n");
  // A path that exists but holds no readable file.
  const std::string sub = dir_.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "v", sub.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A directory that does not exist.
  EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "v", dir_.file("no/such.ini").c_str()), 0);
}

TEST_F(Profile, UnreadableFileIsLeftAsItWas) {
  write_file(path_, "[a]\nk=1\n");
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  // The other user must be able to reach the file, so that its own mode 0 is what refuses the
  // read.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const int code = as_unprivileged([&] {
    // Tries the read first: a user who can open a file of mode 0 would make the check below
    // meaningless.
    if (std::FILE* f = std::fopen(path_.c_str(), "r")) {
      std::fclose(f);
      return kChildSkip;  // this user can read anything
    }
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path_.c_str()), 0);
    return 0;
  });
  if (code == kChildSkip) GTEST_SKIP() << "no user here lacks the right to read the file";
  EXPECT_EQ(code, 0);
  // Without root the parent is held back by mode 0 as well, so the file is made readable before it
  // is compared.
  chmod(path_.c_str(), 0644);
  EXPECT_EQ(read_file(path_), "[a]\nk=1\n");
}

// Readers during rewrites see the old or the new content, never an empty
// or partial file.
TEST_F(Profile, ReplacementIsAtomicForReaders) {
  const std::string a = "[s]\nk=" + std::string(3000, 'a') + "\n";
  const std::string b = "[s]\nk=" + std::string(3000, 'b') + "\n";
  write_file(path_, a);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 300; ++i) {
      // The file starts as a, and round 0 writes b, so each rewrite changes the content.
      const std::string v(3000, i % 2 == 0 ? 'b' : 'a');
      // _exit keeps the forked copy from running the test program's exit handlers and flushing
      // buffers it shares with the parent.
      if (kalv_cfg_write_private_profile_string("s", "k", v.c_str(), path_.c_str()) != 1) _exit(1);
    }
    _exit(0);
  }
  int seen = 0, bad = 0;
  int status = 0;
  // WNOHANG returns 0 while the writer runs, so the parent keeps reading without a pause until the
  // child has ended.
  while (waitpid(writer, &status, WNOHANG) == 0) {
    const auto now = read_file(path_);
    ++seen;
    // A read that finds no file counts as bad too: the path must name a whole file at each look.
    if (!now || (*now != a && *now != b)) ++bad;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0) << "of " << seen << " reads";
}

// ---------------------------------------------------------------- scratch file

#define SKIP_OR_EXPECT_OK(code)                                              \
  do {                                                                       \
    const int c_ = (code);                                                   \
    if (c_ == kChildSkip) GTEST_SKIP() << "cannot make a private /tmp here"; \
    EXPECT_EQ(c_, 0);                                                        \
  } while (0)

TEST(ProfileSharedScratch, IsMadeAnewForTheOwnerOnlyAndStays) {
  // A macro is used because GTEST_SKIP returns from the function it stands in, which must be the
  // test body.
  SKIP_OR_EXPECT_OK(with_private_tmp([] {
    // With no umask, the 0600 checked below can come only from the writer.
    umask(0);
    // Made after the private /tmp is in place, so the profile lies in it together with the fixed
    // scratch path.
    TempDir dir;
    const std::string path = dir.file("p.ini");
    write_file(path, "[a]\nk=1\n");
    // An old scratch file of our own, open to all, with other content.
    write_file(kProfileScratchPath, "old scratch content that is longer\n");
    // The old file is open to all and, at 35 bytes, longer than the 8 bytes to come. Keeping its
    // mode or leaving its tail would show below.
    chmod(kProfileScratchPath, 0666);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path.c_str()), 1);
    EXPECT_EQ(read_file(path), "[a]\nk=2\n");
    struct stat st;
    EXPECT_EQ(lstat(kProfileScratchPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(kProfileScratchPath), "[a]\nk=2\n");
    return 0;
  }));
}

// The scratch file's own tests point it into a directory of their own.
class ProfileScratch : public ::testing::Test {
 protected:
  ScratchInTempDir scratch_;
  TempDir dir_;
  std::string path_ = dir_.file("p.ini");
  // A bystander that links at the scratch path point to. It must keep its content whatever the
  // writer does with the link.
  std::string victim_ = dir_.file("victim");
};

TEST_F(ProfileScratch, OwnLinkIsReplacedNotFollowed) {
  write_file(path_, "[a]\nk=1\n");
  write_file(victim_, "keep me\n");
  ASSERT_EQ(symlink(victim_.c_str(), scratch_.path().c_str()), 0);
  EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path_.c_str()), 1);
  EXPECT_EQ(read_file(victim_), "keep me\n");
  EXPECT_EQ(read_file(path_), "[a]\nk=2\n");
  struct stat st;
  // lstat looks at the path itself; stat would follow a link that was still there.
  ASSERT_EQ(lstat(scratch_.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(scratch_.path()), "[a]\nk=2\n");
}

// A scratch path that is another user's file or link, or that cannot be
// made, is left as it is: the write goes on with a private unnamed file.
TEST_F(ProfileScratch, UnusableScratchGivesWayToAPrivateOne) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&, const std::string&)> make;  // scratch path, victim
  };
  const Case cases[] = {
      {"another user's file", true,
       [](const std::string& p, const std::string&) {
         write_file(p, "theirs\n");
         EXPECT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
       }},
      {"another user's link", true,
       [](const std::string& p, const std::string& victim) {
         EXPECT_EQ(symlink(victim.c_str(), p.c_str()), 0);
         // lchown changes the owner of the link and leaves the victim's owner alone.
         EXPECT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
       }},
      {"a directory", false, [](const std::string& p, const std::string&) { EXPECT_EQ(mkdir(p.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::printf("%s: making another user's file needs root: left out\n", c.name);
      continue;
    }
    write_file(path_, "[a]\nk=1\n");
    write_file(victim_, "keep me\n");
    c.make(scratch_.path(), victim_);
    struct stat before;
    ASSERT_EQ(lstat(scratch_.path().c_str(), &before), 0);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path_.c_str()), 1);
    EXPECT_EQ(read_file(path_), "[a]\nk=2\n");
    EXPECT_EQ(read_file(victim_), "keep me\n");
    struct stat after;
    ASSERT_EQ(lstat(scratch_.path().c_str(), &after), 0);
    // The same inode means the same object is still there, not a new one made under the old name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // Content is compared for the regular file only: the path may also be a directory, or a link
    // that read_file would follow to the victim.
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_file(scratch_.path()), "theirs\n");
    }
    // The private file had no name, or lost it at once.
    EXPECT_EQ(names_in(scratch_.dir().path()), std::vector<std::string>{"q5vt.tmp"});
    // remove deletes a file or link as well as an empty directory, so the next case can make its
    // own node under this name.
    remove(scratch_.path().c_str());
  }
}

TEST_F(ProfileScratch, DirectoryThatCannotTakeTheNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set the scene for another user";
  // Others may enter this directory and read its files, but not create any in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The scratch directory is open, so the profile's directory is the only one that stands in the
  // way.
  ASSERT_EQ(chmod(scratch_.dir().path().c_str(), 0777), 0);
  write_file(path_, "[a]\nk=1\n");
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  const int code = as_unprivileged([&] {
    // The file is this user's to read and write, its directory is not.
    EXPECT_EQ(kalv_cfg_write_private_profile_string("a", "k", "2", path_.c_str()), 0);
    return 0;
  });
  // A 0 from the writer is the right outcome here: it must fail and not fall back to overwriting
  // the file in place, though this user owns the file.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(path_), "[a]\nk=1\n");
}

}  // namespace
