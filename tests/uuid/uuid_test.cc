// The UUID record: text form, parsing, ordering and hash.
#include <corvane/uuid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uuid_t make(std::uint32_t th, std::uint16_t tl, std::uint8_t family, std::array<std::uint8_t, 7> host,
            std::uint16_t reserved = 0) {
  uuid_t u;
  u.time_high = th;
  u.time_low = tl;
  u.reserved = reserved;
  u.family = family;
  std::memcpy(u.host_part, host.data(), 7);
  return u;
}

const uuid_t kExample = make(0x8F827133, 0x7890, 2, {0xc0, 0xa8, 0x01, 0x0a, 0, 0, 0});

std::string encode(const uuid_t& u) {
  char text[uuid__text_size];
  std::memset(text, 'x', sizeof text);
  uuid__encode(&u, text);
  return std::string(text, strnlen(text, sizeof text));
}

TEST(UuidEncode, WritesTheTextForm) {
  const struct {
    uuid_t uuid;
    const char* text;
  } cases[] = {
      {kExample, "8f8271337890.02.c0.a8.01.0a.00.00.00"},
      {uuid__nil, "000000000000.00.00.00.00.00.00.00.00"},
      {make(0xFFFFFFFF, 0xFFFF, 0xFF, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xFFFF),
       "ffffffffffff.ff.ff.ff.ff.ff.ff.ff.ff"},
      // reserved is not part of the text.
      {make(0x00000001, 0x0002, 3, {4, 5, 6, 7, 8, 9, 0xa}, 0x1234), "000000010002.03.04.05.06.07.08.09.0a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.uuid), c.text);
  }
}

TEST(UuidDecode, AcceptsWhatTheScanPatternAccepts) {
  const struct {
    const char* text;
    uuid_t expected;
  } cases[] = {
      {"8f8271337890.02.c0.a8.01.0a.00.00.00", kExample},
      {"8F8271337890.02.C0.A8.01.0A.00.00.00", kExample},
      // Blanks before any number are skipped, not before a dot.
      {" \t\n\v\f\r8f8271337890.02.c0.a8.01.0a.00.00.00", kExample},
      {"8f827133 7890. 02.\tc0.a8.01.0a.00.00.00", kExample},
      // Each number takes up to its width, so fewer digits are fine.
      {"8f8271337890.2.c0.a8.1.a.0.0.0", kExample},
      {"1 2.3.4.5.6.7.8.9.a", make(1, 2, 3, {4, 5, 6, 7, 8, 9, 0xa})},
      // Text after the last group is ignored, digits beyond its width too.
      {"8f8271337890.02.c0.a8.01.0a.00.00.00 and more", kExample},
      {"8f8271337890.02.c0.a8.01.0a.00.00.00.11", kExample},
      {"8f8271337890.02.c0.a8.01.0a.00.00.0012", kExample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uuid_t got = make(0xDEADBEEF, 0xBEEF, 0xEE, {1, 1, 1, 1, 1, 1, 1}, 0x5555);
    status_t st = 12345;
    uuid__decode(c.text, &got, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0) << encode(got) << " reserved " << got.reserved;
  }
}

TEST(UuidDecode, RejectsAndLeavesTheRecordAlone) {
  const char* cases[] = {
      "",
      "   ",
      "8f8271337890",
      "8f8271337890.02.c0.a8.01.0a.00.00",      // seven groups
      "8f8271337890.02.c0.a8.01.0a.00.00.",     // last group empty
      "8f8271337890 .02.c0.a8.01.0a.00.00.00",  // blank before a dot
      "8f8271337890..02.c0.a8.01.0a.00.00",     // empty group
      "8f8271337890.002.c0.a8.01.0a.00.00.00",  // three digits in a middle group
      "8f827133.7890.02.c0.a8.01.0a.00.00.00",  // time_low missing
      "8f827133789g.02.c0.a8.01.0a.00.00.00",   // not a hex digit
      "8f8271337890:02:c0:a8:01:0a:00:00:00",
      // Signs and hex prefixes are not part of a number.
      "-1 2.3.4.5.6.7.8.9.a",
      "+1 2.3.4.5.6.7.8.9.a",
      "1 -2.3.4.5.6.7.8.9.a",
      "1 2.3.4.5.6.7.8.9.-a",
      "0x8f827133 0x7890.02.c0.a8.01.0a.00.00.00",
      "1 2.0x3.4.5.6.7.8.9.a",
  };
  const uuid_t before = make(0xDEADBEEF, 0xBEEF, 0xEE, {1, 2, 3, 4, 5, 6, 7}, 0x5555);
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    uuid_t got = before;
    status_t st = 0;
    uuid__decode(text, &got, &st);
    EXPECT_EQ(st, 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
  }
}

TEST(UuidDecode, RoundTripsEncodedRecords) {
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    uuid_t u = make(static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng()),
                    static_cast<std::uint8_t>(rng()), {});
    for (auto& b : u.host_part) b = static_cast<std::uint8_t>(rng());
    const std::string text = encode(u);
    uuid_t back;
    status_t st = 1;
    uuid__decode(text.c_str(), &back, &st);
    ASSERT_EQ(st, 0u) << text;
    ASSERT_EQ(uuid__equal(&u, &back), 1) << text;
  }
}

