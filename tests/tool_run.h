// Test helper: runs a program (normally the built corvane) with arguments,
// standard input and an optional environment, and returns its exit status
// and everything it wrote to standard output and standard error.
#ifndef CORVANE_TESTS_TOOL_RUN_H
#define CORVANE_TESTS_TOOL_RUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "private_tmp.h"

namespace corvane::test {

struct ToolResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::string input;                  // standard input
  char* const* env = nullptr;         // the environment; this process's when null
  const char* stdout_path = nullptr;  // standard output goes there instead (out stays empty)
  // The program runs with a /tmp of its own; where the machine does not
  // allow one it is not run and exits kNoPrivateTmp.
  bool private_tmp = false;
};

inline constexpr int kNoPrivateTmp = 125;

inline int temp_fd() {
  char path[] = "/tmp/corvane-tool-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  unlink(path);
  return fd;
}

inline std::string read_all(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// args[0] is the program; it is looked up on PATH when it holds no slash.
inline ToolResult run_command(const std::vector<std::string>& args, const ToolOptions& opt = {}) {
  const int in = temp_fd();
  if (write(in, opt.input.data(), opt.input.size()) != static_cast<ssize_t>(opt.input.size())) std::abort();
  lseek(in, 0, SEEK_SET);
  const int out = opt.stdout_path != nullptr ? open(opt.stdout_path, O_WRONLY | O_CLOEXEC) : temp_fd();
  const int err = temp_fd();
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (opt.private_tmp && !enter_private_tmp()) _exit(kNoPrivateTmp);
    if (opt.env != nullptr) {
      execvpe(argv[0], argv.data(), opt.env);
    } else {
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  close(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ToolResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (opt.stdout_path != nullptr) {
    close(out);
  } else {
    r.out = read_all(out);
  }
  r.err = read_all(err);
  return r;
}

inline ToolResult run_tool(const char* program, const std::vector<std::string>& args,
                           const std::string& input = "") {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  ToolOptions opt;
  opt.input = input;
  return run_command(all, opt);
}

}  // namespace corvane::test

#endif
