// Test helper: runs the corvane program with arguments and standard input,
// and returns its exit status and everything it wrote.
#ifndef CORVANE_TESTS_TOOL_RUN_H
#define CORVANE_TESTS_TOOL_RUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::test {

struct ToolResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The name is unlinked while the file is open, so the file lives only as long as its descriptors
// and needs no cleanup.
inline int temp_fd() {
  char path[] = "/tmp/corvane-tool-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  unlink(path);
  return fd;
}

// Takes ownership of fd and closes it. The rewind is needed because the child wrote through the
// same open file, which left the shared offset at the end.
inline std::string read_all(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Files stand in for pipes, so the child cannot block on a full pipe while the parent waits for it
// before reading.
inline ToolResult run_tool(const char* program, const std::vector<std::string>& args, const std::string& input = "") {
  const int in = temp_fd();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  // The child inherits this offset; without the rewind it would see end of file at once.
  lseek(in, 0, SEEK_SET);
  const int out = temp_fd();
  const int err = temp_fd();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program, argv.data());
    // Reached only when execv fails, which the caller sees as exit code 127.
    _exit(127);
  }
  close(in);
  int status = 0;
  waitpid(pid, &status, 0);
  ToolResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

}  // namespace corvane::test

#endif
