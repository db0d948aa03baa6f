// A stored file's metadata and holes at the utilities themselves: which
// permission bits a body gets, setting them and the modification time on an
// open file, and writes that leave runs of zeros as holes.
#include "transfer/file_meta.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_peer.h"

namespace {

using namespace corvane::transfer;
using corvane::test::read_file;
using corvane::test::TempDir;

TEST(StoredMode, PermissionBitsOnlyNeverWiderThanTheUmask) {
  const struct {
    std::uint16_t announced;
    mode_t umask;
    mode_t stored;
  } cases[] = {
      {0600, 022, 0600},  {0600, 077, 0600}, {0755, 077, 0700}, {0755, 022, 0755},
      {0666, 022, 0644},  {0777, 0, 0777},   {04755, 022, 0755}, {02755, 0, 0755},
      {01777, 022, 0755}, {07777, 0, 0777},  {0, 022, 0},        {0444, 0777, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.announced << " under " << c.umask);
    EXPECT_EQ(stored_mode(c.announced, c.umask), c.stored);
  }
}

TEST(StoredMode, UmaskReadWithoutChangingIt) {
  const mode_t before = umask(027);
  EXPECT_EQ(current_umask(), mode_t{027});
  EXPECT_EQ(umask(before), mode_t{027});
}

class FileMeta : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("f");
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  struct stat stat_of() const {
    struct stat st;
    EXPECT_EQ(fstat(fd_, &st), 0);
    return st;
  }
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(FileMeta, ModeAndTimeToTheNanosecond) {
  const struct stat before = stat_of();
  ASSERT_EQ(apply_file_meta(fd_, 0640, 1'700'000'000, 123'456'789), 0);
  const struct stat st = stat_of();
  EXPECT_EQ(st.st_mode & 07777, mode_t{0640});
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_EQ(st.st_atim.tv_sec, before.st_atim.tv_sec);  // left alone
  // A time before 1970 is a time too.
  ASSERT_EQ(apply_file_meta(fd_, 0600, -86'400, 999'999'999), 0);
  EXPECT_EQ(stat_of().st_mtim.tv_sec, -86'400);
  EXPECT_EQ(stat_of().st_mtim.tv_nsec, 999'999'999);
}

TEST_F(FileMeta, NanosecondsOfASecondOrMoreChangeNothing) {
  EXPECT_EQ(apply_file_meta(fd_, 0600, 1'700'000'000, 1'000'000'000), EINVAL);
  EXPECT_EQ(stat_of().st_mode & 07777, mode_t{0644});
}

// Writes body in pieces of `step` bytes through write_sparse, then sets the
// length; the file must read back as body.
void write_in_pieces(int fd, const std::string& body, std::size_t step) {
  for (std::size_t at = 0; at < body.size(); at += step) {
    const std::size_t n = std::min(step, body.size() - at);
    ASSERT_EQ(write_sparse(fd, body.data() + at, n, at), 0);
  }
  ASSERT_EQ(set_file_length(fd, body.size()), 0);
}

// Bodies whose zeros and data straddle block boundaries, written in pieces
// that do not line up with blocks: what reads back is the body.
TEST_F(FileMeta, SparseWriteReadsBackWhole) {
  const std::size_t b = kHoleBlock;
  const struct {
    const char* what;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> data;  // [from, to) of 0x5A
    std::size_t step;
  } cases[] = {
      {"all zeros", 5 * b + 17, {}, 1000},
      {"data at both ends only", 6 * b, {{0, 1}, {6 * b - 1, 6 * b}}, 3 * b + 1},
      {"data across a boundary", 4 * b, {{b - 3, b + 3}}, b},
      {"one byte in each block", 3 * b, {{5, 6}, {b + 5, b + 6}, {2 * b + 5, 2 * b + 6}}, 777},
      {"no zeros at all", 2 * b + 9, {{0, 2 * b + 9}}, 4096},
      {"zeros in the middle of one write", 8 * b, {{0, b / 2}, {7 * b + 1, 8 * b}}, 8 * b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    std::string body(c.size, '\0');
    for (const auto& [from, to] : c.data) body.replace(from, to - from, to - from, '\x5A');
    write_in_pieces(fd_, body, c.step);
    EXPECT_EQ(read_file(path_), body);
  }
}

// Whether dir's file system leaves a file extended by ftruncate unallocated.
bool keeps_holes(const TempDir& dir) {
  const std::string probe = dir.file("probe");
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  const bool holes = ftruncate(fd, 1 << 20) == 0 && fstat(fd, &st) == 0 && st.st_blocks == 0;
  close(fd);
  unlink(probe.c_str());
  return holes;
}

// A 64 MiB body with 1 MiB of data in it lands with little more than that
// 1 MiB of blocks, the zeros at its end included.
TEST_F(FileMeta, RunsOfZerosStayHoles) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::size_t kData = 1u << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kData; ++i) body[kSize / 3 + i] = static_cast<char>(1 + i % 251);
  write_in_pieces(fd_, body, 60'000);
  const struct stat st = stat_of();
  EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
  if (!keeps_holes(dir_)) GTEST_SKIP() << "this file system keeps no holes";
  EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(kData + 4 * 60'000));
  EXPECT_TRUE(read_file(path_) == body) << "the body did not read back whole";
}

}  // namespace
