// The stored file's metadata and the overwrite choices at the sink itself:
// the announced mode (within the umask) and time set before the rename, a
// trailing run of zeros kept a hole, a name refused when it exists (also
// when it came to exist while the body arrived), and the old file kept as
// NAME~.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "raw_peer.h"
#include "transfer/file_meta.h"
#include "transfer/sink.h"

namespace {

using namespace corvane::transfer;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;

class SinkMeta : public testing::Test {
 protected:
  void SetUp() override {
    dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    uuid__gen(&act);
  }
  void TearDown() override {
    release_sink(&sink);
    close(dir_fd);
  }
  SinkTarget target(Clobber c, mode_t umask = 022) const {
    SinkTarget t{SinkMode::kDir, dir_fd, nullptr};
    t.clobber = c;
    t.umask = umask;
    return t;
  }
  static AnnounceBody announce(const char* name, std::uint64_t length) {
    AnnounceBody a{};
    a.length = length;
    a.name_len = static_cast<std::uint16_t>(std::strlen(name));
    std::memcpy(a.name, name, a.name_len + 1u);
    return a;
  }
  // Opens, prepares, writes body and commits; the first error.
  int store(const SinkTarget& t, const AnnounceBody& a, const std::string& body) {
    if (const int e = open_sink(t, act, a.name, &sink); e != 0) return e;
    if (const int e = prepare_sink(&sink, a); e != 0) return e;
    if (const int e = write_sink(&sink, body.data(), body.size(), 0); e != 0) return e;
    return commit_sink(&sink);
  }
  struct stat stat_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(lstat(dir.file(name).c_str(), &st), 0) << name;
    return st;
  }

  TempDir dir;
  int dir_fd = -1;
  uuid_t act{};
  Sink sink{-1, -1, false, false, 0, "", ""};
};

TEST_F(SinkMeta, AnnouncedModeWithinTheUmaskAndTime) {
  const struct {
    std::uint16_t flags;
    std::uint16_t mode;
    mode_t umask;
    mode_t stored;
  } cases[] = {
      {kAnnounceHasMeta, 0600, 022, 0600}, {kAnnounceHasMeta, 0755, 077, 0700},
      {kAnnounceHasMeta, 0777, 0, 0777},   {kAnnounceHasMeta, 04755, 022, 0755},
      {0, 0600, 022, 0644},                {0, 0, 077, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " flags " << c.flags << " umask " << c.umask);
    AnnounceBody a = announce("f", 3);
    a.flags = c.flags;
    a.mode = c.mode;
    a.mtime_sec = 1'600'000'000;
    a.mtime_nsec = 987'654'321;
    ASSERT_EQ(store(target(Clobber::kReplace, c.umask), a, "abc"), 0);
    const struct stat st = stat_of("f");
    EXPECT_EQ(st.st_mode & 07777, c.stored);
    if (c.flags != 0) {
      EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
      EXPECT_EQ(st.st_mtim.tv_nsec, 987'654'321);
    } else {
      EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000) << "no time announced: the time of arrival";
    }
  }
}

// The temporary is private while the body arrives, whatever the mode it
// will be stored with.
TEST_F(SinkMeta, TemporaryIsPrivateUntilTheCommit) {
  AnnounceBody a = announce("f", 3);
  a.flags = kAnnounceHasMeta;
  a.mode = 0644;
  ASSERT_EQ(open_sink(target(Clobber::kReplace, 0), act, "f", &sink), 0);
  ASSERT_EQ(prepare_sink(&sink, a), 0);
  EXPECT_EQ(stat_of(sink.temp).st_mode & 07777, mode_t{0600});
  ASSERT_EQ(commit_sink(&sink), 0);
  EXPECT_EQ(stat_of("f").st_mode & 07777, mode_t{0644});
}

// A body that ends in zeros is as long as announced, and the zeros are not
// written (the file system permitting).
TEST_F(SinkMeta, TrailingZerosKeepTheLength) {
  std::string body(3 * kHoleBlock, '\0');
  body[10] = 'x';
  ASSERT_EQ(store(target(Clobber::kReplace), announce("f", body.size()), body), 0);
  EXPECT_EQ(read_file(dir.file("f")), body);
  EXPECT_EQ(stat_of("f").st_size, static_cast<off_t>(body.size()));
}

// (Entries other than regular files are refused by open_sink already.)
TEST_F(SinkMeta, NoClobberRefusesAnExistingFileAtTheAnnouncement) {
  write_file(dir.file("file"), "old");
  ASSERT_EQ(open_sink(target(Clobber::kRefuse), act, "file", &sink), 0);
  EXPECT_EQ(prepare_sink(&sink, announce("file", 3)), EEXIST);
  release_sink(&sink);
  EXPECT_EQ(dir.listing(), "file ") << "no temporary left";
  EXPECT_EQ(read_file(dir.file("file")), "old");
  EXPECT_EQ(store(target(Clobber::kRefuse), announce("new", 3), "abc"), 0) << "a free name is stored";
  EXPECT_EQ(read_file(dir.file("new")), "abc");
}

