// Dates and times.
#include <corvane/dates.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "capture.h"
#include "fault_stream.h"
#include "support/dates_internal.h"

namespace {

using corvane::support::date_old_fmt;

// Checks the date and time functions against tables of worked cases, against the C library's own
// conversions and, for 16-bit date values, by a round trip through text. Dates count days from
// 12/28/1986 and wrap around; times are unsigned 32-bit seconds from 1970, and k2p31 is the first
// that a signed 32-bit number cannot hold. Two pieces of process-wide state matter: the time zone,
// which TimeZone sets and restores, and the parser's remembered format, which DateParse resets
// around each test. The last test converts times under a stream of interrupts in a child process.
constexpr std::uint32_t k2p31 = 0x80000000u;

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old text is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset then makes the C library take up the new zone at once, since localtime_r need not look
    // at TZ itself.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Kept apart from the text because an empty TZ and an unset one are different settings: empty
  // means UTC, unset means the system's default zone.
  bool had_ = false;
};

// Each test starts as a process that has not parsed a date yet, with the
// format variable present or not as it chooses, and leaves things so.
class DateParse : public ::testing::Test {
 protected:
  void SetUp() override { use_old_format(false); }
  void TearDown() override { use_old_format(false); }
  static void use_old_format(bool old) {
    // -1 makes the next parse look at the environment again; the parse then leaves 0 for the
    // month-first format or 1 for the year-first one. Without this reset a test would inherit the
    // format chosen by an earlier one.
    date_old_fmt = -1;
    if (old) {
      setenv("KALVET_DATE_FORMAT_OLD", "", 1);
    } else {
      unsetenv("KALVET_DATE_FORMAT_OLD");
    }
  }
};

std::string date_text(std::uint16_t d) {
  char buffer[30];
  date_to_string(buffer, d);
  return buffer;
}

// ---------------------------------------------------------------- calendar

TEST(DatesCalendar, LeapYearsEveryFourthYear) {
  struct Case {
    int year, month, days;
  };
  // Years are written in full here, while data_to_date takes them less 1900. The Gregorian
  // calendar gives February 28 days in 1900 and 2100; this one gives 29. Months 0 and 13 have no
  // days.
  const Case cases[] = {{1900, 2, 29}, {2000, 2, 29}, {2100, 2, 29}, {1999, 2, 28}, {1998, 1, 31},
                        {1998, 4, 30}, {1998, 12, 31}, {1998, 0, 0},  {1998, 13, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(days_in_month(c.year, c.month), c.days);
  }
  EXPECT_EQ(days_in_year(1900), 366);
  EXPECT_EQ(days_in_year(1996), 366);
  EXPECT_EQ(days_in_year(1999), 365);
}

TEST(DatesCalendar, DataToDate) {
  struct Case {
    int year, month, day;
    int ok;
    std::uint16_t value;
  };
  // The value is the day number from 1970-01-01 less 6205, modulo 65536. So 1970-01-01 is 65536 -
  // 6205 = 59331, and 1986-12-27 is -1, or 65535. For 60/3/1 only 31 + 29 = 60 days count, and 60
  // - 6205 + 65536 = 59391.
  const Case cases[] = {
      {98, 1, 15, 1, 4036},   {86, 12, 28, 1, 0},    {70, 1, 1, 1, 59331}, {86, 12, 27, 1, 65535},
      {249, 6, 5, 1, 59330},  {100, 2, 29, 1, 4811}, {200, 2, 29, 1, 41336},
      {60, 3, 1, 1, 59391},   // before 1970: no years counted, February of 1960 has 29 days
      {98, 4, 31, 0, 0},      {98, 0, 1, 0, 0},      {98, 13, 1, 0, 0},    {98, 2, 29, 0, 0},
      {98, 1, 0, 0, 0},       {98, 1, 32, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "/" + std::to_string(c.month) + "/" + std::to_string(c.day));
    // A marker that a refused date must leave in place: the check below expects it back whenever
    // the result is 0.
    std::uint16_t value = 0xBEEF;
    EXPECT_EQ(data_to_date(c.year, c.month, c.day, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 0xBEEF);
  }
}

TEST(DatesCalendar, DateToString) {
  struct Case {
    std::uint16_t value;
    const char* text;
  };
  const Case cases[] = {{4036, "01/15/1998"}, {0, "12/28/1986"},     {59331, "01/01/1970"},
                        {59330, "06/05/2149"}, {65535, "12/27/1986"}, {4811, "02/29/2000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(date_text(c.value), c.text);
  }
}

// Every date value's text parses back to the same value.
// One q5_parse_date case: the text, the result and, on success, the fields.
struct ParseCase {
  const char* text;
  int result, year, month, day;
};

template <std::size_t N>
void check_parses(const ParseCase (&cases)[N]) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -7, so a successful parse that failed to store a field would show. After a
    // refusal the fields are not looked at.
    int y = -7, m = -7, d = -7;
    EXPECT_EQ(q5_parse_date(c.text, &y, &m, &d), c.result);
    if (c.result == 0) {
      EXPECT_EQ(y, c.year);
      EXPECT_EQ(m, c.month);
      EXPECT_EQ(d, c.day);
    }
  }
}

TEST_F(DateParse, EveryDateValueRoundTrips) {
  // The counter is wider than the date value: a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (unsigned v = 0; v <= 0xFFFF; ++v) {
    const auto d = static_cast<std::uint16_t>(v);
    const std::string text = date_text(d);
    std::uint16_t back = 0;
    ASSERT_EQ(string_to_date(text.c_str(), &back), 1) << text;
    ASSERT_EQ(back, d) << text;
  }
}

