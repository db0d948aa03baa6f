// Test helper: runs a test body in a child process that has a network
// namespace of its own, with no interface up. A name lookup that the hosts
// file cannot answer then fails at once instead of sending a query to the
// machine's name server, so tests that expect "no name" for an address send
// nothing anywhere.
#ifndef CORVANE_TESTS_OFFLINE_H
#define CORVANE_TESTS_OFFLINE_H

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace corvane::test {

constexpr int kOfflineUnavailable = 77;

// Runs body offline; the test is skipped where the machine allows no network
// namespace (neither as root nor through a user namespace). Failures inside
// body are printed by the child and fail the test here.
template <typename Body>
void run_offline(Body&& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(kOfflineUnavailable);
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kOfflineUnavailable) {
    GTEST_SKIP() << "no network namespace of its own may be made here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the offline part failed (see above)";
}

}  // namespace corvane::test

#endif
