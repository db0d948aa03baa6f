// JSON text for the program's machine-readable output.
#ifndef CORVANE_TOOLS_JSON_H
#define CORVANE_TOOLS_JSON_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::tool {

// Appends s as a JSON string, quotes included: '"' and '\\' escaped, control
// characters as \u00XX, whole UTF-8 sequences as they are, and every byte
// that is not part of one as \ufffd, so that the result is always valid.
void append_json_string(std::string* out, const char* s);

// The n bytes at p as 2n lower-case hexadecimal digits and a NUL in out.
void hex_text(const unsigned char* p, std::size_t n, char* out);

// One JSON object on one line, built in a fixed buffer: no allocation and
// no stdio, so that it may be built from the interval alarm's task and in a
// region a fault may unwind through. Strings are escaped as
// append_json_string does. An object that would not fit is cut short at a
// member and still closed, so that what is written is always valid; full()
// says a member was left out.
class JsonLine {
 public:
  static constexpr std::size_t kSize = 2048;

  JsonLine();
  JsonLine& text(const char* key, const char* value);
  JsonLine& number(const char* key, std::uint64_t value);
  // value / 10^decimals with that many decimals (a fixed point number).
  JsonLine& fixed(const char* key, std::uint64_t value, int decimals);
  JsonLine& boolean(const char* key, bool value);
  JsonLine& null(const char* key);
  // The n bytes at p as a string of hexadecimal digits (n at most 64).
  JsonLine& hex(const char* key, const unsigned char* p, std::size_t n);
  // The object closed and a line feed; valid until the next member.
  const char* line();
  std::size_t line_length() const { return len_ + 2; }
  bool full() const { return full_; }

 private:
  bool member(const char* key, const char* raw, std::size_t raw_len, bool quote);

  char buf_[kSize];
  std::size_t len_ = 0;
  bool first_ = true;
  bool full_ = false;
};

}  // namespace corvane::tool

#endif
