// Trees end to end on loopback, as their users run them: `corvane send NAME
// DIR` and `send NAME FILE FILE` into `corvane listen --dir`, compared entry
// by entry with what was sent; a tree the listener cannot take whole, and
// one it cannot take at all, fail at both ends with the reason.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "program.h"
#include "raw_peer.h"

namespace {

using corvane::test::has_line;
using corvane::test::listening_name;
using corvane::test::Program;
using corvane::test::ProgramResult;
using corvane::test::random_bytes;
using corvane::test::read_file;
using corvane::test::run_program;
using corvane::test::TempDir;
using corvane::test::write_file;

const std::string kTool = CORVANE_TOOL;

// Every entry beneath path, one line each, sorted: its relative path, type,
// and for a file its permission bits, time and bytes, for a link its target,
// for a directory its permission bits and time.
void describe(const std::string& path, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = path + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    const std::string meta = " " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) +
                             "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      char t[256] = {};
      readlink(p.c_str(), t, sizeof t - 1);
      out->push_back(r + " link " + t);
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back(r + " dir" + meta);
      describe(p, r, out);
    } else {
      out->push_back(r + " file" + meta + " " + read_file(p));
    }
  }
}

std::vector<std::string> tree_of(const std::string& path) {
  std::vector<std::string> v;
  describe(path, "", &v);
  return v;
}

// A sender's run against a listener with --once and the given target.
struct Ends {
  ProgramResult sender;
  ProgramResult listener;
};

// A listener that refuses the tree stays for the next sender: it is
// interrupted once the sender is done (refused).
Ends send_to(const std::vector<std::string>& listen_target, std::vector<std::string> send_args, bool refused = false) {
  std::vector<std::string> l = {kTool, "listen", "--once", "-q", "-v"};
  l.insert(l.end(), listen_target.begin(), listen_target.end());
  l.push_back("ip:#127.0.0.1[0]");
  Program listener(l);
  const std::string name = listening_name(listener);
  std::vector<std::string> s = {kTool, "send", "-q", name};
  s.insert(s.end(), send_args.begin(), send_args.end());
  Ends r;
  r.sender = run_program(s, 60);
  if (refused) kill(listener.pid(), SIGINT);
  r.listener = listener.Finish(30);
  return r;
}

// A tree with nested and empty directories, a link, a name with spaces and
// non-ASCII letters, files of mode 0600 and 0755 with times of their own:
// stored under --dir as it was, entry by entry, both ends saying what.
TEST(TreeSend, DirectoryArrivesAsItWas) {
  TempDir dir;
  const std::string top = dir.file("top");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/a").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/empty").c_str(), 0700), 0);
  write_file(top + "/a/b/deep.txt", "deep");
  write_file(top + "/a/r\xc3\xa9sum\xc3\xa9 with spaces.txt", "unicode");
  write_file(top + "/a/private", random_bytes(200000, 3));
  write_file(top + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod((top + "/a/private").c_str(), 0600), 0);
  ASSERT_EQ(chmod((top + "/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(symlink("b/deep.txt", (top + "/a/link").c_str()), 0);
  ASSERT_EQ(std::system(("touch -h -d '2021-02-03 04:05:06.789' '" + top + "'/a/* '" + top + "/a' '" + top +
                         "/empty' '" + top + "/run.sh'")
                            .c_str()),
            0);
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const Ends r = send_to({"--dir", out}, {"-v", top});
  EXPECT_EQ(r.sender.status, 0) << r.sender.err;
  EXPECT_EQ(r.listener.status, 0) << r.listener.err;
  // The listener's umask may take bits away; this one's takes none of these.
  std::vector<std::string> want = tree_of(dir.path());
  want.erase(std::remove_if(want.begin(), want.end(), [](const std::string& s) { return s.rfind("top", 0) != 0; }),
             want.end());
  std::vector<std::string> got = tree_of(out);
  // Links' times are not compared (describe leaves them out).
  EXPECT_EQ(got, want);
  EXPECT_TRUE(has_line(r.sender.out, "sent top/a/r\xc3\xa9sum\xc3\xa9 with spaces.txt (7 bytes)")) << r.sender.out;
  EXPECT_TRUE(has_line(r.sender.out, "sent top/a/link -> b/deep.txt (link)")) << r.sender.out;
  EXPECT_TRUE(has_line(r.sender.out,
                       "sent a tree of 4 files, 4 directories and 1 links: 200021 bytes of file data"))
      << r.sender.out;
  EXPECT_TRUE(has_line(r.listener.out, "stored top/empty/ (directory)")) << r.listener.out;
  EXPECT_NE(r.listener.out.find(": digest matches, stored the tree top: 4 files, 4 directories and 1 links, "
                                "200021 bytes\n"),
            std::string::npos)
      << r.listener.out;
}

// Several FILE operands go as one tree, each under its base name, the
// stored files equal to the sent ones.
TEST(TreeSend, SeveralFilesGoTogether) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("x").c_str(), 0755), 0);
  write_file(dir.file("x/one"), "1");
  write_file(dir.file("two words"), random_bytes(5000, 1));
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const Ends r = send_to({"--dir", out}, {dir.file("x/one"), dir.file("two words")});
  EXPECT_EQ(r.sender.status, 0) << r.sender.err;
  EXPECT_EQ(r.listener.status, 0) << r.listener.err;
  EXPECT_EQ(read_file(out + "/one"), "1");
  EXPECT_EQ(read_file(out + "/two words"), read_file(dir.file("two words")));
  EXPECT_TRUE(has_line(r.sender.out, "sent a tree of 2 files, 0 directories and 0 links: 5001 bytes of file data"))
      << r.sender.out;
}

