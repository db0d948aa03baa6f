// The date parsers in both formats (year first, blank- or slash-separated,
// and month/day/four-digit year), on any text; with them the date value
// conversions, the 28-year folding of zel_gmtime and q5_date_format.
//
// Input: a byte choosing the format, a time value, a year, month and day,
// then the date text and, after a newline, a date pattern. What must hold:
// a parse either fails (255) or gives a year from 0, a month 1-12 and a day
// 1-31; string_to_date agrees with q5_parse_date and data_to_date, and
// string_to_time with string_to_date; every date value prints as a date
// that parses back to that value in either format; data_to_date accepts
// exactly the days that the month has; zel_gmtime of any time value gives
// the calendar date that the date value of the same day prints, and the
// platform's own result below 2^31; q5_date_format writes exactly the
// positional pattern, within its 2.5 * length + 1 bytes.
#include <corvane/dates.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_util.h"
#include "support/dates_internal.h"

namespace {

using corvane::fuzz::Block;
using corvane::fuzz::Input;

// The date value's text, checked: "mm/dd/yyyy".
std::string print_date(std::uint16_t v, int* y, int* m, int* d) {
  Block buf(30);
  std::memset(buf.data(), 0x55, 30);
  date_to_string(reinterpret_cast<char*>(buf.data()), v);
  const std::string s(reinterpret_cast<const char*>(buf.data()), strnlen(reinterpret_cast<const char*>(buf.data()), 30));
  FUZZ_CHECK(s.size() == 10 && s[2] == '/' && s[5] == '/');
  FUZZ_CHECK(std::sscanf(s.c_str(), "%2d/%2d/%4d", m, d, y) == 3);
  FUZZ_CHECK(*y >= 1970 && *y <= 2149 && *m >= 1 && *m <= 12 && *d >= 1 && *d <= days_in_month(*y, *m));
  return s;
}

// A date value prints as a date that parses back to it.
void check_round_trip(std::uint16_t v) {
  int y, m, d;
  const std::string text = print_date(v, &y, &m, &d);
  char old_form[32];
  std::snprintf(old_form, sizeof old_form, "%d/%d/%d", y, m, d);
  const std::string again = corvane::support::date_old_fmt == 1 ? std::string(old_form) : text;
  std::uint16_t back = static_cast<std::uint16_t>(v + 1);
  FUZZ_CHECK(string_to_date(again.c_str(), &back) == 1);
  FUZZ_CHECK(back == v);
  std::uint16_t direct = static_cast<std::uint16_t>(v + 1);
  FUZZ_CHECK(data_to_date(y - 1900, m, d, &direct) == 1 && direct == v);
}

void check_parse(const char* text) {
  int y = -7, m = -7, d = -7;
  const int r = q5_parse_date(text, &y, &m, &d);
  FUZZ_CHECK(r == 0 || r == 255);
  if (r == 0) FUZZ_CHECK(y >= 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31);

  std::uint16_t v = 0xBEEF;
  const int ok = string_to_date(text, &v);
  std::uint16_t want = 0xBEEF;
  const int want_ok = r == 0 ? data_to_date(y, m, d, &want) : 0;
  FUZZ_CHECK(ok == want_ok && v == want);

  const std::uint32_t t = string_to_time(text);
  const std::uint32_t want_t =
      ok == 1 && v != 0 ? static_cast<std::uint32_t>(static_cast<std::uint16_t>(v + 6205)) * 86400u : 0;
  FUZZ_CHECK(t == want_t);
  if (ok == 1) check_round_trip(v);
}

void check_data_to_date(int y, int m, int d) {
  std::uint16_t v = 0x1234;
  const int ok = data_to_date(y, m, d, &v);
  const bool valid = m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y + 1900, m);
  FUZZ_CHECK(ok == (valid ? 1 : 0));
  if (!valid) {
    FUZZ_CHECK(v == 0x1234);
    return;
  }
  int py, pm, pd;
  print_date(v, &py, &pm, &pd);
  // From 1970 to the last day a date value reaches, the value names the day.
  const int full = y + 1900;
  if (full >= 1970 && (full < 2149 || (full == 2149 && (m < 6 || (m == 6 && d <= 5))))) {
    FUZZ_CHECK(py == full && pm == m && pd == d);
  }
  check_round_trip(v);
}

void check_gmtime(std::uint32_t t) {
  const std::tm* tm = zel_gmtime(&t);
  FUZZ_CHECK(tm != nullptr);
  const std::tm got = *tm;
  int y, m, d;
  print_date(static_cast<std::uint16_t>(t / 86400 - 6205), &y, &m, &d);
  FUZZ_CHECK(got.tm_year + 1900 == y && got.tm_mon + 1 == m && got.tm_mday == d);
  FUZZ_CHECK(got.tm_hour * 3600 + got.tm_min * 60 + got.tm_sec == static_cast<int>(t % 86400));
  if (t < 0x80000000u) {
    const std::time_t plain = static_cast<std::time_t>(t);
    std::tm platform;
    FUZZ_CHECK(gmtime_r(&plain, &platform) != nullptr);
    FUZZ_CHECK(platform.tm_year == got.tm_year && platform.tm_yday == got.tm_yday && platform.tm_wday == got.tm_wday);
  }
}

std::string expected_format(const std::string& p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (++i == p.size()) break;
    switch (p[i]) {
      case '%': out += '%'; break;
      case 'm': out += "%1$2d"; break;
      case 'd': out += "%2$2d"; break;
      case 'y': out += "%3$2d"; break;
      case 'Y': out += "%3$4d"; break;
      default: break;
    }
  }
  return out;
}

void check_format(const std::string& pattern) {
  const std::size_t size = pattern.size() * 5 / 2 + 1;
  Block out(size);
  q5_date_format(pattern.c_str(), reinterpret_cast<char*>(out.data()), 0);
  const std::string want = expected_format(pattern);
  FUZZ_CHECK(want.size() < size);
  FUZZ_CHECK(std::memcmp(out.data(), want.c_str(), want.size() + 1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // The format switch is read once per process; set here for each input.
  corvane::support::date_old_fmt = in.byte() & 1;
  const std::uint32_t t = in.u32();
  const int y = static_cast<std::int16_t>(in.u16());
  const int m = static_cast<std::int8_t>(in.byte());
  const int d = static_cast<std::int8_t>(in.byte());
  const std::vector<char> text = in.until('\n');
  const std::vector<char> pattern = in.rest();

  check_parse(std::string(text.begin(), text.end()).c_str());
  check_data_to_date(y, m, d);
  check_gmtime(t);
  check_round_trip(static_cast<std::uint16_t>(t));
  std::string p(pattern.begin(), pattern.end());
  p.resize(strnlen(p.c_str(), p.size()));
  check_format(p);
  return 0;
}
