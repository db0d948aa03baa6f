// The listener's unpack of a tree's stream into --dir: nothing is ever
// written outside the directory whatever the stream says or the directory
// held already, an entry that cannot be stored leaves the rest stored, and
// each file keeps its mode (within the umask), time and holes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transfer/tree_unpack.h"
#include "tree_fixture.h"

namespace {

using namespace corvane::transfer;
using corvane::test::EntrySpec;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::tree_stream;
using corvane::test::write_file;

// A root holding the listener's directory "dir" and a sentinel directory
// "outside" beside it that nothing may ever reach.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside().c_str(), 0755), 0);
    dir_fd_ = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { close(dir_fd_); }

  std::string dir() const { return root_.file("dir"); }
  std::string outside() const { return root_.file("outside"); }

  // Unpacks stream (from a part file beside dir) with umask 022.
  int run(const std::string& stream, TreeTally* t, mode_t umask = 022, Clobber clobber = Clobber::kReplace) {
    const std::string part = root_.file("part");
    write_file(part, stream);
    const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const int e = unpack_tree(TreeUnpackJob{fd, stream.size(), dir_fd_, umask, true, clobber, nullptr, nullptr}, t);
    close(fd);
    return e;
  }

  TempDir root_;
  int dir_fd_ = -1;
};

// Names in a directory but "." and "..", sorted, joined by spaces.
std::string listing(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string s;
  for (const std::string& n : names) s += n + " ";
  return s;
}

struct Escape {
  const char* what;
  std::string stream;
  const char* prepare;  // a link made in dir before the unpack, "name>target", or ""
};

