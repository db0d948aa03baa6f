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
  void put(char c) {
    if (len_ + 1 < size_) out_[len_++] = c;
  }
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
  void truncate(std::size_t len) {
    if (len < len_) len_ = len;
  }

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

// The columns a character takes on a terminal, from its lead byte and the
// code point: 2 from U+1100 on (wide scripts start there; a narrow one
// counted wide only cuts a name shorter), else 1. *len gets its bytes.
std::size_t char_columns(const char* p, std::size_t* len) {
  const auto c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) {
    *len = 1;
    return 1;
  }
  *len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = c & (*len == 2 ? 0x1F : *len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < *len; ++i) {
    if (p[i] == '\0') {
      *len = i;
      return 1;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
  }
  return cp >= 0x1100 ? 2 : 1;
}

std::size_t text_columns(const char* s) {
  std::size_t cols = 0;
  for (std::size_t i = 0, len = 0; s[i] != '\0'; i += len) cols += char_columns(s + i, &len);
  return cols;
}

// name in at most room columns: whole, or cut at a character with "...".
void fitted_name(Text& t, const char* name, std::size_t room) {
  if (text_columns(name) <= room) {
    t.put(name);
    return;
  }
  std::size_t cols = 0;
  for (std::size_t i = 0, len = 0; name[i] != '\0'; i += len) {
    const std::size_t w = char_columns(name + i, &len);
    if (cols + w + 3 > room) break;
    for (std::size_t k = 0; k < len; ++k) t.put(name[i + k]);
    cols += w;
  }
  t.put("...");
}

// The rate shown.
void rate_of(Text& t, const ProgressSnapshot& s) {
  if (s.rate_known) {
    binary_size(t, s.rate);
    t.put("/s");
  } else if (s.elapsed_ns == 0) {
    t.put("-- B/s");
  } else {
    binary_size(t, saturated(Wide{s.done} * 1'000'000'000 / s.elapsed_ns));
    t.put("/s");
  }
}

// The time left at the rate shown.
void time_left(Text& t, const ProgressSnapshot& s) {
  if (s.done >= s.total) {
    duration(t, 0);
  } else if (s.rate_known) {
    if (s.rate == 0) {
      t.put("--:--");
    } else {
      duration(t, saturated((Wide{s.total - s.done} + s.rate - 1) / s.rate));
    }
  } else if (s.done == 0 || s.elapsed_ns == 0) {
    t.put("--:--");
  } else {
    // The rest at the rate so far, rounded up to whole seconds.
    const Wide left_ns = Wide{s.total - s.done} * s.elapsed_ns / s.done;
    duration(t, saturated((left_ns + 999'999'999) / 1'000'000'000));
  }
  t.put(" left");
}

std::uint64_t percent_of(const ProgressSnapshot& s) {
  const std::uint64_t done = s.done < s.total ? s.done : s.total;
  return s.total == 0 ? 100 : static_cast<std::uint64_t>(Wide{done} * 100 / s.total);
}

// The counts for a narrow terminal: percent, rate and time left.
void compact_counts(Text& t, const ProgressSnapshot& s) {
  t.number(percent_of(s));
  t.put("%, ");
  rate_of(t, s);
  t.put(", ");
  time_left(t, s);
}

// The counts: percent, sizes, rate, the count and time left.
void counts(Text& t, const ProgressSnapshot& s) {
  if (s.total_known) {
    const std::uint64_t percent = percent_of(s);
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
  rate_of(t, s);
  t.put(", ");
  t.number(s.resends);
  t.put(' ');
  t.put(s.count_name != nullptr ? s.count_name : "resend", 16);
  if (s.resends != 1) t.put('s');
  if (!s.total_known) return;
  t.put(", ");
  time_left(t, s);
}

// The fewest columns a name gets before the counts are shortened for it.
constexpr std::size_t kLeastName = 16;

void body(Text& t, const ProgressSnapshot& s) {
  const std::size_t start = t.length();
  t.put("corvane ");
  t.put(s.who != nullptr ? s.who : "", 16);
  t.put(": ");
  const std::size_t head = t.length() - start;
  char tail_buf[kProgressTextSize];
  Text tail(tail_buf, sizeof tail_buf);
  counts(tail, s);
  tail.finish();
  const bool named = s.name != nullptr && s.name[0] != '\0';
  char more_buf[40] = "";
  Text more(more_buf, sizeof more_buf);
  if (s.others != 0) {
    more.put(" (+");
    more.number(s.others);
    more.put(" more)");
  }
  more.finish();
  // What the name may take: the width less the rest and a blank. Where the
  // whole counts leave it too little, the short ones stand.
  const std::size_t limit = s.columns > 1 ? s.columns - 1 : ~std::size_t{0};
  std::size_t fixed = head + more.length() + 1 + tail.length();
  const std::size_t least = named ? kLeastName : 0;
  if (limit != ~std::size_t{0} && s.total_known && limit < fixed + least) {
    tail = Text(tail_buf, sizeof tail_buf);
    compact_counts(tail, s);
    tail.finish();
    fixed = head + more.length() + 1 + tail.length();
  }
  if (named && (limit == ~std::size_t{0} || limit >= fixed + 4)) {
    fitted_name(t, s.name, limit == ~std::size_t{0} ? ~std::size_t{0} : limit - fixed);
    t.put(more_buf);
    t.put(' ');
  }
  t.put(tail_buf);
}

}  // namespace

void RateWindow::add(std::int64_t now_ns, std::uint64_t total) {
  at_[next_] = now_ns;
  total_[next_] = total;
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
}

bool RateWindow::rate(std::uint64_t* out) const {
  if (count_ < 2) return false;
  const int newest = (next_ + kSamples - 1) % kSamples;
  const int oldest = (next_ + kSamples - count_) % kSamples;
  const std::int64_t span = at_[newest] - at_[oldest];
  if (span <= 0) return false;
  const std::uint64_t gained = total_[newest] > total_[oldest] ? total_[newest] - total_[oldest] : 0;
  *out = saturated(Wide{gained} * 1'000'000'000 / static_cast<std::uint64_t>(span));
  return true;
}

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
  t.finish();
  if (s.columns > 1 && text_columns(out + start) > s.columns - 1) {
    // Narrower than the counts: the line is cut (it is ASCII then: the name
    // is left out at such widths).
    t.truncate(start + s.columns - 1);
  }
  t.finish();
  const std::size_t visible = text_columns(out + start);
  *width = visible;
  if (!s.terminal) {
    t.put('\n');
    return t.finish();
  }
  for (std::size_t w = visible; w < previous_width && t.length() + 1 < kProgressTextSize; ++w) t.put(' ');
  return t.finish();
}

}  // namespace corvane::tool