TEST(UuidCmp, OrdersByTheByteForm) {
  const struct {
    uuid_t a, b;
    int expected;
  } cases[] = {
      {make(0x01000000, 0, 0, {}), make(0x02000000, 0, 0, {}), -1},
      {make(0x02000000, 0, 0, {}), make(0x01000000, 0, 0, {}), 1},
      // Most significant byte first, whatever the host order: 0x0100 > 0x00FF.
      {make(0, 0x0100, 0, {}), make(0, 0x00FF, 0, {}), 1},
      {make(0x000000FF, 0, 0, {}), make(0x00000100, 0, 0, {}), -1},
      {make(0, 0, 0, {}, 0x0001), make(0, 0, 0, {}, 0x0100), -1},
      {make(0, 0, 7, {}), make(0, 0, 2, {}), 5},
      {make(0, 0, 0, {0, 0, 0, 0, 0, 0, 0}), make(0, 0, 0, {0, 0, 0, 0, 0, 0, 0xFF}), -255},
      // The first difference decides, not the larger one later.
      {make(0x10000000, 0, 0, {0xFF}), make(0x0F000000, 0, 0, {0x00}), 1},
      {kExample, kExample, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode(c.a) + " vs " + encode(c.b));
    EXPECT_EQ(uuid__cmp(&c.a, &c.b), c.expected);
    EXPECT_EQ(uuid__equal(&c.a, &c.b), c.expected == 0 ? 1 : 0);
  }
  EXPECT_EQ(uuid__cmp(&uuid__nil, &uuid__nil), 0);
  EXPECT_EQ(uuid__equal(&uuid__nil, &uuid__nil), 1);
}

TEST(UuidCmp, SortsLikeTheText) {
  // For records with reserved 0 the text is the byte form in hex, so sorting
  // by uuid__cmp and by the text must agree.
  std::mt19937 rng(11);
  std::vector<uuid_t> v;
  for (int i = 0; i < 300; ++i) {
    uuid_t u = make(static_cast<std::uint32_t>(rng() % 4) << 24, static_cast<std::uint16_t>(rng() % 3 * 0x00FF),
                    static_cast<std::uint8_t>(rng() % 2), {});
    u.host_part[6] = static_cast<std::uint8_t>(rng());
    v.push_back(u);
  }
  std::sort(v.begin(), v.end(), [](const uuid_t& a, const uuid_t& b) { return uuid__cmp(&a, &b) < 0; });
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LE(encode(v[i - 1]), encode(v[i]));
}

TEST(UuidHash, FoldsTheByteFormWords) {
  const struct {
    uuid_t uuid;
    unsigned hash16;  // the value before the modulus
  } cases[] = {
      {uuid__nil, 0},
      {kExample, 0x26E0},
      {make(0x00000001, 0, 0, {}), 1},
      {make(0x00010000, 0, 0, {}), 1},
      {make(0, 0x0001, 0, {}), 1},
      {make(0, 0, 0, {}, 0x0001), 1},
      {make(0, 0, 1, {}), 0x0100},
      {make(0, 0, 0, {0, 0, 0, 0, 0, 0, 1}), 1},
      {make(0, 0, 0, {0, 0, 0, 1, 0, 0, 0}), 0x0100},
      {make(0x12345678, 0x1234, 0, {}, 0x5678), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encode(c.uuid));
    for (unsigned m : {1u, 7u, 1000u, 65536u, 65537u, UINT_MAX}) {
      EXPECT_EQ(uuid__hash(&c.uuid, m), c.hash16 % m) << "modulus " << m;
    }
  }
}

}  // namespace
