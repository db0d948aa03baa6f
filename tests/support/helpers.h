// Test helpers of the support utilities: temporary directories, whole
// files, forked children, and running a program with its output captured.
#ifndef CORVANE_TESTS_SUPPORT_HELPERS_H
#define CORVANE_TESTS_SUPPORT_HELPERS_H

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tool_run.h"

extern char** environ;

namespace corvane::test {

// A directory made with mkdtemp and removed with all it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvane-support-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::optional<std::string> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

inline void write_file(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Exit status of a child that could not set itself up, so the test skips.
constexpr int kChildSkip = 77;

// Forks a child that runs f. Test assertions inside it report as usual on
// the child's output; the child's exit status is 0 when none failed, 1 when
// one did, or what f returned when that is not 0. Returns the child's pid
// (-1 when fork failed).
template <typename F>
pid_t fork_child(F&& f) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int code = f();
    std::fflush(nullptr);
    _exit(code != 0 ? code : ::testing::Test::HasFailure() ? 1 : 0);
  }
  return pid;
}

// The status of an ended child as these helpers report it: its exit status,
// or 128 + the signal that ended it.
inline int child_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs f in a forked child (fork_child) and returns its status.
template <typename F>
int run_in_child(F&& f) {
  const pid_t pid = fork_child(f);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return child_status(status);
}

// Runs f in a child with a /tmp of its own (a private mount namespace), so
// that fixed paths under /tmp can be used or tampered with without
// disturbing anyone else on the machine. kChildSkip where that is not allowed.
template <typename F>
int with_private_tmp(F&& f) {
  return run_in_child([&] {
    if (!enter_private_tmp()) return kChildSkip;
    return f();
  });
}

// run_in_child, with the child killed (status 128 + SIGKILL) when it has
// not ended within the given seconds: for code that might block or spin
// with its signals held.
template <typename F>
int run_in_child_within(int seconds, F&& f) {
  const pid_t pid = fork_child(f);
  if (pid < 0) return -1;
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 10) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (waited_ms >= seconds * 1000) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(10000);
  }
  return child_status(status);
}

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, -1 when the program did not exit normally
};

// Runs argv[0] (a path, or a name looked up on PATH) with the given standard input and environment
// (null: this process's) and collects both output streams.
inline ProgramResult run_program(const std::vector<std::string>& args, const std::string& input = "",
                                 char* const* env = nullptr) {
  ToolOptions opt;
  opt.input = input;
  opt.env = env;
  const ToolResult got = run_command(args, opt);
  return {got.out, got.err, got.exit_code};
}

}  // namespace corvane::test

#endif