// Where a file of the tree would go a directory stands: the rest is stored,
// the sender is told the store failed, both ends exit 1 and the listener
// names the entry.
TEST(TreeSend, AnEntryThatCannotBeStoredFailsBothEnds) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  write_file(dir.file("t/blocked"), "b");
  write_file(dir.file("t/fine"), "f");
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/t/blocked").c_str(), 0755), 0);
  const Ends r = send_to({"--dir", out}, {dir.file("t")});
  EXPECT_EQ(r.sender.status, 1);
  EXPECT_NE(r.sender.err.find("could not store the body"), std::string::npos) << r.sender.err;
  EXPECT_EQ(r.listener.status, 1);
  EXPECT_NE(r.listener.err.find("1 entries could not be stored, the first t/blocked: Is a directory"),
            std::string::npos)
      << r.listener.err;
  EXPECT_TRUE(has_line(r.listener.err, "cannot store t/blocked: Is a directory")) << r.listener.err;
  EXPECT_EQ(read_file(out + "/t/fine"), "f");
}

// A tree cannot become one file: a listener with --output refuses it at
// the announcement, and the sender says why.
TEST(TreeSend, ATreeIsRefusedWithoutDir) {
  TempDir dir;
  write_file(dir.file("a"), "a");
  write_file(dir.file("b"), "b");
  const Ends r = send_to({"--output", dir.file("one")}, {dir.file("a"), dir.file("b")}, true);
  EXPECT_EQ(r.sender.status, 1);
  EXPECT_NE(r.sender.err.find("refused the transfer: illegal directory operation"), std::string::npos) << r.sender.err;
  EXPECT_NE(r.sender.err.find("only with --dir"), std::string::npos) << r.sender.err;
  struct stat st;
  EXPECT_NE(stat(dir.file("one").c_str(), &st), 0);
}

// Operands the listener could not store as given are refused before
// anything is sent (status 2), named.
TEST(TreeSend, UnsendableOperandsAreRefusedUpFront) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  write_file(dir.file("t/tab\there"), "x");
  ASSERT_EQ(mkdir(dir.file("u").c_str(), 0755), 0);
  write_file(dir.file("u/same"), "1");
  write_file(dir.file("same"), "2");
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{dir.file("t")}, "tab\there: its name cannot be stored"},
      {{dir.file("u/same"), dir.file("same")}, "another argument has the same name in the tree (same)"},
      {{dir.file("u"), "-"}, "standard input (-) cannot be one of several files"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kTool, "send", "-q", "127.0.0.1:9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult s = run_program(args, 30);
    EXPECT_EQ(s.status, 2) << c.said;
    EXPECT_NE(s.err.find(c.said), std::string::npos) << s.err;
  }
}

}  // namespace
