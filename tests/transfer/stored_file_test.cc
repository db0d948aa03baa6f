// A stored file end to end on loopback: its permission bits (never wider than
// the listener's umask) and modification time kept, a sparse body stored
// sparse, the listener's overwrite choices (--no-clobber at the announcement
// and at the commit, --backup), and the name the body was stored under in
// the sender's summary and JSON.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::has_line;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;

// A listener under umask `mask`, with options before its name; interrupted
// and collected by stop().
class Listener {
 public:
  Listener(mode_t mask, const std::vector<std::string>& options) : program_(args(mask, options)) {
    first_ = program_.FirstLine();
    const std::string prefix = "listening on ";
    if (first_.rfind(prefix, 0) == 0) name_ = first_.substr(prefix.size());
  }
  // The socket's name ("" for a listener with --json), and its first line.
  const std::string& name() const { return name_; }
  const std::string& first() const { return first_; }
  ProgramResult stop() {
    kill(program_.pid(), SIGINT);
    return program_.Finish(30);
  }
  ProgramResult finish() { return program_.Finish(60); }

 private:
  static std::vector<std::string> args(mode_t mask, const std::vector<std::string>& options) {
    char um[8];
    std::snprintf(um, sizeof um, "%03o", static_cast<unsigned>(mask));
    std::vector<std::string> a = {"/bin/sh", "-c", std::string("umask ") + um + " && exec \"$0\" \"$@\"", kTool,
                                  "listen", "-q"};
    a.insert(a.end(), options.begin(), options.end());
    a.push_back("127.0.0.1:0");
    return a;
  }
  Program program_;
  std::string first_;
  std::string name_;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

std::string digest_hex(const std::string& body) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(body.data(), body.size()));
  std::string hex;
  char two[3];
  for (const unsigned char b : c.digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Whether dir's file system leaves a file extended by ftruncate unallocated.
bool keeps_holes(const std::string& dir) {
  const std::string probe = dir + "/probe";
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  const bool holes = ftruncate(fd, 1 << 20) == 0 && fstat(fd, &st) == 0 && st.st_blocks == 0;
  close(fd);
  unlink(probe.c_str());
  return holes;
}

// Each file keeps its permission bits as far as the listener's umask lets
// it, and its modification time to the nanosecond; generated data (no mode
// of its own) gets the default 0644 under the umask.
TEST(StoredFile, ModeAndTimeKept) {
  const struct {
    mode_t umask;
    mode_t mode;
    mode_t stored;
  } cases[] = {
      {022, 0600, 0600}, {022, 0755, 0755}, {022, 0640, 0640}, {022, 04755, 0755},
      {077, 0755, 0700}, {077, 0644, 0600}, {0, 0666, 0666},   {0, 0751, 0751},
  };
  TempDir src;
  int i = 0;
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir store;
    Listener l(mask, {"--dir", store.path()});
    ASSERT_FALSE(l.name().empty());
    for (const auto& c : cases) {
      if (c.umask != mask) continue;
      SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
      const std::string name = "f" + std::to_string(++i);
      write_file(src.file(name), "body of " + name);
      ASSERT_EQ(chmod(src.file(name).c_str(), c.mode), 0);
      const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000 + i, 123'456'789 + i}};
      ASSERT_EQ(utimensat(AT_FDCWD, src.file(name).c_str(), times, 0), 0);
      const ProgramResult s = run_program({kTool, "send", "-q", l.name(), src.file(name)}, 60);
      ASSERT_EQ(s.status, 0) << s.err;
      const struct stat st = stat_of(store.file(name));
      EXPECT_EQ(st.st_mode & 07777, c.stored);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000 + i);
      EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789 + i);
      EXPECT_EQ(read_file(store.file(name)), "body of " + name);
    }
    const ProgramResult s = run_program({kTool, "send", "-q", "--size", "1k", l.name()}, 60);
    ASSERT_EQ(s.status, 0) << s.err;
    l.stop();
    int generated = 0;
    for (const std::string& n : names_in(store.path())) {
      if (n.rfind("corvane-", 0) != 0) continue;
      ++generated;
      EXPECT_EQ(stat_of(store.file(n)).st_mode & 07777, 0644 & ~mask) << n;
    }
    EXPECT_EQ(generated, 1);
  }
}

