// Test helper: a /tmp of the calling process's own, so that nothing a test
// runs can touch the files that every user of the machine shares there (the
// host's last-identifier file, the profile writer's scratch file).
#ifndef CORVANE_TESTS_PRIVATE_TMP_H
#define CORVANE_TESTS_PRIVATE_TMP_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::test {

// Moves the calling process into a mount namespace of its own, with an empty
// tmpfs on /tmp. False when the machine does not allow it (no privilege for
// namespaces); the process is then as it was, or in a namespace that still
// shares /tmp, and must not go on to use /tmp's shared files.
inline bool enter_private_tmp() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") == 0;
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
