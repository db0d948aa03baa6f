// The order of an acknowledgement's ranges, as both ends hold it: the
// listener's lists keep it, the decoder refuses what breaks it, and what a
// list leaves unsaid is never a fragment that arrived shown missing.
#include "transfer/ack_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "transfer/codec.h"
#include "transfer/session.h"

namespace {

using namespace corvane::transfer;

// Descending single fragments from `top`, `count` of them, two apart.
std::vector<AckRange> descending(std::uint16_t top, int count) {
  std::vector<AckRange> v;
  for (int i = 0; i < count; ++i) {
    const auto s = static_cast<std::uint16_t>(top - 2 * i);
    v.push_back({s, static_cast<std::uint16_t>(s + 1)});
  }
  return v;
}

// Ascending single fragments from `from`, two apart.
std::vector<AckRange> ascending(std::uint16_t from, int count) {
  std::vector<AckRange> v;
  for (int i = 0; i < count; ++i) {
    const auto s = static_cast<std::uint16_t>(from + 2 * i);
    v.push_back({s, static_cast<std::uint16_t>(s + 1)});
  }
  return v;
}

std::vector<AckRange> operator+(std::vector<AckRange> a, const std::vector<AckRange>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

AckBody ack_of(std::uint16_t cum, const std::vector<AckRange>& ranges) {
  AckBody a{64, cum, static_cast<std::uint16_t>(ranges.size()), 944, 100, 1, 0, 2, {}};
  for (std::size_t i = 0; i < ranges.size() && i < kMaxRanges; ++i) a.range[i] = ranges[i];
  return a;
}

// Lists over a call of 100 fragments, 0..4 arrived: in_call whether the
// order holds for that call, decodes whether decode_ack (which knows no
// call's length) takes it.
TEST(AckRanges, OrderHeldOrRefused) {
  const std::vector<AckRange> full = descending(90, 8) + ascending(6, 8);
  const struct {
    const char* what;
    std::vector<AckRange> ranges;
    bool in_call;
    bool decodes;
  } cases[] = {
      {"none", {}, true, true},
      {"the oldest part alone, ascending", {{6, 8}, {10, 12}}, true, true},
      {"a near part alone", {{50, 60}}, true, true},
      {"a near part descending, then the oldest", {{50, 60}, {40, 45}, {6, 8}, {10, 12}}, true, true},
      {"a full list: half near, half oldest", full, true, true},
      {"a range ending at the call's end", {{90, 100}, {6, 7}}, true, true},
      {"a range past the call", {{90, 101}}, false, true},
      {"a range past any call", {{90, 32768}}, false, false},
      {"a range at the cumulative point", {{5, 8}}, false, false},
      {"a range below it", {{2, 3}}, false, false},
      {"an empty range", {{7, 7}}, false, false},
      {"ranges overlapping, ascending", {{6, 10}, {8, 12}}, false, false},
      {"ranges overlapping, the second inside the first", {{50, 60}, {55, 58}}, false, false},
      {"the same range twice", {{50, 60}, {50, 60}}, false, false},
      {"the near part not descending", {{50, 60}, {70, 72}, {6, 8}}, false, false},
      {"the oldest part not ascending", {{50, 60}, {6, 8}, {12, 14}, {10, 11}}, false, false},
      {"the oldest part reaching above the near part", {{50, 60}, {6, 8}, {70, 72}}, false, false},
      {"a near part of more than half", descending(90, 9) + std::vector<AckRange>{{6, 7}}, false, false},
      {"all descending, more than half", descending(90, 10), false, false},
  };
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.ranges.size(), kMaxRanges);
    EXPECT_EQ(ack_ranges_ordered(5, c.ranges.data(), c.ranges.size(), 100), c.in_call);
    unsigned char body[kAckMaxSize];
    const std::size_t len = encode_ack(ack_of(5, c.ranges), body);
    AckBody got{};
    EXPECT_EQ(decode_ack(body, len, local, &got), c.decodes);
  }
  EXPECT_FALSE(ack_ranges_ordered(101, nullptr, 0, 100)) << "a cumulative point past the call";
}

