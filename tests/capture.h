// Test helper: runs a function with a descriptor redirected to a temporary
// file and returns everything written to it.
#ifndef CORVANE_TESTS_CAPTURE_H
#define CORVANE_TESTS_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::test {

template <typename F>
std::string capture_fd(int fd, F&& f) {
  std::fflush(nullptr);
  char path[] = "/tmp/corvane-capture-XXXXXX";
  const int tmp = mkstemp(path);
  if (tmp < 0) std::abort();
  unlink(path);
  const int saved = dup(fd);
  dup2(tmp, fd);
  f();
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(tmp);
  return out;
}

}  // namespace corvane::test

#endif
