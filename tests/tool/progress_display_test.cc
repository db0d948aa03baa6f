// The progress display's texts.
#include "progress_display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using corvane::tool::format_binary_size;
using corvane::tool::format_progress;
using corvane::tool::kProgressTextSize;
using corvane::tool::ProgressSnapshot;
using corvane::tool::RateWindow;

// Compares the size texts and the progress lines with exact strings, in the two forms a line can
// take: a plain one that ends in a newline, and one for a terminal that starts with a carriage
// return and overwrites the last. In the terminal form each call needs the width of the line
// before it, so the last test passes every width it gets on to the next call. The constants keep
// byte counts and nanoseconds readable.
constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
constexpr std::uint64_t kSecond = 1'000'000'000;

std::string text(const ProgressSnapshot& s, std::size_t previous = 0, std::size_t* width_out = nullptr) {
  char out[kProgressTextSize];
  // Filling the buffer leaves no stray zero byte behind the text, so the length check below fails
  // if the terminator is missing or misplaced.
  std::memset(out, 'X', sizeof out);
  std::size_t width = 0;
  const std::size_t len = format_progress(s, previous, out, &width);
  EXPECT_EQ(len, std::strlen(out));
  if (width_out != nullptr) *width_out = width;
  return std::string(out, len);
}

TEST(ProgressSize, BinaryUnitsWithOneTruncatedDecimal) {
  const struct {
    // Sizes are cut, not rounded: one byte short of a MiB is 1023.9 KiB and not 1024.0 KiB. TiB is
    // the largest unit, so the largest count, one byte short of 16777216 TiB, runs to eight digits
    // before the point.
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1023.9 KiB"},
      {kMiB, "1.0 MiB"},
      {5 * kMiB + kMiB / 2, "5.5 MiB"},
      {kGiB, "1.0 GiB"},
      {3 * kGiB + kGiB / 10 * 9, "3.8 GiB"},  // 3.899... is truncated
      {kGiB * 1024, "1.0 TiB"},
      {UINT64_MAX, "16777215.9 TiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The longest text in the table, "16777215.9 TiB", takes 14 characters and a terminator.
    char out[16];
    EXPECT_EQ(format_binary_size(c.bytes, out), std::strlen(c.want));
    EXPECT_STREQ(out, c.want);
  }
}

TEST(ProgressLine, PlainLinesForALogOrAPipe) {
  const struct {
    // In order: the command, bytes done, total, whether the total is known, nanoseconds passed,
    // resends, and whether the line goes to a terminal.
    ProgressSnapshot s;
    // In the 1001 GiB row, 1000 GiB are left at 10 seconds each: 10000 s, or 2:46:40. Its rate is
    // 107374182 bytes per second, just under 102.4 MiB, hence 102.3. In the row with one
    // nanosecond over a second, slightly more than 2 s remain, which rounds up to 0:03.
    const char* want;
  } cases[] = {
      {{"send", 5 * kMiB, 10 * kMiB, true, 2 * kSecond, 3, false},
       "corvane send: 50% 5.0 MiB of 10.0 MiB, 2.5 MiB/s, 3 resends, 0:02 left\n"},
      {{"send", 0, 10 * kMiB, true, kSecond, 0, false},
       "corvane send: 0% 0 B of 10.0 MiB, 0 B/s, 0 resends, --:-- left\n"},
      {{"send", 10 * kMiB, 10 * kMiB, true, 4 * kSecond, 1, false},
       "corvane send: 100% 10.0 MiB of 10.0 MiB, 2.5 MiB/s, 1 resend, 0:00 left\n"},
      // The time left rounds up, and reaches hours.
      {{"send", 1 * kMiB, 3 * kMiB, true, kSecond + 1, 0, false},
       "corvane send: 33% 1.0 MiB of 3.0 MiB, 1023.9 KiB/s, 0 resends, 0:03 left\n"},
      {{"send", kGiB, 1001 * kGiB, true, 10 * kSecond, 12, false},
       "corvane send: 0% 1.0 GiB of 1001.0 GiB, 102.3 MiB/s, 12 resends, 2:46:40 left\n"},
      // A listener that does not know the total yet.
      {{"listen", 1536, 0, false, kSecond / 2, 0, false}, "corvane listen: 1.5 KiB, 3.0 KiB/s, 0 resends\n"},
      // No time yet, an empty body, a count past the total.
      {{"send", 0, 0, true, 0, 0, false}, "corvane send: 100% 0 B of 0 B, -- B/s, 0 resends, 0:00 left\n"},
      {{"send", 12, 10, true, kSecond, 0, false}, "corvane send: 100% 12 B of 10 B, 12 B/s, 0 resends, 0:00 left\n"},
      // Large counts do not overflow: a rate too large to count stays the
      // largest count.
      {{"send", kGiB * 1024, 2 * kGiB * 1024, true, 1, 0, false},
       "corvane send: 50% 1.0 TiB of 2.0 TiB, 16777215.9 TiB/s, 0 resends, 0:01 left\n"},
      {{"send", UINT64_MAX / 2, UINT64_MAX, true, 1, 0, false},
       "corvane send: 49% 8388607.9 TiB of 16777215.9 TiB, 16777215.9 TiB/s, 0 resends, 0:01 left\n"},
      {{"a-very-long-name-cut-here", 0, 0, false, 0, 0, false}, "corvane a-very-long-name: 0 B, -- B/s, 0 resends\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::size_t width = 0;
    EXPECT_EQ(text(c.s, 200, &width), c.want) << "a plain line never pads";
    // The width leaves out the closing newline.
    EXPECT_EQ(width, std::strlen(c.want) - 1);
  }
}

TEST(ProgressLine, OnATerminalOneLineRewrittenInPlace) {
  ProgressSnapshot s{"send", 0, 10 * kMiB, true, kSecond, 0, true};
  std::size_t width = 0;
  const std::string first = text(s, 0, &width);
  // On a terminal the percentage is padded to three places, so the text after it does not shift as
  // the number grows.
  EXPECT_EQ(first, "\rcorvane send:   0% 0 B of 10.0 MiB, 0 B/s, 0 resends, --:-- left");
  // The carriage return takes no column and is not counted in the width.
  EXPECT_EQ(width, first.size() - 1);

  // A longer line needs no blanks after it.
  s.done = 5 * kMiB + 300;
  s.elapsed_ns = 2 * kSecond;
  s.resends = 1234;
  std::size_t width2 = 0;
  const std::string second = text(s, width, &width2);
  EXPECT_EQ(second, "\rcorvane send:  50% 5.0 MiB of 10.0 MiB, 2.5 MiB/s, 1234 resends, 0:02 left");
  EXPECT_GT(width2, width);

  // A shorter one covers what the longer one left with blanks.
  s.done = 10 * kMiB;
  s.elapsed_ns = 4 * kSecond;
  s.resends = 1;
  std::size_t width3 = 0;
  const std::string third = text(s, width2, &width3);
  const std::string body = "corvane send: 100% 10.0 MiB of 10.0 MiB, 2.5 MiB/s, 1 resend, 0:00 left";
  // "1 resend" is four characters shorter than "1234 resends" and "10.0" one longer than "5.0", so
  // three blanks are needed to cover the old line.
  EXPECT_EQ(third, "\r" + body + std::string(width2 - body.size(), ' '));
  // The blanks are left out of the width, so the next line has to cover only the visible text.
  EXPECT_EQ(width3, body.size());
  EXPECT_EQ(third.find('\n'), std::string::npos);

  // The padding never runs past the buffer.
  const std::string padded = text(s, 10'000);
  // However wide the previous line is said to be, one byte stays free for the terminator.
  EXPECT_EQ(padded.size(), kProgressTextSize - 1);
}

// A listener's line: the file it names, cut first to keep the line within
// the terminal's width less one column (no line wraps), the rate over the
// last seconds and the time left at it.
TEST(ProgressDisplay, ListenerLineFitsTheWidthAndNamesTheFile) {
  ProgressSnapshot s{};
  s.who = "listen";
  s.done = 135 * kMiB;
  s.total = 300 * kMiB;
  s.total_known = true;
  s.resends = 2;
  s.count_name = "duplicate";
  s.rate_known = true;
  s.rate = 40 * kMiB;
  const std::string counts = " 45% 135.0 MiB of 300.0 MiB, 40.0 MiB/s, 2 duplicates, 0:05 left";
  const std::string compact = "45%, 40.0 MiB/s, 0:05 left";
  const std::string long_name = "a-rather-long-name-for-a-body.tar";
  const struct {
    const char* name;
    std::uint32_t others;
    std::size_t columns;
    std::string want;  // the visible line
    std::size_t width = 0;  // its columns, when not its length
  } cases[] = {
      {"backup.tar", 0, 0, "corvane listen: backup.tar " + counts},
      {"backup.tar", 0, 120, "corvane listen: backup.tar " + counts},
      {"backup.tar", 2, 120, "corvane listen: backup.tar (+2 more) " + counts},
      {nullptr, 0, 120, "corvane listen: " + counts},
      {"", 0, 120, "corvane listen: " + counts},
      // The name whole at 115 columns (114 characters), cut with "..." below.
      {long_name.c_str(), 0, 115, "corvane listen: " + long_name + " " + counts},
      {long_name.c_str(), 0, 114, "corvane listen: a-rather-long-name-for-a-body... " + counts},
      // Characters are cut whole; a wide one takes two columns.
      {"caf\xc3\xa9-\xc3\xa9t\xc3\xa9-d\xc3\xa9\x63\x65mbre.tar", 0, 100,
       "corvane listen: caf\xc3\xa9-\xc3\xa9t\xc3\xa9-d\xc3\xa9\x63\x65mb... " + counts, 99},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", 0, 100,
       "corvane listen: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4... " + counts, 98},
      // Narrower: the short counts make room for the name, 59 characters at
      // 60 columns; narrower still, no name, and at last the line is cut.
      {long_name.c_str(), 0, 60, "corvane listen: a-rather-long... " + compact},
      {long_name.c_str(), 3, 60, "corvane listen: a-r... (+3 more) " + compact},
      {nullptr, 0, 60, "corvane listen: " + compact},
      {"backup.tar", 0, 40, ("corvane listen: " + compact).substr(0, 39)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " " + (c.name != nullptr ? c.name : "(null)"));
    s.name = c.name;
    s.others = c.others;
    s.columns = c.columns;
    s.terminal = true;
    std::size_t width = 0;
    EXPECT_EQ(text(s, 0, &width), "\r" + c.want);
    EXPECT_EQ(width, c.width != 0 ? c.width : c.want.size());
    if (c.columns != 0) {
      EXPECT_LT(width, c.columns);
    }
  }
}

TEST(ProgressDisplay, TimeLeftFollowsTheRateShown) {
  ProgressSnapshot s{};
  s.who = "listen";
  s.total_known = true;
  s.total = 100 * kMiB;
  s.count_name = "duplicate";
  s.rate_known = true;
  const struct {
    std::uint64_t done;
    std::uint64_t rate;
    const char* want;
  } cases[] = {
      {0, 0, "corvane listen: 0% 0 B of 100.0 MiB, 0 B/s, 0 duplicates, --:-- left\n"},
      {50 * kMiB, 10 * kMiB, "corvane listen: 50% 50.0 MiB of 100.0 MiB, 10.0 MiB/s, 0 duplicates, 0:05 left\n"},
      {50 * kMiB, 3 * kMiB, "corvane listen: 50% 50.0 MiB of 100.0 MiB, 3.0 MiB/s, 0 duplicates, 0:17 left\n"},
      {100 * kMiB, 0, "corvane listen: 100% 100.0 MiB of 100.0 MiB, 0 B/s, 0 duplicates, 0:00 left\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    s.done = c.done;
    s.rate = c.rate;
    EXPECT_EQ(text(s), c.want);
  }
}

TEST(ProgressDisplay, RateOverTheLastSamplesOnly) {
  RateWindow w;
  std::uint64_t rate = 0;
  EXPECT_FALSE(w.rate(&rate));
  w.add(0, 0);
  EXPECT_FALSE(w.rate(&rate));
  // 10 MiB a second for ten seconds, then 1 MiB a second: five seconds on,
  // the early samples are forgotten.
  std::uint64_t total = 0;
  for (int i = 1; i <= 10; ++i) w.add(i * kSecond, total += 10 * kMiB);
  ASSERT_TRUE(w.rate(&rate));
  EXPECT_EQ(rate, 10 * kMiB);
  for (int i = 11; i <= 13; ++i) w.add(i * kSecond, total += kMiB);
  ASSERT_TRUE(w.rate(&rate));
  EXPECT_EQ(rate, (2 * 10 * kMiB + 3 * kMiB) / 5);
  for (int i = 14; i <= 15; ++i) w.add(i * kSecond, total += kMiB);
  ASSERT_TRUE(w.rate(&rate));
  EXPECT_EQ(rate, kMiB);
  w.reset();
  EXPECT_FALSE(w.rate(&rate));
}

}  // namespace
