// The profile writer when the flush of its new file to the disk fails
// (fsync made to fail, tests/fsync_fault.h): nothing is put in place.
#include <corvane/profile.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fsync_fault.h"
#include "helpers.h"
#include "support/profile_internal.h"

namespace {

using corvane::support::kProfileScratchPath;
using corvane::support::profile_scratch_path;
using corvane::test::FsyncFault;
using corvane::test::FsyncTarget;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;

// Makes the flush of the writer's new file fail and checks that a refused write leaves the profile
// and its directory as they were. The fixture points the process-wide scratch path into the test's
// own directory, and listing() leaves that one name out, so a stray new file beside the profile
// shows up.
class ProfileFlush : public ::testing::Test {
 protected:
  void SetUp() override { profile_scratch_path = scratch_.c_str(); }
  void TearDown() override { profile_scratch_path = kProfileScratchPath; }
  // The directory's names other than the scratch file, sorted.
  std::string listing() const {
    // grep -x drops only a name that matches in full, and tr joins the rest on one line, so a lone
    // profile reads "app.ini " with a blank at the end.
    std::string cmd = "ls -A '" + dir_.file("") + "' | grep -vx q5vt.tmp | sort | tr '\\n' ' '";
    std::string s;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) s += buf;
      pclose(p);
    }
    return s;
  }

  TempDir dir_;
  std::string scratch_ = dir_.file("q5vt.tmp");
  std::string path_ = dir_.file("app.ini");
};

TEST_F(ProfileFlush, AFailedFlushLeavesTheOldFileWhole) {
  const std::string old_text = "[app]\nkey=old\n";
  write_file(path_, old_text);
  {
    FsyncFault fault(FsyncTarget::kFiles, EIO);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("app", "key", "new", path_.c_str()), 0);
    // Shows that the 0 above came with a failed flush and not from some earlier refusal.
    EXPECT_GE(corvane::test::fsync_failures(), 1);
  }
  EXPECT_EQ(read_file(path_).value_or(""), old_text);
  EXPECT_EQ(listing(), "app.ini ") << "no new file left beside it";
  EXPECT_EQ(kalv_cfg_write_private_profile_string("app", "key", "new", path_.c_str()), 1);
  EXPECT_EQ(read_file(path_).value_or(""), "[app]\nkey=new\n");
}

TEST_F(ProfileFlush, AFailedFlushMakesNoNewFile) {
  {
    FsyncFault fault(FsyncTarget::kFiles, ENOSPC);
    EXPECT_EQ(kalv_cfg_write_private_profile_string("app", "key", "v", path_.c_str()), 0);
    EXPECT_GE(corvane::test::fsync_failures(), 1);
  }
  EXPECT_EQ(listing(), "");
}

}  // namespace