// ---------------------------------------------------------------- parsing

TEST_F(DateParse, NewFormatMonthFirst) {
  // The year needs its century: 2005 comes back as 105, years since 1900, while 12/31/98 is
  // refused.
  const ParseCase cases[] = {
      {"12/31/1998", 0, 98, 12, 31}, {"01/15/2005", 0, 105, 1, 15}, {"1/2/1970", 0, 70, 1, 2},
      {"02/30/1998", 0, 98, 2, 30},  // day checked against the month later
      {"12/31/98", 255, 0, 0, 0},    {"13/01/1998", 255, 0, 0, 0},  {"12/31", 255, 0, 0, 0},
      {"", 255, 0, 0, 0},            {"junk", 255, 0, 0, 0},        {"98 12 31", 255, 0, 0, 0},
  };
  check_parses(cases);
  EXPECT_EQ(date_old_fmt, 0);
}

TEST_F(DateParse, OldFormatYearFirst) {
  use_old_format(true);
  // Blanks and slashes both separate the fields, and leading blanks are skipped. The year may be
  // full or less 1900: 98 and 1998 both give 98, and 105 means 2005.
  const ParseCase cases[] = {
      {"98 12 31", 0, 98, 12, 31},  {"98/12/31", 0, 98, 12, 31}, {"1998/12/31", 0, 98, 12, 31},
      {"  105 1 2", 0, 105, 1, 2},  {"12/31/1998", 255, 0, 0, 0}, {"98 12", 255, 0, 0, 0},
      {"-1 1 1", 255, 0, 0, 0},     {"", 255, 0, 0, 0},
  };
  check_parses(cases);
  EXPECT_EQ(date_old_fmt, 1);
}

TEST_F(DateParse, FormatVariableIsReadOnce) {
  int y, m, d;
  EXPECT_EQ(q5_parse_date("12/31/1998", &y, &m, &d), 0);
  // The parse above has already settled on month first, so setting the variable now changes
  // nothing. The second half shows the reverse: once year first is chosen, removing the variable
  // does not undo it.
  setenv("KALVET_DATE_FORMAT_OLD", "1", 1);
  EXPECT_EQ(q5_parse_date("12/31/1998", &y, &m, &d), 0);
  EXPECT_EQ(q5_parse_date("98 12 31", &y, &m, &d), 255);

  use_old_format(true);
  EXPECT_EQ(q5_parse_date("98 12 31", &y, &m, &d), 0);
  unsetenv("KALVET_DATE_FORMAT_OLD");
  EXPECT_EQ(q5_parse_date("98 12 31", &y, &m, &d), 0);
  EXPECT_EQ(date_old_fmt, 1);
}

