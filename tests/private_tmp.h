// Test helper: a /tmp of the calling process's own, so that nothing a test
// runs can touch the files that every user of the machine shares there (the
// host's last-identifier file, the profile writer's scratch file).
#ifndef CORVANE_TESTS_PRIVATE_TMP_H
#define CORVANE_TESTS_PRIVATE_TMP_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace corvane::test {

// The directory right under /tmp that holds path ("/tmp/ci/build/tests" ->
// "/tmp/ci"), into top; false when path does not lie under /tmp.
inline bool top_under_tmp(const char* path, char* top, std::size_t size) {
  char real[4096];
  if (realpath(path, real) == nullptr || std::strncmp(real, "/tmp/", 5) != 0) return false;
  const char* end = std::strchr(real + 5, '/');
  const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - real) : std::strlen(real);
  if (n <= 5 || n >= size) return false;
  std::memcpy(top, real, n);
  top[n] = '\0';
  return true;
}

// Moves the calling process into a mount namespace of its own, with an empty
// tmpfs on /tmp. A checkout or build tree of the suite that lies under /tmp
// is bound back into the new /tmp at its place, so the programs and files
// the tests use stay where they were. False when the machine does not allow
// it (no privilege for namespaces); the process is then as it was, or in a
// namespace that still shares /tmp, and must not go on to use /tmp's shared
// files. tmpfs_options are the new /tmp's mount options.
inline bool enter_private_tmp(const char* tmpfs_options = "size=16m,mode=1777") {
  const char* trees[] = {
#ifdef CORVANE_TEST_BINARY_DIR
      CORVANE_TEST_BINARY_DIR,
#endif
#ifdef CORVANE_TEST_SOURCE_DIR
      CORVANE_TEST_SOURCE_DIR,
#endif
      "/proc/self/exe"};
  char tops[3][4096];
  int fds[3] = {-1, -1, -1};
  std::size_t kept = 0;
  for (const char* t : trees) {
    if (kept == 3 || !top_under_tmp(t, tops[kept], sizeof tops[kept])) continue;
    bool seen = false;
    for (std::size_t i = 0; i < kept; ++i) seen = seen || std::strcmp(tops[i], tops[kept]) == 0;
    if (seen) continue;
    fds[kept] = open(tops[kept], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fds[kept] < 0) return false;
    ++kept;
  }
  bool ok = unshare(CLONE_NEWNS) == 0 && mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", "/tmp", "tmpfs", 0, tmpfs_options) == 0;
  for (std::size_t i = 0; i < kept; ++i) {
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fds[i]);
    ok = ok && mkdir(tops[i], 0700) == 0 && mount(from, tops[i], nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(fds[i]);
  }
  return ok;
}

// Whether enter_private_tmp works here, asked of a child process.
inline bool private_tmp_allowed() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(enter_private_tmp() ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::test

#endif
