// Test helper: fsync made to fail on purpose. The test program that links
// fsync_fault.cc defines fsync itself, so every call of the program (the
// library's and the engine's included) comes here first; unarmed, it is the
// system call. Armed, it fails with the given error for the descriptors of
// one kind (regular files or directories) and counts those failures, so a
// test can tell that the failure really was met.
#ifndef CORVANE_TESTS_FSYNC_FAULT_H
#define CORVANE_TESTS_FSYNC_FAULT_H

namespace corvane::test {

enum class FsyncTarget { kNone, kFiles, kDirectories };

// Arms the fault (kNone disarms it) and clears the count.
void fail_fsync(FsyncTarget which, int error);
// The calls failed since the fault was armed.
int fsync_failures();

// Disarms the fault when it goes out of scope.
struct FsyncFault {
  FsyncFault(FsyncTarget which, int error) { fail_fsync(which, error); }
  ~FsyncFault() { fail_fsync(FsyncTarget::kNone, 0); }
  FsyncFault(const FsyncFault&) = delete;
  FsyncFault& operator=(const FsyncFault&) = delete;
};

}  // namespace corvane::test

#endif
