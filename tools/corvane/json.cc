#include "json.h"

#include <cstring>

namespace corvane::tool {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the whole UTF-8 sequence of more than one byte at p, or 0
// when p starts none (shortest forms only, no surrogates, nothing past
// U+10FFFF).
int utf8_sequence(const unsigned char* p) {
  const unsigned char c = p[0];
  const int need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  bool ok = need > 0 && c >= 0xC2 && c <= 0xF4;
  for (int k = 1; ok && k <= need; ++k) ok = (p[k] & 0xC0) == 0x80;
  if (ok && need == 2 && c == 0xE0) ok = p[1] >= 0xA0;
  if (ok && need == 2 && c == 0xED) ok = p[1] < 0xA0;
  if (ok && need == 3 && c == 0xF0) ok = p[1] >= 0x90;
  if (ok && need == 3 && c == 0xF4) ok = p[1] < 0x90;
  return ok ? need + 1 : 0;
}

// Writes s as a JSON string through put(const char*, size_t).
template <typename Put>
void escape(const char* s, Put put) {
  put("\"", 1);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      const char e[2] = {'\\', static_cast<char>(c)};
      put(e, 2);
      ++p;
    } else if (c < 0x20 || c == 0x7f) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      put(u, 6);
      ++p;
    } else if (c < 0x80) {
      put(reinterpret_cast<const char*>(p), 1);
      ++p;
    } else if (const int n = utf8_sequence(p); n != 0) {
      put(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    } else {
      // Any other byte is a replacement character, so that the output is
      // always valid JSON.
      put("\\ufffd", 6);
      ++p;
    }
  }
  put("\"", 1);
}

// Decimal digits of v, at least min_digits, into out (24 bytes); the length.
std::size_t decimal(std::uint64_t v, char* out, int min_digits = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < min_digits);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return static_cast<std::size_t>(n);
}

// Room kept for the closing "}\n" and the terminator.
constexpr std::size_t kTail = 3;

}  // namespace

void append_json_string(std::string* out, const char* s) {
  escape(s, [out](const char* p, std::size_t n) { out->append(p, n); });
}

void hex_text(const unsigned char* p, std::size_t n, char* out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  out[2 * n] = '\0';
}

JsonLine::JsonLine() { buf_[len_++] = '{'; }

bool JsonLine::member(const char* key, const char* raw, std::size_t raw_len, bool quote) {
  // The member is built after the text so far and kept only when it fits.
  std::size_t at = len_;
  bool fits = true;
  auto put = [&](const char* p, std::size_t n) {
    if (!fits || at + n + kTail > kSize) {
      fits = false;
      return;
    }
    std::memcpy(buf_ + at, p, n);
    at += n;
  };
  if (!first_) put(",", 1);
  escape(key, put);
  put(":", 1);
  if (quote) {
    escape(raw, put);
  } else {
    put(raw, raw_len);
  }
  if (!fits) {
    full_ = true;
    return false;
  }
  len_ = at;
  first_ = false;
  return true;
}

JsonLine& JsonLine::text(const char* key, const char* value) {
  member(key, value, 0, true);
  return *this;
}

JsonLine& JsonLine::number(const char* key, std::uint64_t value) {
  char digits[24];
  member(key, digits, decimal(value, digits), false);
  return *this;
}

JsonLine& JsonLine::fixed(const char* key, std::uint64_t value, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  char digits[48];
  std::size_t n = decimal(value / scale, digits);
  if (decimals > 0) {
    digits[n++] = '.';
    n += decimal(value % scale, digits + n, decimals);
  }
  member(key, digits, n, false);
  return *this;
}

JsonLine& JsonLine::boolean(const char* key, bool value) {
  member(key, value ? "true" : "false", value ? 4 : 5, false);
  return *this;
}

JsonLine& JsonLine::null(const char* key) {
  member(key, "null", 4, false);
  return *this;
}

JsonLine& JsonLine::hex(const char* key, const unsigned char* p, std::size_t n) {
  constexpr std::size_t kMost = 64;
  char digits[2 * kMost + 1];
  hex_text(p, n < kMost ? n : kMost, digits);
  member(key, digits, 0, true);
  return *this;
}

const char* JsonLine::line() {
  buf_[len_] = '}';
  buf_[len_ + 1] = '\n';
  buf_[len_ + 2] = '\0';
  return buf_;
}

}  // namespace corvane::tool
