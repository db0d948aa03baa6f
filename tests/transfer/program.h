// Test helper: programs that run beside the test and each other (a listener
// in the background while a sender runs), with time limits, their standard
// output read as it comes, and a matcher for lines with numbers in them.
// (tests/tool_run.h runs one program to its end.)
#ifndef CORVANE_TESTS_TRANSFER_PROGRAM_H
#define CORVANE_TESTS_TRANSFER_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::test {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, when one did
  std::string out;
  std::string err;
  double seconds = 0;
};

// A started program; Finish collects it.
class Program {
 public:
  // args[0] is the program, found on PATH when it has no slash.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    clock_gettime(CLOCK_MONOTONIC, &start_);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      // A test run may inherit SIGINT ignored; the program must see it.
      signal(SIGINT, SIG_DFL);
      std::vector<char*> v;
      for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Finish();
    }
  }

  pid_t pid() const { return pid_; }

  // Reads until the program ends and both pipes close; kills it after
  // timeout_s seconds.
  ProgramResult Finish(double timeout_s = 120) {
    ProgramResult r;
    r.out = line_;
    const double deadline = elapsed() + timeout_s;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* dst[2] = {&r.out, &r.err};
    int open_fds = (out_ >= 0 ? 1 : 0) + (err_ >= 0 ? 1 : 0);
    while (open_fds > 0) {
      const double left = deadline - elapsed();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      if (poll(p, 2, static_cast<int>(left * 1000) + 1) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          dst[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          close(p[i].fd);
          p[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (pollfd& q : p) {
      if (q.fd >= 0) close(q.fd);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    r.seconds = elapsed();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
  }

  // Closes the reading end of the program's standard output (or standard
  // error): its next write there finds a pipe nobody reads. What was read so
  // far stays in the result.
  void CloseOutput() { close_end(&out_); }
  void CloseErrors() { close_end(&err_); }

  // Reads standard output until it holds a whole line; "" at its end.
  std::string FirstLine(double timeout_s = 10) {
    const double deadline = elapsed() + timeout_s;
    while (line_.find('\n') == std::string::npos && elapsed() < deadline) {
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c[256];
      const ssize_t n = read(out_, c, sizeof c);
      if (n <= 0) break;
      line_.append(c, static_cast<std::size_t>(n));
    }
    const std::size_t nl = line_.find('\n');
    return nl == std::string::npos ? std::string() : line_.substr(0, nl);
  }

  // Reads standard output until what it printed so far holds text times
  // over; false when it ended or timeout_s passed first. What is read stays
  // part of what Finish returns.
  bool WaitForOutput(const std::string& text, std::size_t times, double timeout_s = 10) {
    const double deadline = elapsed() + timeout_s;
    for (;;) {
      std::size_t seen = 0;
      for (std::size_t at = 0; (at = line_.find(text, at)) != std::string::npos; at += text.size()) ++seen;
      if (seen >= times) return true;
      if (elapsed() >= deadline) return false;
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c[4096];
      const ssize_t n = read(out_, c, sizeof c);
      if (n <= 0) return false;
      line_.append(c, static_cast<std::size_t>(n));
    }
  }

 private:
  double elapsed() const {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start_.tv_sec) + static_cast<double>(now.tv_nsec - start_.tv_nsec) / 1e9;
  }

  void close_end(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  timespec start_{};
  std::string line_;  // what FirstLine and WaitForOutput read of standard output
};

// The socket name a listener printed in its first line ("listening on
// NAME"), or "" when its first line was another.
inline std::string listening_name(Program& listener) {
  const std::string line = listener.FirstLine();
  const std::string prefix = "listening on ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

// Whether text matches pattern whole: "%d" stands for one or more digits,
// "%f" for one or more digits and dots, "%x" for one or more lower-case
// hexadecimal digits, anything else for itself.
inline bool like(const char* text, const char* pattern) {
  if (*pattern == '\0') return *text == '\0';
  if (pattern[0] == '%' && (pattern[1] == 'd' || pattern[1] == 'f' || pattern[1] == 'x')) {
    const char kind = pattern[1];
    auto in_class = [kind](char c) {
      return (c >= '0' && c <= '9') || (kind == 'f' && c == '.') || (kind == 'x' && c >= 'a' && c <= 'f');
    };
    const char* t = text;
    while (in_class(*t)) ++t;
    for (const char* end = t; end > text; --end) {
      if (like(end, pattern + 2)) return true;
    }
    return false;
  }
  return *text == *pattern && like(text + 1, pattern + 1);
}

// Whether some line of text (without its newline) matches pattern.
inline bool has_line(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (like(text.substr(at, nl - at).c_str(), pattern.c_str())) return true;
    at = nl + 1;
  }
  return false;
}

inline ProgramResult run_program(const std::vector<std::string>& args, double timeout_s = 120) {
  Program t(args);
  return t.Finish(timeout_s);
}

}  // namespace corvane::test

#endif
