// Linked into the test programs whose tests run transfers (the corvane
// program's send, listen and demo, and the engine itself): every one of them
// draws activity UUIDs, which go through the host's shared last-identifier
// file under /tmp. The whole test program runs with a /tmp of its own, so no
// test touches the machine's file; where none can be made, the tests are
// skipped.
#include <gtest/gtest.h>

#include "private_tmp.h"

namespace {

class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    // Room for the bodies the transfer tests store there.
    if (!corvane::test::enter_private_tmp("size=2g,mode=1777")) GTEST_SKIP() << "no private /tmp can be made here";
  }
};

[[maybe_unused]] ::testing::Environment* const kPrivateTmp = ::testing::AddGlobalTestEnvironment(new PrivateTmp);

}  // namespace
