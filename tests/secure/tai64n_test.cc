// TAI64N stamps: the layout and the order.
#include <gtest/gtest.h>

#include <string>

#include "secure/tai64n.h"
#include "secure_testing.h"

namespace corvane::secure {
namespace {

// Checks stamps made from Unix seconds and nanoseconds against fixed hex, then their strict order.
TEST(Tai64n, LayoutIsTheLabelThenNanosecondsBigEndian) {
  const struct {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    const char* hex;
  } cases[] = {
      {0, 0, "400000000000000a00000000"},
      {1, 1, "400000000000000b00000001"},
      {1735689600, 999999999, "400000006774858a3b9ac9ff"},  // 2025-01-01
  };
  for (const auto& c : cases) {
    std::uint8_t t[kTai64nLen];
    // The label is 2^62 + 10 + seconds, so second 0 ends in 0a.
    tai64n_from_unix(c.seconds, c.nanoseconds, t);
    EXPECT_EQ(test::to_hex(t, kTai64nLen), c.hex);
  }
}

TEST(Tai64n, LaterTimesCompareLater) {
  std::uint8_t a[kTai64nLen], b[kTai64nLen], c[kTai64nLen];
  // One nanosecond before b, yet with the larger nanoseconds field: the seconds must decide.
  tai64n_from_unix(100, 999999999, a);
  tai64n_from_unix(101, 0, b);
  tai64n_from_unix(101, 0, c);
  EXPECT_TRUE(tai64n_later(b, a));
  EXPECT_FALSE(tai64n_later(a, b));
  EXPECT_FALSE(tai64n_later(b, c)) << "the same time is not later";
  std::uint8_t now[kTai64nLen];
  tai64n_now(now);
  // Needs a machine clock later than 101 seconds after the Unix epoch.
  EXPECT_TRUE(tai64n_later(now, b));
}

}  // namespace
}  // namespace corvane::secure