TEST_F(DateParse, StringToDateAndTime) {
  std::uint16_t value = 0xBEEF;
  EXPECT_EQ(string_to_date("01/15/1998", &value), 1);
  EXPECT_EQ(value, 4036);
  value = 0xBEEF;
  // q5_parse_date accepts this text, so the refusal comes from the later step that turns the
  // fields into a date value. Neither this failure nor the next may touch the marker.
  EXPECT_EQ(string_to_date("02/30/1998", &value), 0);
  EXPECT_EQ(string_to_date("nonsense", &value), 0);
  EXPECT_EQ(value, 0xBEEF);

  std::tm tm{};
  tm.tm_year = 98;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  EXPECT_EQ(string_to_time("01/15/1998"), static_cast<std::uint32_t>(timegm(&tm)));
  // Midnight on 2038-01-20 is 2147558400, above 2^31 - 1, so the result is right only as an
  // unsigned number.
  tm.tm_year = 138;
  tm.tm_mon = 0;
  tm.tm_mday = 20;
  EXPECT_EQ(string_to_time("01/20/2038"), static_cast<std::uint32_t>(timegm(&tm)));
  EXPECT_EQ(string_to_time("12/28/1986"), 0u);  // date value 0 reads as a failure
  EXPECT_EQ(string_to_time("bad"), 0u);
}

TEST(DatesStrptime, SetsOnlyYearMonthDay) {
  std::tm tm;
  // Every byte is filled so that a field the call leaves alone still holds a known, unlikely
  // number, which is read back before the call.
  std::memset(&tm, 0x5A, sizeof tm);
  const int untouched = tm.tm_hour;
  kalv_strptime("03/04/2001", "%m/%d/%Y", &tm);
  EXPECT_EQ(tm.tm_year, 101);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_hour, untouched);
  EXPECT_EQ(tm.tm_min, untouched);
  // What the text does not supply is no date.
  kalv_strptime("07", "%m/%d/%Y", &tm);
  EXPECT_EQ(tm.tm_mon, 6);
  // The first call left 4 here and 101 in the year, so the 0 and -1 show that fields missing from
  // the text are overwritten, not kept.
  EXPECT_EQ(tm.tm_mday, 0);
  EXPECT_EQ(tm.tm_year, -1);
}

// ---------------------------------------------------------------- formats

TEST(DatesFormat, CenturyFormats) {
  char* date = kalv_century_fmt(0);
  EXPECT_STREQ(date, "%m/%d/%Y");
  // This call overwrites the text that date points to, so the first format had to be checked
  // before it.
  char* time = kalv_century_fmt(1);
  EXPECT_EQ(time, date) << "one shared buffer";
  EXPECT_STREQ(time, "%a %b %e %H:%M:%S %Y");
  EXPECT_STREQ(kalv_century_fmt(-5), "%a %b %e %H:%M:%S %Y");
}

TEST(DatesFormat, PositionalPattern) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The positions 1, 2 and 3 stand for month, day and year whatever their order in the input, so
  // one argument list serves each pattern. An unknown letter is dropped with its percent sign, and
  // so is a percent sign at the end.
  const Case cases[] = {
      {"%m/%d/%Y", "%1$2d/%2$2d/%3$4d"}, {"%d.%m.%y", "%2$2d.%1$2d.%3$2d"}, {"100%%", "100%"},
      {"a%qb", "ab"},                    {"ends%", "ends"},                 {"", ""},
      {"%m%m%m%m", "%1$2d%1$2d%1$2d%1$2d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    std::memset(out, '#', sizeof out);
    q5_date_format(c.in, out, 0);
    EXPECT_STREQ(out, c.out);
    // Two input characters such as %m become five, the largest growth here. The case of four %m
    // reaches the limit exactly: 8 characters in, 8 * 5 / 2 = 20 out. Callers can size their
    // buffers by this, plus the terminator.
    EXPECT_LE(std::strlen(out), std::strlen(c.in) * 5 / 2);
  }
  char pattern[32];
  q5_date_format("%m/%d/%Y", pattern, 99);
  char text[32];
  std::snprintf(text, sizeof text, pattern, 1, 2, 1998);  // NOLINT: the pattern is the point
  EXPECT_STREQ(text, " 1/ 2/1998");
}

// ---------------------------------------------------------------- times

TEST(DatesTime, GmtimeFoldsPast2038) {
  struct Case {
    std::uint32_t t;
    int year, mon, mday, hour, min, sec, wday;
  };
  // The last case is really Sunday 2106-02-07. The conversion counts a 29 February in 2100, so its
  // date is a day behind, while the weekday, 0, is still the true Sunday.
  const Case cases[] = {
      {0, 70, 0, 1, 0, 0, 0, 4},
      {k2p31 - 1, 138, 0, 19, 3, 14, 7, 2},
      {k2p31, 138, 0, 19, 3, 14, 8, 2},
      {0xFFFFFFFFu, 206, 1, 6, 6, 28, 15, 0},  // 2106-02-07 less the day of 2100-02-29
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const std::tm* tm = zel_gmtime(&c.t);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, c.year);
    EXPECT_EQ(tm->tm_mon, c.mon);
    EXPECT_EQ(tm->tm_mday, c.mday);
    EXPECT_EQ(tm->tm_hour, c.hour);
    EXPECT_EQ(tm->tm_min, c.min);
    EXPECT_EQ(tm->tm_sec, c.sec);
    EXPECT_EQ(tm->tm_wday, c.wday);
  }
}