// A 64 MiB file with 1 MiB of data lands with about 1 MiB of blocks, and
// reads back whole.
TEST(StoredFile, SparseBodyStaysSparse) {
  TempDir src;
  TempDir store;
  if (!keeps_holes(store.path())) GTEST_SKIP() << "this file system keeps no holes";
  constexpr off_t kSize = 64 << 20;
  constexpr std::size_t kData = 1 << 20;
  std::string data(kData, '\0');
  for (std::size_t i = 0; i < kData; ++i) data[i] = static_cast<char>(1 + i % 253);
  {
    const int fd = open(src.file("sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    ASSERT_EQ(pwrite(fd, data.data(), kData, 20 << 20), static_cast<ssize_t>(kData));
    close(fd);
  }
  Listener l(022, {"--once", "--dir", store.path()});
  ASSERT_FALSE(l.name().empty());
  const ProgramResult s = run_program({kTool, "send", "-q", l.name(), src.file("sparse")}, 60);
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(l.finish().status, 0);
  const struct stat st = stat_of(store.file("sparse"));
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(kData + (256 << 10))) << st.st_blocks << " blocks";
  EXPECT_TRUE(read_file(store.file("sparse")) == read_file(src.file("sparse"))) << "the body differs";
}

// --no-clobber: an existing name is refused at the announcement, the sender
// told why; a free one is stored.
TEST(StoredFile, NoClobberRefusesAnExistingName) {
  TempDir src;
  TempDir store;
  write_file(store.file("taken"), "the old file");
  write_file(src.file("taken"), "a new body");
  write_file(src.file("free"), "another body");
  Listener l(022, {"--no-clobber", "--dir", store.path()});
  ASSERT_FALSE(l.name().empty());
  const ProgramResult s = run_program({kTool, "send", "-q", l.name(), src.file("taken")}, 60);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_NE(s.err.find("refused the transfer: name already exists (OS/naming server) [e0003]: a file of that "
                       "name exists there and the listener keeps existing files (--no-clobber)"),
            std::string::npos)
      << s.err;
  EXPECT_LT(s.seconds, 5.0) << "told at once";
  EXPECT_EQ(read_file(store.file("taken")), "the old file");
  const ProgramResult f = run_program({kTool, "send", "-q", l.name(), src.file("free")}, 60);
  EXPECT_EQ(f.status, 0) << f.err;
  const ProgramResult lr = l.stop();
  EXPECT_NE(lr.err.find("name already exists"), std::string::npos) << lr.err;
  EXPECT_EQ(read_file(store.file("free")), "another body");
  EXPECT_EQ(names_in(store.path()).size(), 2u) << "no temporary left";
}

// A file made at the name after the grant, while the body arrives, is not
// replaced: the commit refuses, and the sender hears the same refusal.
TEST(StoredFile, NoClobberKeepsAFileMadeWhileTheBodyArrived) {
  TempDir src;
  TempDir store;
  // All zeros: the sender reads holes and the listener writes none, so that
  // the transfer lasts only as long as the network makes it.
  {
    const int fd = open(src.file("target").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
    close(fd);
  }
  Listener l(022, {"--once", "--no-clobber", "--dir", store.path()});
  ASSERT_FALSE(l.name().empty());
  Program sender({kTool, "send", "-q", l.name(), src.file("target")});
  // The temporary appears once the announcement was granted.
  bool granted = false;
  for (int i = 0; i < 20000 && !granted; ++i) {
    for (const std::string& n : names_in(store.path())) granted = granted || n.rfind(".corvane-", 0) == 0;
    if (!granted) usleep(500);
  }
  ASSERT_TRUE(granted) << "no temporary appeared";
  write_file(store.file("target"), "made meanwhile");
  const ProgramResult s = sender.Finish(120);
  const ProgramResult lr = l.finish();
  ASSERT_NE(s.status, 0) << "the body was stored before the file could be made: " << s.out;
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("refused the transfer: name already exists"), std::string::npos) << s.err;
  EXPECT_EQ(lr.status, 1) << lr.err;
  EXPECT_EQ(read_file(store.file("target")), "made meanwhile");
  EXPECT_EQ(names_in(store.path()), std::vector<std::string>{"target"}) << "no temporary left";
}

// --backup keeps the file a body replaces as NAME~; the summary names the
// file stored.
TEST(StoredFile, BackupKeepsTheOldFile) {
  TempDir src;
  TempDir store;
  write_file(store.file("f"), "the oldest");
  Listener l(022, {"--backup", "--dir", store.path()});
  ASSERT_FALSE(l.name().empty());
  for (const char* body : {"second", "third"}) {
    write_file(src.file("f"), body);
    const ProgramResult s = run_program({kTool, "send", "-q", l.name(), src.file("f")}, 60);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has_line(s.out, std::string(std::strlen(body) == 6 ? "6" : "5") +
                                    " bytes, 1 fragments, %d resends, %d duplicate fragments received, "
                                    "%d acknowledgements, %f s, %f MiB/s, stored as f"))
        << s.out;
  }
  l.stop();
  EXPECT_EQ(read_file(store.file("f")), "third");
  EXPECT_EQ(read_file(store.file("f~")), "second");
  EXPECT_EQ(names_in(store.path()).size(), 2u);
}

