// Crash safety of the profile writer: a child writing an entry is killed
// with SIGKILL at a random moment, hundreds of times, and after each kill
// the profile holds either its old content or the new content, whole.
//
// Each child writes in a mount namespace of its own with a private /tmp, so
// the writer's one scratch path is neither the machine's nor shared with
// other tests running meanwhile; the profile itself lives in a directory of
// the build tree, seen by both. Where no private /tmp can be made the test
// is skipped.
#include <corvane/profile.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "private_tmp.h"
#include "stress/stress_env.h"

namespace {

std::string read_file(const std::string& path) {
  std::string s;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<no file>";
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

void write_file(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Whether the profile at path lies under /tmp, where a private /tmp would
// hide it from the child.
bool under_tmp(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) == nullptr || std::strncmp(real, "/tmp/", 5) == 0;
}

// Forks a child that writes the entry; it tells through `ready` that it is
// about to call the writer. Returns the child's pid.
pid_t start_writer(const std::string& path, int ready) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The writer's scratch file in /tmp is the machine's own otherwise.
    if (!corvane::test::enter_private_tmp()) _exit(5);
    if (write(ready, "x", 1) != 1) _exit(3);
    const int r = kalv_cfg_write_private_profile_string("middle", "key17", "a new value", path.c_str());
    _exit(r == 1 ? 0 : 4);
  }
  return pid;
}

class ProfileCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(CORVANE_TEST_BINARY_DIR) + "/profile-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/big.ini";
    // The writers run with a /tmp of their own, so that no test touches the
    // scratch file that every user of the machine shares there.
    if (under_tmp(dir_)) GTEST_SKIP() << "the build tree is under /tmp, which the writers' private /tmp would hide";
    if (!corvane::test::private_tmp_allowed()) GTEST_SKIP() << "no private /tmp on this machine";
  }
  void TearDown() override {
    if (DIR* d = opendir(dir_.c_str())) {
      while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          unlink((dir_ + "/" + e->d_name).c_str());
        }
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }

  // Runs one writer to its end and returns how long it took.
  std::chrono::microseconds write_whole() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = start_writer(path_, p[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(p[0]);
    close(p[1]);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ProfileCrash, KilledWriterLeavesOldOrNewContentWhole) {
  // Big enough that a write takes a while: three sections of many entries.
  std::string old_content;
  for (const char* section : {"first", "middle", "last"}) {
    old_content += std::string("[") + section + "]\n";
    for (int i = 0; i < 6000; ++i) old_content += "key" + std::to_string(i) + "=value of " + section + " " + std::to_string(i) + "\n";
    old_content += "\n";
  }
  write_file(path_, old_content);
  const auto took = write_whole();
  const std::string new_content = read_file(path_);
  ASSERT_NE(new_content, old_content);
  ASSERT_NE(new_content.find("\nkey17=a new value\n"), std::string::npos);

  const int rounds = corvane::test::full_stress() ? 1000 : 300;
  std::mt19937 rng(12345);
  // Delays spread over the whole write.
  std::uniform_int_distribution<long> delay(0, took.count());
  int killed = 0;
  int finished = 0;
  int saw_old = 0;
  int saw_new = 0;
  for (int round = 0; round < rounds; ++round) {
    write_file(path_, old_content);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t pid = start_writer(path_, p[1]);
    ASSERT_GT(pid, 0);
    close(p[1]);
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ++finished;
    }
    const std::string now = read_file(path_);
    if (now == old_content) {
      ++saw_old;
    } else if (now == new_content) {
      ++saw_new;
    } else {
      FAIL() << "round " << round << ": the profile holds neither the old nor the new content ("
             << now.size() << " bytes)";
    }
  }
  // A writer killed before its rename leaves its half-built file behind.
  int left_behind = -1;
  if (DIR* d = opendir(dir_.c_str())) {
    while (readdir(d) != nullptr) ++left_behind;
    closedir(d);
    left_behind -= 2;  // ".", ".." and the profile make three entries
  }
  std::printf("profile crash: %d rounds, %d killed, %d finished; %d old, %d new; %d files left beside it;"
              " a write takes %lld us\n",
              rounds, killed, finished, saw_old, saw_new, left_behind, static_cast<long long>(took.count()));
  EXPECT_GT(killed, 0);
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
}

}  // namespace