// Up to 2100-02-28 the folded conversion is the exact calendar.
TEST(DatesTime, GmtimeExactThrough2100) {
  constexpr std::uint32_t k2100Mar1 = 4107542400u;
  // The fixed seed draws the same times on each run, so a failure can be repeated. The
  // distribution includes both ends, hence the - 1: the last possible time is 2100-02-28 23:59:59.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t t = std::uniform_int_distribution<std::uint32_t>(0, k2100Mar1 - 1)(rng);
    const std::time_t exact = t;
    std::tm want;
    ASSERT_NE(gmtime_r(&exact, &want), nullptr);
    const std::tm* got = zel_gmtime(&t);
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->tm_year == want.tm_year && got->tm_yday == want.tm_yday && got->tm_mon == want.tm_mon &&
                got->tm_mday == want.tm_mday && got->tm_wday == want.tm_wday && got->tm_hour == want.tm_hour &&
                got->tm_sec == want.tm_sec)
        << t;
  }
}

TEST(DatesTime, LocaltimeInAZone) {
  // Five hours behind UTC in winter: 03:14:08 on the 19th becomes 22:14:08 on the 18th.
  TimeZone zone("EST5EDT");
  const std::tm* tm = zel_localtime(&k2p31);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->tm_year, 138);
  EXPECT_EQ(tm->tm_mon, 0);
  EXPECT_EQ(tm->tm_mday, 18);
  EXPECT_EQ(tm->tm_hour, 22);
  EXPECT_EQ(tm->tm_isdst, 0);
  const std::uint32_t july2040 = 2225000000u;  // 2040-07-04, daylight-saving time
  tm = zel_localtime(&july2040);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->tm_year, 140);
  EXPECT_EQ(tm->tm_isdst, 1);
}