// The sender's JSON names the file stored and the body's digest; the
// listener's stored event the same, and the mode it was stored with.
TEST(StoredFile, StoredNameModeAndDigestInJson) {
  TempDir src;
  TempDir store;
  const std::string body(70000, 'q');
  const std::string name = "a r\xc3\xa9sum\xc3\xa9.txt";
  write_file(src.file(name), body);
  ASSERT_EQ(chmod(src.file(name).c_str(), 0640), 0);
  Listener l(022, {"--once", "--json", "--dir", store.path()});
  const std::string first = l.first();
  ASSERT_EQ(first.rfind("{\"event\":\"listening\",\"socket\":\"ip:#127.0.0.1[", 0), 0u) << first;
  const std::string port = first.substr(first.find('[') + 1, first.find(']') - first.find('[') - 1);
  const ProgramResult s = run_program({kTool, "send", "-q", "--json", "127.0.0.1:" + port, src.file(name)}, 60);
  ASSERT_EQ(s.status, 0) << s.err;
  const ProgramResult lr = l.finish();
  EXPECT_EQ(lr.status, 0) << lr.err;
  const std::string digest = "\"digest\":\"" + digest_hex(body) + "\"";
  EXPECT_NE(s.out.find("\"stored_name\":\"" + name + "\""), std::string::npos) << s.out;
  EXPECT_NE(s.out.find(digest), std::string::npos) << s.out;
  EXPECT_NE(lr.out.find("\"event\":\"stored\""), std::string::npos) << lr.out;
  EXPECT_NE(lr.out.find("\"name\":\"" + name + "\",\"mode\":\"0640\""), std::string::npos) << lr.out;
  EXPECT_NE(lr.out.find(digest), std::string::npos) << lr.out;
}

TEST(StoredFile, OverwriteChoicesAreUsage) {
  TempDir store;
  const std::string dir = store.path();
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--no-clobber", "--backup", "--dir", dir}, "give either --no-clobber or --backup, not both"},
      {{"--no-clobber"}, "--no-clobber applies to the files of --dir or --output FILE"},
      {{"--backup", "--once", "--output", "-"}, "--backup applies to files: - is written through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {kTool, "listen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("127.0.0.1:0");
    const ProgramResult r = run_program(args, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("corvane: listen: ") + c.message + " (see 'corvane listen --help')\n");
  }
}

}  // namespace
