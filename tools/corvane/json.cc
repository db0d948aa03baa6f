/*
 * Builds a quoted JSON string from a NUL-terminated one in a single pass, choosing at each
 * position to escape, copy or replace.
 */
#include "json.h"

#include <cstdio>

namespace corvane::tool {

void append_json_string(std::string* out, const char* s) {
  *out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7f) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      *out += u;
      ++p;
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
      ++p;
    } else {
      // A whole UTF-8 sequence passes; any other byte is a replacement
      // character, so that the output is always valid JSON.
      const int need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
      bool ok = need > 0 && c >= 0xC2 && c <= 0xF4;
      // The terminating NUL is no continuation byte, so a sequence cut short stops the loop before
      // it reads past the end.
      for (int k = 1; ok && k <= need; ++k) ok = (p[k] & 0xC0) == 0x80;
      // The second byte's range shuts out overlong forms after E0 and F0, surrogates after ED and
      // values above U+10FFFF after F4.
      if (ok && need == 2 && c == 0xE0) ok = p[1] >= 0xA0;
      if (ok && need == 2 && c == 0xED) ok = p[1] < 0xA0;
      if (ok && need == 3 && c == 0xF0) ok = p[1] >= 0x90;
      if (ok && need == 3 && c == 0xF4) ok = p[1] < 0x90;
      if (ok) {
        out->append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(need) + 1);
        p += need + 1;
      } else {
        *out += "\\ufffd";
        // Only one byte is skipped: E2 82 41 gives two replacement characters, then A.
        ++p;
      }
    }
  }
  *out += '"';
}

}  // namespace corvane::tool
