// Test helper: a /tmp of the calling process's own, so that nothing a test
// runs can touch the files that every user of the machine shares there (the
// host's last-identifier file, the profile writer's scratch file).
#ifndef CORVANE_TESTS_PRIVATE_TMP_H
#define CORVANE_TESTS_PRIVATE_TMP_H

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Writes text whole into an existing file (a /proc control file).
inline bool write_whole(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t n = std::strlen(text);
  const bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
  return close(fd) == 0 && ok;
}

// A mount namespace of the process's own: directly where the process may
// (root), else inside a user namespace of its own in which its user and
// group stand for themselves. *in_user_ns tells which.
inline bool enter_mount_namespace(bool* in_user_ns) {
  *in_user_ns = false;
  if (unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  *in_user_ns = true;
  char uid_map[64];
  char gid_map[64];
  std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
  std::snprintf(gid_map, sizeof gid_map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
  return write_whole("/proc/self/setgroups", "deny") && write_whole("/proc/self/uid_map", uid_map) &&
         write_whole("/proc/self/gid_map", gid_map);
}

// Gives up every capability: a process that made its mount namespace inside
// a user namespace holds them all there, and must go on with no more rights
// over files than its user has.
inline bool drop_capabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct none[2] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

// Moves the calling process into a mount namespace of its own, with an empty
// tmpfs on /tmp. Each of the count trees (paths) that lies under /tmp is
// bound back into the new /tmp at its place (the whole directory right under
// /tmp that holds it), so the programs and files there stay where they were.
// False when the machine does not allow it (neither the privilege for
// namespaces nor user namespaces); the process is then as it was, or in a
// namespace that still shares /tmp, and must not go on to use /tmp's shared
// files. tmpfs_options are the new /tmp's mount options. The calling process
// must have one thread.
inline bool enter_private_tmp_keeping(const char* const* trees, std::size_t count, const char* tmpfs_options) {
  constexpr std::size_t kMaxTrees = 4;
  if (count > kMaxTrees) return false;
  char tops[kMaxTrees][4096];
  std::size_t kept = 0;
  for (std::size_t t = 0; t < count; ++t) {
    if (!top_under_tmp(trees[t], tops[kept], sizeof tops[kept])) continue;
    bool seen = false;
    for (std::size_t i = 0; i < kept; ++i) seen = seen || std::strcmp(tops[i], tops[kept]) == 0;
    if (!seen) ++kept;
  }
  bool in_user_ns = false;
  if (!enter_mount_namespace(&in_user_ns) || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  // The trees are opened here, in the new namespace and before the tmpfs
  // covers them: a bind takes its source only from the caller's own
  // namespace, so a descriptor opened before unshare would not do.
  int fds[kMaxTrees];
  bool ok = true;
  for (std::size_t i = 0; i < kept; ++i) {
    fds[i] = open(tops[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
    ok = ok && fds[i] >= 0;
  }
  ok = ok && mount("tmpfs", "/tmp", "tmpfs", 0, tmpfs_options) == 0;
  for (std::size_t i = 0; i < kept; ++i) {
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fds[i]);
    ok = ok && mkdir(tops[i], 0700) == 0 && mount(from, tops[i], nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (fds[i] >= 0) close(fds[i]);
  }
  return ok && (!in_user_ns || drop_capabilities());
}

// enter_private_tmp_keeping for the suite's own trees: its checkout, its
// build tree and the running program.
inline bool enter_private_tmp(const char* tmpfs_options = "size=16m,mode=1777") {
  const char* trees[] = {
#ifdef CORVANE_TEST_BINARY_DIR
      CORVANE_TEST_BINARY_DIR,
#endif
#ifdef CORVANE_TEST_SOURCE_DIR
      CORVANE_TEST_SOURCE_DIR,
#endif
      "/proc/self/exe"};
  return enter_private_tmp_keeping(trees, sizeof trees / sizeof trees[0], tmpfs_options);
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