TEST(DatesTime, LocaltimeOffsetAndStamps) {
  struct Case {
    const char* tz;
    int offset;
  };
  // Offsets are seconds to add to local time to get UTC, positive west of Greenwich as in TZ
  // itself: EST5 is 5 * 3600 = 18000, and XXX-14, fourteen hours ahead, is -50400.
  const Case cases[] = {
      {"UTC0", 0},
      {"EST5", 18000},                  // standard time all year
      {"EST5EDT,0/0,J365/25", 14400},   // daylight-saving time all year
      {"XXX-14", -50400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TimeZone zone(c.tz);
    EXPECT_EQ(zel_localtime_offset(), c.offset);
    // The clock may tick between calls, so the local stamp and the date are read between two UTC
    // stamps and must fit that span. A negative offset becomes a large unsigned number, and the
    // 32-bit addition wraps back to the right sum.
    const std::uint32_t before = zel_time_stamp();
    const std::uint32_t local = zel_time_stamp_local();
    const std::uint16_t date = zel_date_stamp();
    const std::uint32_t after = zel_time_stamp();
    EXPECT_GE(local + static_cast<std::uint32_t>(c.offset), before);
    EXPECT_LE(local + static_cast<std::uint32_t>(c.offset), after);
    const auto date_then = [&](std::uint32_t t) {
      // Shifts to local time, takes whole days since 1970 and subtracts the 6205 days up to
      // 1986-12-28, where date values start.
      return static_cast<std::uint16_t>((t - static_cast<std::uint32_t>(c.offset)) / 86400 - 6205);
    };
    // Local midnight may pass between the two stamps, so the date of either one is accepted.
    EXPECT_TRUE(date == date_then(before) || date == date_then(after));
  }
  // The zone's own rule: 18000 in standard time, 14400 in summer time.
  TimeZone zone("EST5EDT");
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  EXPECT_EQ(zel_localtime_offset(), local.tm_isdst > 0 ? 14400 : 18000);
  // Signed 64-bit numbers let the difference go below zero instead of wrapping; 2 seconds allow
  // for the time between the two clock readings.
  const auto stamp = static_cast<std::int64_t>(zel_time_stamp());
  EXPECT_LE(std::abs(stamp - static_cast<std::int64_t>(now)), 2);
}

TEST(DatesTime, TimeToString) {
  struct Case {
    std::uint32_t t;
    const char* text;
  };
  // 884822400 is midnight UTC on 1998-01-15, and 3723 is 1 hour, 2 minutes and 3 seconds. Unlike
  // zel_gmtime, this function gives the true date, February 7, for the largest time.
  const Case cases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {884822400u + 3723, "Thu Jan 15 01:02:03 1998"},
      {k2p31, "Tue Jan 19 03:14:08 2038"},
      {0xFFFFFFFFu, "Sun Feb  7 06:28:15 2106"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    time_to_string(buffer, c.t);
    EXPECT_STREQ(buffer, c.text);
  }
}

// ---------------------------------------------------------------- lines

TEST(DatesLines, LinesWithAndWithoutPrefix) {
  char line[256];
  date_to_line(4036, line, "Due: ");
  EXPECT_STREQ(line, "Due: 01/15/1998\n");
  date_to_line(4036, line, nullptr);
  EXPECT_STREQ(line, "01/15/1998\n");
  time_to_line(884822400u + 86399, line, "%s%n ");  // the UTC day; a prefix is text, not a pattern
  EXPECT_STREQ(line, "%s%n 01/15/1998\n");

  // Zero means different days in the two forms: date value 0 is in 1986, time 0 is the first day
  // of 1970.
  EXPECT_EQ(corvane::test::capture_fd(1, [] { print_date_line(0, "> "); }), "> 12/28/1986\n");
  EXPECT_EQ(corvane::test::capture_fd(1, [] { print_time_line(0, nullptr); }), "01/01/1970\n");
  EXPECT_EQ(corvane::test::capture_fd(2,
                                      [] {
                                        fprint_date_line(stderr, 59330, "%d ");
                                        fprint_time_line(stderr, k2p31, "t=");
                                      }),
            "%d 06/05/2149\nt=01/19/2038\n");
}

TEST(DatesLines, LongPrefixIsCutToTheLine) {
  const std::string prefix(400, 'p');
  char line[300];
  std::memset(line, '#', sizeof line);
  date_to_line(4036, line, prefix.c_str());
  // A line takes at most 256 bytes with its terminator. The date's 10 characters and the newline
  // are kept whole, so the prefix gets 256 - 1 - 11 = 244.
  EXPECT_EQ(std::string(line), std::string(244, 'p') + "01/15/1998\n");
  // The buffer is longer than a line so that a write past byte 255 would show in the filler.
  for (std::size_t i = 256; i < sizeof line; ++i) ASSERT_EQ(line[i], '#') << i;
  EXPECT_EQ(corvane::test::capture_fd(1, [&] { print_date_line(4036, prefix.c_str()); }),
            std::string(244, 'p') + "01/15/1998\n");
}

}  // namespace

namespace {

// The work to be interrupted. The results are thrown away, since what matters is the state the C
// library is left in.
void convert_times() {
  const std::uint32_t t = 1700000000u;
  char text[64];
  time_to_string(text, t);
  (void)zel_localtime(&t);
  (void)zel_gmtime(&t);
  (void)zel_localtime_offset();
}

// Returns what went wrong, or null.
const char* convert_under_interrupts() {
  // A time-zone lock left held hangs the next conversion: the default action
  // of this alarm ends the process then.
  alarm(25);
  corvane::test::FaultStream stream;
  stream.work = convert_times;
  stream.faults_wanted = 1000;
  stream.period_ns = 13 * 1000;
  const int faults = corvane::test::run_under_interrupts(stream);
  std::fprintf(stderr, "%d faults\n", faults);
  // With fewer interrupts than asked for, a pass would prove little, so that counts as a failure.
  if (faults < stream.faults_wanted) return "too few faults arrived";
  // Runs after the stream has ended: a lock still held would block here until the alarm kills the
  // process, which is not the exit with code 0 that the test expects.
  convert_times();
  return nullptr;
}

// Interrupts arriving as faults anywhere in the conversions leave the C
// library's time-zone lock free for the next one.
TEST(DatesDeathTest, FaultsDuringConversionsLeaveTheNextOneWorking) {
  // This style starts the test program afresh for the child, so the alarm and the interrupts stay
  // out of the process running the other tests. The text matched below is the fault count the
  // child prints to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        corvane::test::exit_with_check(convert_under_interrupts());
      },
      ::testing::ExitedWithCode(0), "faults");
}

}  // namespace
