/*
 * Three atomics carry the armed fault from the test to the fsync defined here, which checks the
 * descriptor's file type to choose between failing and the real call.
 */
#include "fsync_fault.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace corvane::test {
namespace {

std::atomic<FsyncTarget> g_target{FsyncTarget::kNone};
std::atomic<int> g_error{0};
std::atomic<int> g_failures{0};

bool armed_for(int fd) {
  const FsyncTarget t = g_target.load();
  if (t == FsyncTarget::kNone) return false;
  struct stat st;
  // A descriptor fstat rejects goes on to the kernel, which reports its own error.
  if (fstat(fd, &st) != 0) return false;
  return t == FsyncTarget::kFiles ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

}  // namespace

void fail_fsync(FsyncTarget which, int error) {
  g_error.store(error);
  g_failures.store(0);
  // Stored last, so a thread that sees the new target also sees its error.
  g_target.store(which);
}

int fsync_failures() { return g_failures.load(); }

}  // namespace corvane::test

extern "C" int fsync(int fd) {
  if (corvane::test::armed_for(fd)) {
    corvane::test::g_failures.fetch_add(1);
    errno = corvane::test::g_error.load();
    return -1;
  }
  // Calling fsync by name here would recurse.
  return static_cast<int>(syscall(SYS_fsync, fd));
}
