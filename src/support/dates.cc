// Dates as 16-bit day counts, times as unsigned 32-bit seconds.
#include "support/dates_internal.h"

#include <corvane/dates.h>
#include <corvane/pfm.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace corvane::support {

int date_old_fmt = -1;

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr std::uint16_t kDateEpoch = 6205;           // days from 1970-01-01 to 1986-12-28
constexpr std::uint32_t kFoldSeconds = 883612800u;  // 10227 days: 28 years, whole weeks
constexpr int kFoldYears = 28;
constexpr int kTextSize = 30;
constexpr int kLineSize = 256;

// February's 0 means: by the leap rule.
constexpr int days_of_month[12] = {31, 0, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr char kDateFormat[] = "%m/%d/%y";
constexpr char kTimeFormat[] = "%a %b %e %H:%M:%S %Y";
char format_buffer[80];

constexpr bool is_leap(long long year) { return year % 4 == 0; }


std::uint16_t date_of_time(std::uint32_t t) {
  return static_cast<std::uint16_t>(t / kSecondsPerDay - kDateEpoch);
}

// Converts in 28-year steps so that values past 2^31 stay later dates.
std::tm* convert(const std::uint32_t* time, std::tm* (*platform)(const std::time_t*)) {
  std::uint32_t t = *time;
  int years = 0;
  while (static_cast<std::int32_t>(t) < 0) {
    t -= kFoldSeconds;
    years += kFoldYears;
  }
  const std::time_t value = static_cast<std::int32_t>(t);
  // The C library converts under a lock of its own; a fault in the middle
  // would leave it held for every later conversion.
  pfm__inhibit_faults();
  std::tm* tm = platform(&value);
  if (tm != nullptr) tm->tm_year += years;
  pfm__enable_faults();
  return tm;
}

// prefix, text and a newline in at most kLineSize bytes: a long prefix is
// cut, the text and the newline are kept.
void build_line(char* out, const char* prefix, const char* text) {
  const int room = kLineSize - 1 - static_cast<int>(std::strlen(text)) - 1;
  std::snprintf(out, kLineSize, "%.*s%s\n", prefix == nullptr ? 0 : room, prefix == nullptr ? "" : prefix,
                text);
}

}  // namespace

void get_fmt_var() { date_old_fmt = std::getenv("KALVET_DATE_FORMAT_OLD") != nullptr ? 1 : 0; }

}  // namespace corvane::support

using namespace corvane::support;

char* kalv_century_fmt(int flag) {
  const char* format = flag == 0 ? kDateFormat : kTimeFormat;
  std::snprintf(format_buffer, sizeof format_buffer, "%s", format);
  if (char* y = std::strstr(format_buffer, "%y"); y != nullptr) y[1] = 'Y';
  return format_buffer;
}

std::uint32_t zel_time_stamp() { return static_cast<std::uint32_t>(std::time(nullptr)); }

std::int32_t zel_localtime_offset() {
  // Under the C library's time-zone lock: held fault-inhibited, as in convert.
  pfm__inhibit_faults();
  tzset();
  long offset = timezone;
  const std::time_t now = std::time(nullptr);
  std::tm local;
  const bool converted = localtime_r(&now, &local) != nullptr;
  pfm__enable_faults();
  if (!converted) return static_cast<std::int32_t>(offset);
  if (local.tm_isdst < 0) local.tm_isdst = 0;
  if (local.tm_isdst != 0) offset -= 3600;
  return static_cast<std::int32_t>(offset);
}

std::uint32_t zel_time_stamp_local() {
  return zel_time_stamp() - static_cast<std::uint32_t>(zel_localtime_offset());
}

std::uint16_t zel_date_stamp() { return date_of_time(zel_time_stamp_local()); }

int days_in_year(int year) { return is_leap(year) ? 366 : 365; }

int days_in_month(int year, int month) {
  if (month < 1 || month > 12) return 0;
  const int days = days_of_month[month - 1];
  if (days != 0) return days;
  return is_leap(year) ? 29 : 28;
}

int data_to_date(int year, int month, int day, std::uint16_t* date) {
  // In 64 bits: the full year of any int year fits, and the years are
  // counted in closed form rather than one by one.
  const long long full = static_cast<long long>(year) + 1900;
  const int leap_year = is_leap(full) ? 0 : 1;  // stands for the full year in days_in_month
  if (month < 1 || month > 12) return 0;
  if (day < 1 || day > days_in_month(leap_year, month)) return 0;
  long long days = day - 1;
  // Every fourth year from 1972 on is a leap year.
  if (full > 1970) days += 365 * (full - 1970) + (full - 1) / 4 - 1969 / 4;
  for (int m = 1; m < month; ++m) days += days_in_month(leap_year, m);
  *date = static_cast<std::uint16_t>(static_cast<std::uint64_t>(days - kDateEpoch) & 0xFFFFu);
  return 1;
}

int string_to_date(const char* text, std::uint16_t* date) {
  int year, month, day;
  if (q5_parse_date(text, &year, &month, &day) != 0) return 0;
  return data_to_date(year, month, day, date);
}

