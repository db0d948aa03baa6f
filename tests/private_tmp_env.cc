// Linked into the test programs whose tests run transfers (the corvane
// program's send, listen and demo, and the engine itself): every one of them
// draws activity UUIDs, which go through the host's shared last-identifier
// file under /tmp. The whole test program runs with a /tmp of its own, so no
// test touches the machine's file; where none can be made, every test of the
// program is skipped, each one reported as skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "private_tmp.h"

namespace {

bool g_private_tmp = false;

class PrivateTmp : public ::testing::Environment {
 public:
  // The new /tmp has room for the bodies the transfer tests store there.
  // CORVANE_TEST_PRIVATE_TMP=off takes this machine for one that allows
  // none (the suite's test of the skipping).
  void SetUp() override {
    const char* knob = std::getenv("CORVANE_TEST_PRIVATE_TMP");
    g_private_tmp = (knob == nullptr || std::strcmp(knob, "off") != 0) &&
                    corvane::test::enter_private_tmp("size=2g,mode=1777");
  }
};

// A skip in the environment's set-up would run no test at all and count
// every one as passed; each test is skipped as it starts instead, before
// its fixture is made, so that it is reported (and counted) as skipped.
class SkipWithoutPrivateTmp : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    if (!g_private_tmp) GTEST_SKIP() << "no private /tmp can be made here";
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateTmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);
[[maybe_unused]] const bool kSkipListener =
    (::testing::UnitTest::GetInstance()->listeners().Append(new SkipWithoutPrivateTmp), true);

}  // namespace
