// The listener's acknowledgement ranges, from a call's bitmap of arrived
// fragments, without sockets.
#include "transfer/session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace corvane::transfer;

struct Case {
  const char* name;
  std::uint32_t frags;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> arrived;  // runs [start, end)
  std::uint32_t asking;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// Every other fragment from `from` up to `to`: runs of one.
std::vector<std::pair<std::uint32_t, std::uint32_t>> singles(std::uint32_t from, std::uint32_t to) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
  for (std::uint32_t f = from; f < to; f += 2) v.push_back({f, f + 1});
  return v;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> concat(std::vector<std::pair<std::uint32_t, std::uint32_t>> a,
                                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The asking fragment's run first, then the runs just below it (half the
// ranges at most), then the oldest from the cumulative point; each once.
TEST(AckRanges, AskingRunThenBelowThenOldest) {
  const Case cases[] = {
      {"below it, descending", 100, {{0, 10}, {12, 15}, {20, 30}, {31, 32}, {40, 50}}, 45,
       {{40, 50}, {31, 32}, {20, 30}, {12, 15}}},
      {"asked below cum: ascending only", 100, {{0, 10}, {12, 15}, {20, 30}}, 3, {{12, 15}, {20, 30}}},
      {"asked in a hole: ascending only", 100, {{0, 10}, {12, 15}, {20, 30}}, 17, {{12, 15}, {20, 30}}},
      {"run ending at the call's end", 70, {{0, 1}, {5, 64}, {66, 70}}, 69, {{66, 70}, {5, 64}}},
      {"across words", 300, {{0, 2}, {63, 65}, {127, 200}, {250, 300}}, 299, {{250, 300}, {127, 200}, {63, 65}}},
      {"many runs: 8 near the asking one, 8 oldest", 200, concat(singles(1, 81), {{150, 160}}), 155,
       {{150, 160},
        {79, 80}, {77, 78}, {75, 76}, {73, 74}, {71, 72}, {69, 70}, {67, 68},
        {1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<CallSlot>();
    s->shape.frags = c.frags;
    for (const auto& [a, b] : c.arrived) {
      for (std::uint32_t f = a; f < b; ++f) set_bit(s.get(), f);
    }
    s->cum = find_bit(*s, 0, c.frags, false);
    AckRange out[kMaxRanges];
    const std::uint16_t n = session_ranges(*s, c.asking, out);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (std::uint16_t i = 0; i < n; ++i) got.push_back({out[i].start, out[i].end});
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
