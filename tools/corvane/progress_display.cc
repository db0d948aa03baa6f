/*
 * Formats a progress snapshot into a caller's buffer through Text, which drops what does not fit.
 * format_progress adds the carriage return or line end and the covering blanks around what body()
 * writes, and the caller hands the returned width back on the next call. Products of two large
 * counts are taken in 128 bits so that they cannot wrap.
 */
#include "progress_display.h"

namespace corvane::tool {
namespace {

using Wide = unsigned __int128;

// A wide result as a count, the largest count where it does not fit.
std::uint64_t saturated(Wide v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

// Appends to a fixed buffer, never past its end.
class Text {
 public:
  Text(char* out, std::size_t size) : out_(out), size_(size) {}

  void put(const char* s, std::size_t max = ~std::size_t{0}) {
    for (std::size_t i = 0; s[i] != '\0' && i < max; ++i) put(s[i]);
  }
  // Keeps one byte free for the NUL that finish() writes, so the size must be at least 1.
  void put(char c) {
    if (len_ + 1 < size_) out_[len_++] = c;
  }
  // Digits are produced from the last to the first and then put in reverse. min_digits pads with
  // zeros: 5 with two digits is "05".
  void number(std::uint64_t v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    while (n > 0) put(digits[--n]);
  }
  std::size_t finish() {
    out_[len_] = '\0';
    return len_;
  }
  std::size_t length() const { return len_; }

 private:
  char* out_;
  std::size_t size_;
  std::size_t len_ = 0;
};

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr int kUnitCount = sizeof kUnits / sizeof kUnits[0];

void binary_size(Text& t, std::uint64_t bytes) {
  int unit = 0;
  while (unit + 1 < kUnitCount && bytes >= (std::uint64_t{1} << (10 * (unit + 1)))) ++unit;
  if (unit == 0) {
    t.number(bytes);
  } else {
    const std::uint64_t scale = std::uint64_t{1} << (10 * unit);
    t.number(bytes / scale);
    t.put('.');
    // The remainder is below 2^40, so ten times it fits in 64 bits. For 1572864 bytes it is
    // 524288, which gives the 5 in "1.5 MiB".
    t.number((bytes % scale) * 10 / scale);
  }
  t.put(' ');
  t.put(kUnits[unit]);
}

// H:MM:SS, or M:SS under an hour.
void duration(Text& t, std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  if (hours > 0) {
    t.number(hours);
    t.put(':');
    t.number(seconds / 60 % 60, 2);
  } else {
    t.number(seconds / 60);
  }
  t.put(':');
  t.number(seconds % 60, 2);
}

void body(Text& t, const ProgressSnapshot& s) {
  t.put("corvane ");
  t.put(s.who != nullptr ? s.who : "", 16);
  t.put(": ");
  if (s.total_known) {
    // Limits the percentage to 100 when more than the total has arrived; the sizes below still
    // show the real count.
    const std::uint64_t done = s.done < s.total ? s.done : s.total;
    const std::uint64_t percent = s.total == 0 ? 100 : static_cast<std::uint64_t>(Wide{done} * 100 / s.total);
    if (s.terminal && percent < 100) t.put(' ');  // the percentages line up
    if (s.terminal && percent < 10) t.put(' ');
    t.number(percent);
    t.put("% ");
    binary_size(t, s.done);
    t.put(" of ");
    binary_size(t, s.total);
  } else {
    binary_size(t, s.done);
  }
  t.put(", ");
  if (s.elapsed_ns == 0) {
    t.put("-- B/s");
  } else {
    const std::uint64_t rate = saturated(Wide{s.done} * 1'000'000'000 / s.elapsed_ns);
    binary_size(t, rate);
    t.put("/s");
  }
  t.put(", ");
  t.number(s.resends);
  t.put(' ');
  t.put(s.count_name != nullptr ? s.count_name : "resend", 16);
  if (s.resends != 1) t.put('s');
  if (!s.total_known) return;
  t.put(", ");
  // Tested first so that total - done cannot wrap below.
  if (s.done >= s.total) {
    duration(t, 0);
  } else if (s.done == 0 || s.elapsed_ns == 0) {
    t.put("--:--");
  } else {
    // The rest at the rate so far, rounded up to whole seconds.
    const Wide left_ns = Wide{s.total - s.done} * s.elapsed_ns / s.done;
    // With 400 of 1000 bytes done in one second, 1.5 seconds remain and the display says 0:02.
    duration(t, saturated((left_ns + 999'999'999) / 1'000'000'000));
  }
  t.put(" left");
}

}  // namespace

std::size_t format_binary_size(std::uint64_t bytes, char* out) {
  // The largest count gives "16777215.9 TiB", 14 characters, so 16 bytes are enough.
  Text t(out, 16);
  binary_size(t, bytes);
  return t.finish();
}

std::size_t format_progress(const ProgressSnapshot& s, std::size_t previous_width, char* out, std::size_t* width) {
  Text t(out, kProgressTextSize);
  if (s.terminal) t.put('\r');
  const std::size_t start = t.length();
  body(t, s);
  const std::size_t visible = t.length() - start;
  *width = visible;
  if (!s.terminal) {
    t.put('\n');
    return t.finish();
  }
  // The blanks are not counted in *width: after a line of 60, a text of 55 gets five blanks and
  // reports 55.
  for (std::size_t w = visible; w < previous_width && t.length() + 1 < kProgressTextSize; ++w) t.put(' ');
  return t.finish();
}

}  // namespace corvane::tool