std::uint32_t string_to_time(const char* text) {
  std::uint16_t date;
  if (string_to_date(text, &date) == 0 || date == 0) return 0;
  const auto days = static_cast<std::uint16_t>(date + kDateEpoch);
  return std::uint32_t{days} * kSecondsPerDay;
}

std::tm* zel_gmtime(const std::uint32_t* time) {
  return convert(time, [](const std::time_t* t) { return std::gmtime(t); });
}

std::tm* zel_localtime(const std::uint32_t* time) {
  return convert(time, [](const std::time_t* t) { return std::localtime(t); });
}

void date_to_string(char* buffer, std::uint16_t date) {
  unsigned days = static_cast<std::uint16_t>(date + kDateEpoch);
  int year = 1970;
  while (days >= static_cast<unsigned>(days_in_year(year))) days -= static_cast<unsigned>(days_in_year(year++));
  int month = 1;
  while (days >= static_cast<unsigned>(days_in_month(year, month))) {
    days -= static_cast<unsigned>(days_in_month(year, month++));
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = static_cast<int>(days) + 1;
  if (std::strftime(buffer, kTextSize, kalv_century_fmt(0), &tm) == 0) buffer[0] = '\0';
}

void time_to_string(char* buffer, std::uint32_t time) {
  // The value as unsigned in a 64-bit time: read as signed 32 bits, times
  // from 2038 on would print as dates before 1970.
  std::tm tm;
  std::tm* result;
  if constexpr (sizeof(std::time_t) >= 8) {
    const std::time_t value = time;
    pfm__inhibit_faults();  // the time-zone lock, as in convert
    result = gmtime_r(&value, &tm);
    pfm__enable_faults();
  } else {
    result = zel_gmtime(&time);
    if (result != nullptr) tm = *result;
  }
  if (result == nullptr || std::strftime(buffer, kTextSize, kalv_century_fmt(1), &tm) == 0) buffer[0] = '\0';
}

void date_to_line(std::uint16_t date, char* buffer, const char* prefix) {
  char text[kTextSize];
  date_to_string(text, date);
  build_line(buffer, prefix, text);
}

void time_to_line(std::uint32_t time, char* buffer, const char* prefix) {
  date_to_line(date_of_time(time), buffer, prefix);
}

void print_date_line(std::uint16_t date, const char* prefix) { fprint_date_line(stdout, date, prefix); }

void print_time_line(std::uint32_t time, const char* prefix) { print_date_line(date_of_time(time), prefix); }

void fprint_date_line(FILE* stream, std::uint16_t date, const char* prefix) {
  char line[kLineSize];
  date_to_line(date, line, prefix);
  std::fputs(line, stream);
}

void fprint_time_line(FILE* stream, std::uint32_t time, const char* prefix) {
  fprint_date_line(stream, date_of_time(time), prefix);
}

void q5_date_format(const char* pattern, char* output, int /*unused*/) {
  char* out = output;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%') {
      *out++ = *p;
      continue;
    }
    const char* piece = "";
    switch (p[1]) {
      case '%': piece = "%"; break;
      case 'm': piece = "%1$2d"; break;
      case 'd': piece = "%2$2d"; break;
      case 'y': piece = "%3$2d"; break;
      case 'Y': piece = "%3$4d"; break;
      case '\0': --p; break;  // a "%" ending the pattern is dropped
      default: break;
    }
    ++p;
    const std::size_t n = std::strlen(piece);
    std::memcpy(out, piece, n);
    out += n;
  }
  *out = '\0';
}

void kalv_strptime(const char* text, const char* pattern, std::tm* tm) {
  // Fields the text does not set keep values that no date has (year -1,
  // day 0); the month stays a valid index, as the platform may use it to
  // compute other fields.
  std::tm parsed{};
  parsed.tm_year = -1;
  parsed.tm_mday = 0;
  strptime(text, pattern, &parsed);
  if (parsed.tm_year > 1900) parsed.tm_year -= 1900;
  tm->tm_year = parsed.tm_year;
  tm->tm_mon = parsed.tm_mon;
  tm->tm_mday = parsed.tm_mday;
}

int q5_parse_date(const char* text, int* year, int* month, int* day) {
  if (date_old_fmt == -1) get_fmt_var();
  int y = 0, m = 0, d = 0;
  if (date_old_fmt == 1) {
    if (std::sscanf(text, "%d %d %d", &y, &m, &d) != 3 && std::sscanf(text, "%d/%d/%d", &y, &m, &d) != 3) {
      return 255;
    }
    if (y > 1900) y -= 1900;
  } else {
    std::tm tm{};
    kalv_strptime(text, kalv_century_fmt(0), &tm);
    y = tm.tm_year > 1900 ? tm.tm_year - 1900 : tm.tm_year;
    m = tm.tm_mon + 1;
    d = tm.tm_mday;
  }
  *year = y;
  *month = m;
  *day = d;
  return y < 0 || m < 1 || m > 12 || d < 1 || d > 31 ? 255 : 0;
}