// A file made after the announcement was admitted is not replaced: the
// commit refuses, atomically, and leaves it as it was.
TEST_F(SinkMeta, NoClobberRefusesANameTakenWhileTheBodyArrived) {
  for (const bool dir_mode : {true, false}) {
    SCOPED_TRACE(dir_mode ? "--dir" : "--output");
    SinkTarget t = dir_mode ? target(Clobber::kRefuse) : SinkTarget{SinkMode::kFile, dir_fd, "body"};
    t.clobber = Clobber::kRefuse;
    ASSERT_EQ(open_sink(t, act, "body", &sink), 0);
    ASSERT_EQ(prepare_sink(&sink, announce("body", 3)), 0);
    ASSERT_EQ(write_sink(&sink, "new", 3, 0), 0);
    write_file(dir.file("body"), "made meanwhile");
    EXPECT_EQ(commit_sink(&sink), EEXIST);
    EXPECT_FALSE(sink.placed);
    EXPECT_EQ(read_file(dir.file("body")), "made meanwhile");
    EXPECT_EQ(dir.listing(), "body ") << "no temporary left";
    ASSERT_EQ(unlink(dir.file("body").c_str()), 0);
  }
}

TEST_F(SinkMeta, BackupKeepsTheOldFileAsNameTilde) {
  // Nothing there: the body only.
  ASSERT_EQ(store(target(Clobber::kBackup), announce("f", 5), "first"), 0);
  EXPECT_EQ(dir.listing(), "f ");
  // The old file kept, then an older copy replaced by the newer.
  ASSERT_EQ(store(target(Clobber::kBackup), announce("f", 6), "second"), 0);
  EXPECT_EQ(read_file(dir.file("f")), "second");
  EXPECT_EQ(read_file(dir.file("f~")), "first");
  ASSERT_EQ(store(target(Clobber::kBackup), announce("f", 5), "third"), 0);
  EXPECT_EQ(read_file(dir.file("f")), "third");
  EXPECT_EQ(read_file(dir.file("f~")), "second");
  EXPECT_EQ(dir.listing(), "f f~ ");
}

// A NAME~ that is a directory (or other than a regular file) fails the
// store: the old file stays as it was, nothing else is left.
TEST_F(SinkMeta, BackupOverADirectoryFailsAndKeepsTheOld) {
  write_file(dir.file("f"), "old");
  ASSERT_EQ(mkdir(dir.file("f~").c_str(), 0700), 0);
  EXPECT_EQ(store(target(Clobber::kBackup), announce("f", 3), "new"), EISDIR);
  EXPECT_EQ(read_file(dir.file("f")), "old");
  EXPECT_EQ(dir.listing(), "f f~ ");
  ASSERT_EQ(rmdir(dir.file("f~").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("f~").c_str(), 0600), 0);
  EXPECT_EQ(store(target(Clobber::kBackup), announce("f", 3), "new"), EEXIST);
  EXPECT_EQ(read_file(dir.file("f")), "old");
  EXPECT_TRUE(S_ISFIFO(stat_of("f~").st_mode));
}

// NAME~ of the longest name is no name: refused before anything arrives.
TEST_F(SinkMeta, BackupWantsRoomForTheTilde) {
  const std::string longest(kMaxNameLen, 'n');
  ASSERT_EQ(open_sink(target(Clobber::kBackup), act, longest.c_str(), &sink), 0);
  EXPECT_EQ(prepare_sink(&sink, announce(longest.c_str(), 1)), ENAMETOOLONG);
  const std::string shorter(kMaxNameLen - 1, 'n');
  release_sink(&sink);
  EXPECT_EQ(store(target(Clobber::kBackup), announce(shorter.c_str(), 1), "x"), 0);
}

// A target written through (here a FIFO) is no file of the body's: its
// mode and time stay as they were.
TEST_F(SinkMeta, TargetWrittenThroughKeepsItsMeta) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const int fd = open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const struct stat before = stat_of("fifo");
  SinkTarget t{SinkMode::kThrough, -1, nullptr, fd};
  t.umask = 0;
  AnnounceBody a = announce("f", 3);
  a.flags = kAnnounceHasMeta;
  a.mode = 0777;
  a.mtime_sec = 1'000'000'000;
  ASSERT_EQ(open_sink(t, act, "f", &sink), 0);
  EXPECT_EQ(prepare_sink(&sink, a), 0);
  ASSERT_EQ(write_sink(&sink, "abc", 3, 0), 0);
  EXPECT_EQ(commit_sink(&sink), 0);
  const struct stat after = stat_of("fifo");
  EXPECT_EQ(after.st_mode & 07777, mode_t{0600});
  EXPECT_NE(after.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_GE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  char got[4] = {};
  EXPECT_EQ(read(fd, got, 3), 3);
  EXPECT_STREQ(got, "abc");
  close(fd);
}

}  // namespace