// Every way out of the directory is refused: the unpack fails, and the
// sentinel beside the directory is as empty as it was.
TEST_F(Unpack, NothingEverLeavesTheDirectory) {
  const std::vector<Escape> cases = {
      {"an absolute path", tree_stream({{kTreeFile, "/x", "bad"}}), ""},
      {"dot-dot", tree_stream({{kTreeFile, "..", "bad"}}), ""},
      {"dot-dot through a directory", tree_stream({{kTreeDir, "a", ""}, {kTreeFile, "a/../../outside/x", "bad"}}), ""},
      {"a link in the tree, a file beneath it",
       tree_stream({{kTreeLink, "l", "../outside"}, {kTreeFile, "l/x", "bad"}}), ""},
      {"a link in the tree, a directory beneath it",
       tree_stream({{kTreeLink, "l", "../outside"}, {kTreeDir, "l/d", ""}, {kTreeFile, "l/d/x", "bad"}}), ""},
      {"a link in the directory already, a file beneath it",
       tree_stream({{kTreeDir, "pre", ""}, {kTreeFile, "pre/x", "bad"}}), "pre>../outside"},
      {"a link in the directory already, a file in its place", tree_stream({{kTreeFile, "pre", "bad"}}),
       "pre>../outside/x"},
      {"a name with a NUL", tree_stream({{kTreeFile, std::string("x\0/../../outside/y", 18), "bad"}}), ""},
      {"a name with a control character", tree_stream({{kTreeFile, "x\x01y", "bad"}}), ""},
  };
  for (const Escape& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/* '" + dir() + "'/.[!.]*").c_str()), 0);
    std::string link_target;
    if (c.prepare[0] != '\0') {
      const std::string made = c.prepare;
      const std::size_t gt = made.find('>');
      ASSERT_EQ(symlink(made.substr(gt + 1).c_str(), (dir() + "/" + made.substr(0, gt)).c_str()), 0);
    }
    TreeTally t;
    EXPECT_NE(run(c.stream, &t), 0);
    tree_tally_free(&t);
    EXPECT_EQ(listing(outside()), "");
    // No temporary is left behind either.
    EXPECT_EQ(listing(dir()).find(".corvane-"), std::string::npos) << listing(dir());
  }
}

// An entry that cannot go where it should (a directory stands in a file's
// place) is counted and named; the entries after it are stored all the same.
TEST_F(Unpack, TheRestIsStoredAroundAFailure) {
  ASSERT_EQ(mkdir((dir() + "/x").c_str(), 0755), 0);
  TreeTally t;
  const int e = run(tree_stream({{kTreeFile, "x", "one"}, {kTreeFile, "y", "two"}}), &t);
  EXPECT_EQ(e, EISDIR);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(t.files, 1u);
  EXPECT_STREQ(t.first_failed, "x");
  ASSERT_NE(t.log, nullptr);
  EXPECT_NE(std::string(t.log).find("cannot store x: Is a directory"), std::string::npos) << t.log;
  tree_tally_free(&t);
  EXPECT_EQ(read_file(dir() + "/y"), "two");
  EXPECT_EQ(listing(dir() + "/x"), "");
}

// The listener's overwrite choice holds for every entry of a tree as for a
// single body: a file that exists is replaced, kept (the entry not stored),
// or kept as NAME~.
TEST_F(Unpack, EntriesFollowTheListenersOverwriteChoice) {
  const struct {
    Clobber clobber;
    int result;
    const char* stored;  // what "x" holds after
    const char* backup;  // what "x~" holds after ("" for none)
    const char* listing;
  } cases[] = {
      {Clobber::kReplace, 0, "new", "", "new-file x "},
      {Clobber::kRefuse, EEXIST, "old", "", "new-file x "},
      {Clobber::kBackup, 0, "new", "old", "new-file x x~ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.clobber));
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/* '" + dir() + "'/.[!.]*").c_str()), 0);
    write_file(dir() + "/x", "old");
    TreeTally t;
    EXPECT_EQ(run(tree_stream({{kTreeFile, "x", "new"}, {kTreeFile, "new-file", "n"}}), &t, 022, c.clobber), c.result);
    EXPECT_EQ(t.files, c.result == 0 ? 2u : 1u);
    tree_tally_free(&t);
    EXPECT_EQ(read_file(dir() + "/x"), c.stored);
    if (c.backup[0] != '\0') {
      EXPECT_EQ(read_file(dir() + "/x~"), c.backup);
    }
    EXPECT_EQ(read_file(dir() + "/new-file"), "n");
    EXPECT_EQ(listing(dir()), c.listing);
  }
}

// A file whose bytes do not match its digest is not put in place.
TEST_F(Unpack, AFileFailingItsDigestIsNotPlaced) {
  EntrySpec bad{kTreeFile, "bad", "abc"};
  bad.bad_digest = true;
  TreeTally t;
  EXPECT_EQ(run(tree_stream({bad, {kTreeFile, "good", "d"}}), &t), EBADMSG);
  tree_tally_free(&t);
  EXPECT_EQ(listing(dir()), "good ");
}

// Each file and directory keeps its time and its permission bits within
// the umask (0666 under 027 is 0640; 0600 stays 0600; set-ID bits go); a
// directory's time is set after what went into it; a link keeps its target.
TEST_F(Unpack, ModeTimeTargetAndHolesAreKept) {
  std::string sparse(3 << 20, '\0');
  sparse[0] = 'a';
  sparse[sparse.size() - 1] = 'z';
  const std::vector<EntrySpec> entries = {
      {kTreeDir, "d", "", 0750, 1'500'000'000, 5},
      {kTreeFile, "d/open", "1", 0666, 1'400'000'000, 999'999'999},
      {kTreeFile, "d/private", "2", 0600, 1'300'000'000, 1},
      {kTreeFile, "d/setuid", "3", 04755, 1'200'000'000, 0},
      {kTreeLink, "d/link", "../../elsewhere"},
      {kTreeFile, "d/sparse", sparse, 0644, 1'100'000'000, 0},
      {kTreeFile, "d/tail-hole", "t" + std::string(2 << 20, '\0'), 0644, 1'000'000'000, 0},
  };
  std::string stream;
  for (const EntrySpec& e : entries) stream += corvane::test::tree_entry(e);
  stream += corvane::test::tree_end(entries.size());
  TreeTally t;
  ASSERT_EQ(run(stream, &t, 027), 0) << (t.log != nullptr ? t.log : "");
  EXPECT_EQ(t.files, 5u);
  EXPECT_EQ(t.dirs, 1u);
  EXPECT_EQ(t.links, 1u);
  tree_tally_free(&t);
  const mode_t want_mode[] = {0750, 0640, 0600, 0750, 0, 0640, 0640};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].path);
    struct stat st;
    ASSERT_EQ(lstat((dir() + "/" + entries[i].path).c_str(), &st), 0);
    if (entries[i].type == kTreeLink) {
      char target[64] = {};
      ASSERT_GT(readlink((dir() + "/" + entries[i].path).c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "../../elsewhere");
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, want_mode[i]);
    EXPECT_EQ(st.st_mtim.tv_sec, entries[i].sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, entries[i].nsec);
    if (entries[i].type == kTreeFile) {
      EXPECT_EQ(read_file(dir() + "/" + entries[i].path), entries[i].data);
    }
  }
  struct stat st;
  ASSERT_EQ(stat((dir() + "/d/sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the run of zeros was written out";
  // A file that ends in zeros has its length all the same, the zeros a hole.
  ASSERT_EQ(stat((dir() + "/d/tail-hole").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (2 << 20) + 1);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

}  // namespace
