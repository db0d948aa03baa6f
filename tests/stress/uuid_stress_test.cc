// Many processes generating UUIDs at once through one last-identifier file:
// no identifier handed out twice, each process's stamps strictly
// increasing, and the stamp in the file never going back while they run.
// CI runs 64 processes x 1,000; with CORVANE_STRESS_FULL set, 64 x 10,000.
#include <corvane/uuid.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stress/stress_env.h"
#include "uuid/uuid_gen.h"

namespace {

std::uint64_t stamp_of(const uuid_t& u) { return (std::uint64_t{u.time_high} << 16) | u.time_low; }

// The stamp in the file, read under a shared lock so that no write is seen
// half done; false while the file holds no whole record yet.
bool read_file_stamp(const std::string& path, std::uint64_t* stamp) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk = {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  bool ok = false;
  unsigned char b[16];
  if (fcntl(fd, F_SETLKW, &lk) == 0 && pread(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    *stamp = (std::uint64_t{b[0]} << 40) | (std::uint64_t{b[1]} << 32) | (std::uint64_t{b[2]} << 24) |
             (std::uint64_t{b[3]} << 16) | (std::uint64_t{b[4]} << 8) | b[5];
    ok = true;
  }
  close(fd);
  return ok;
}

class UuidStress : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-uuid-stress-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/last_uuid";
    ASSERT_TRUE(corvane::uuid::set_last_uuid_path(path_.c_str()));
  }
  void TearDown() override {
    corvane::uuid::set_last_uuid_path(nullptr);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(UuidStress, ProcessesAtOnceHandOutEveryIdentifierOnceInOrder) {
  const int processes = 64;
  const int each = corvane::test::full_stress() ? 10000 : 1000;
  const std::size_t total = static_cast<std::size_t>(processes) * static_cast<std::size_t>(each);
  const std::size_t bytes = sizeof(uuid_t) * total;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* out = static_cast<uuid_t*>(mem);
  int start[2];
  ASSERT_EQ(pipe(start), 0);

  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char c;
      if (read(start[0], &c, 1) != 0) _exit(3);  // go when every process exists
      for (int i = 0; i < each; ++i) uuid__gen(&out[static_cast<std::size_t>(p) * each + i]);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  const auto began = std::chrono::steady_clock::now();
  close(start[1]);

  // Watch the file while they run.
  long looks = 0;
  long went_back = 0;
  std::uint64_t seen = 0;
  std::size_t running = children.size();
  while (running > 0) {
    std::uint64_t now;
    if (read_file_stamp(path_, &now)) {
      ++looks;
      if (now < seen) ++went_back;
      seen = std::max(seen, now);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      --running;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(went_back, 0) << "of " << looks << " looks at the file";

  for (int p = 0; p < processes; ++p) {
    const uuid_t* mine = out + static_cast<std::size_t>(p) * each;
    for (int i = 1; i < each; ++i) {
      ASSERT_GT(uuid__cmp(&mine[i], &mine[i - 1]), 0) << "process " << p << " generation " << i;
    }
  }
  std::vector<uuid_t> all(out, out + total);
  std::sort(all.begin(), all.end(), [](const uuid_t& a, const uuid_t& b) { return uuid__cmp(&a, &b) < 0; });
  const auto same = [](const uuid_t& a, const uuid_t& b) { return uuid__equal(&a, &b) != 0; };
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), same), all.end()) << "an identifier was handed out twice";

  // The file ends holding the last stamp handed out.
  std::uint64_t last = 0;
  ASSERT_TRUE(read_file_stamp(path_, &last));
  EXPECT_EQ(last, stamp_of(all.back()));

  std::printf("uuid stress: %d processes x %d in %.2f s (%.0f per second), %ld looks at the file\n", processes, each,
              seconds, static_cast<double>(total) / seconds, looks);
  munmap(mem, bytes);
}

}  // namespace
