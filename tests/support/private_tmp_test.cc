// The tests' own /tmp (tests/private_tmp.h): a tree under the machine's /tmp
// is still there inside it, nothing made on either side is seen on the
// other, and a process that had to take a user namespace for it keeps no
// capability.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "helpers.h"
#include "private_tmp.h"

namespace {

using corvane::test::kChildSkip;
using corvane::test::read_file;
using corvane::test::run_in_child;
using corvane::test::TempDir;
using corvane::test::write_file;

// The effective capabilities of the calling process, from /proc.
std::string effective_capabilities() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

// Whether a /tmp of its own can be made here at all (with no tree to keep).
bool private_tmp_possible() {
  return run_in_child([] { return corvane::test::enter_private_tmp_keeping(nullptr, 0, "size=1m") ? 0 : kChildSkip; }) ==
         0;
}

TEST(PrivateTmp, KeepsATreeUnderTmpAndSharesNothingElse) {
  if (!private_tmp_possible()) GTEST_SKIP() << "no private /tmp can be made here";
  // A tree right under the machine's /tmp, as a clone of the suite there is.
  TempDir tree;
  write_file(tree.file("mark"), "from the machine's /tmp\n");
  TempDir beside;  // another directory there, not kept
  write_file(beside.file("other"), "not to be seen\n");
  const std::string inner = tree.file("made-inside");
  const std::string loose = beside.path() + "-made-inside";  // in /tmp itself
  const int code = run_in_child([&] {
    const char* trees[] = {tree.path().c_str()};
    if (!corvane::test::enter_private_tmp_keeping(trees, 1, "size=1m,mode=1777")) {
      ADD_FAILURE() << "a /tmp of its own can be made here, but not with a tree under /tmp kept";
      return 1;
    }
    EXPECT_EQ(read_file(tree.file("mark")).value_or(""), "from the machine's /tmp\n");
    EXPECT_FALSE(read_file(beside.file("other")).has_value()) << "the machine's /tmp is still seen";
    write_file(inner, "written through the kept tree\n");
    write_file(loose, "x");
    if (geteuid() != 0) {
      EXPECT_EQ(effective_capabilities(), "0000000000000000") << "a user who is not root gained rights";
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(inner).value_or(""), "written through the kept tree\n");
  EXPECT_NE(access(loose.c_str(), F_OK), 0) << "the private /tmp wrote into the machine's";
  unlink(loose.c_str());
}

}  // namespace
