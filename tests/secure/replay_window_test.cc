// The replay window driven by a table of counters: each row offers one
// counter and says whether it is fresh; fresh ones are then accepted.
#include <gtest/gtest.h>

#include "secure/replay_window.h"

namespace corvane::secure {
namespace {

struct Offer {
  std::uint64_t counter;
  bool fresh;
};

void run(const char* name, std::initializer_list<Offer> offers) {
  SCOPED_TRACE(name);
  ReplayWindow w = {};
  std::size_t row = 0;
  for (const Offer& o : offers) {
    SCOPED_TRACE(row++);
    EXPECT_EQ(replay_fresh(w, o.counter), o.fresh) << o.counter;
    if (replay_fresh(w, o.counter)) replay_accept(&w, o.counter);
  }
}

constexpr std::uint64_t W = kReplayWindow;

TEST(ReplayWindow, Table) {
  run("in order, then each again", {{0, true}, {1, true}, {2, true}, {0, false}, {1, false}, {2, false}});
  run("out of order inside the window", {{5, true}, {2, true}, {4, true}, {2, false}, {3, true}, {0, true}});
  run("the edge of the window", {{W + 10, true}, {10, false}, {11, true}, {11, false}, {W + 9, true}});
  run("a jump forgets nothing it should keep",
      {{1, true}, {200, true}, {200 + W - 1, true}, {200, false}, {201, true}});
  // 4097 shares a ring word with 1: the jump must have cleared the old bit.
  run("a ring word reused after a jump", {{1, true}, {4100, true}, {4097, true}, {1, false}});
  run("a jump of many windows", {{3, true}, {10 * W, true}, {10 * W - 3, true}, {3, false}, {10 * W, false}});
  run("the largest counters", {{UINT64_MAX - 1, true}, {UINT64_MAX - 2, true}, {UINT64_MAX - 1, false}});
}

TEST(ReplayWindow, HoldsAtLeast2048) { EXPECT_GE(W, 2048u); }

}  // namespace
}  // namespace corvane::secure