// What a full list leaves unsaid lies between its two parts; a shorter one
// says everything below its top.
TEST(AckRanges, UnsaidBetweenThePartsOfAFullList) {
  const std::vector<AckRange> near = descending(90, 8);  // 90 down to 76
  const std::vector<AckRange> oldest = ascending(6, 8);  // 6 up to 20
  const struct {
    const char* what;
    std::vector<AckRange> ranges;
    AckUnsaid unsaid;
  } cases[] = {
      {"none", {}, {5, 0, 0}},
      {"short", {{50, 60}, {6, 8}}, {60, 0, 0}},
      {"full, both parts", near + oldest, {91, 21, 76}},
      {"full, a near part of one", descending(90, 1) + ascending(6, 15), {91, 35, 90}},
      {"full, the oldest part alone", ascending(6, 16), {37, 37, 37}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AckUnsaid u = ack_ranges_unsaid(5, c.ranges.data(), c.ranges.size());
    EXPECT_EQ(u.top, c.unsaid.top);
    EXPECT_EQ(u.gap_lo, c.unsaid.gap_lo);
    EXPECT_EQ(u.gap_hi, c.unsaid.gap_hi);
  }
}

// Over random calls, whatever the listener lists keeps the order, crosses
// the wire unchanged, lists maximal runs of arrivals (the causing one
// first), and shows missing only fragments that are.
TEST(AckRanges, EveryListenerListKeepsTheOrder) {
  std::mt19937 rng(21);
  auto slot = std::make_unique<CallSlot>();
  const std::uint8_t local = rpc__local_drep.int_char_rep;
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const std::uint32_t frags = trial % 3 == 0 ? 1 + rng() % kMaxFragsPerCall : 1 + rng() % 300;
    *slot = CallSlot{};
    slot->shape.frags = frags;
    // Runs and holes of random lengths, some calls dense, some sparse.
    const std::uint32_t run_max = 1 + rng() % 12;
    const std::uint32_t hole_max = 1 + rng() % 12;
    std::uint32_t f = rng() % 3 == 0 ? 0 : rng() % (hole_max + 1);
    while (f < frags) {
      for (std::uint32_t end = f + 1 + rng() % run_max; f < end && f < frags; ++f) set_bit(slot.get(), f);
      f += 1 + rng() % hole_max;
    }
    slot->cum = find_bit(*slot, 0, frags, false);
    const std::uint32_t asking = rng() % (frags + 1);
    AckRange out[kMaxRanges];
    const std::uint16_t n = session_ranges(*slot, asking, out);
    ASSERT_TRUE(ack_ranges_ordered(slot->cum, out, n, frags));

    AckBody a = ack_of(static_cast<std::uint16_t>(slot->cum), std::vector<AckRange>(out, out + n));
    unsigned char body[kAckMaxSize];
    const std::size_t len = encode_ack(a, body);
    // As this host wrote it, and as a host of the other byte order would.
    unsigned char other[kAckMaxSize];
    std::memcpy(other, body, len);
    std::reverse(other, other + 4);
    for (std::size_t at = 4; at < len; at += 2) {
      if (at != 14) std::swap(other[at], other[at + 1]);
    }
    for (const auto& [bytes, drep0] : {std::pair{body, local}, std::pair{other, std::uint8_t(local ^ 0x10)}}) {
      AckBody got{};
      ASSERT_TRUE(decode_ack(bytes, len, drep0, &got));
      ASSERT_EQ(got.window, a.window);
      ASSERT_EQ(got.ranges, n);
      for (std::uint16_t i = 0; i < n; ++i) {
        ASSERT_EQ(got.range[i].start, out[i].start);
        ASSERT_EQ(got.range[i].end, out[i].end);
      }
    }

    std::vector<bool> listed(frags, false);
    for (std::uint16_t i = 0; i < n; ++i) {
      ASSERT_FALSE(bit_set(*slot, out[i].start - 1u)) << "a run starts after a hole";
      ASSERT_TRUE(out[i].end == frags || !bit_set(*slot, out[i].end)) << "a run ends at a hole";
      for (std::uint32_t g = out[i].start; g < out[i].end; ++g) {
        ASSERT_TRUE(bit_set(*slot, g)) << "listed but not arrived: " << g;
        listed[g] = true;
      }
    }
    if (asking > slot->cum && asking < frags && bit_set(*slot, asking)) {
      ASSERT_GT(n, 0);
      ASSERT_TRUE(out[0].start <= asking && asking < out[0].end) << "the causing run first";
    }
    const AckUnsaid u = ack_ranges_unsaid(slot->cum, out, n);
    for (std::uint32_t g = slot->cum; g < u.top; ++g) {
      const bool unsaid = g >= u.gap_lo && g < u.gap_hi;
      ASSERT_TRUE(unsaid || listed[g] || !bit_set(*slot, g)) << "shown missing but arrived: " << g;
    }
  }
}

}  // namespace
