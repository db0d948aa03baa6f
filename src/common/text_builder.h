// A bounded text builder for code that may run in a signal handler: it
// touches only the caller's buffer, never the heap, stdio or locale.
//
// It keeps one byte of the buffer free for a terminating NUL, so the text
// stops at cap - 1 characters whatever is appended; terminate() writes the
// NUL.
#ifndef CORVANE_COMMON_TEXT_BUILDER_H
#define CORVANE_COMMON_TEXT_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane {

class TextBuilder {
 public:
  // cap is the size of buf; a cap of 0 takes nothing, not even the NUL.
  TextBuilder(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

  std::size_t size() const { return pos_; }
  std::size_t room() const { return pos_ + 1 < cap_ ? cap_ - 1 - pos_ : 0; }
  const char* data() const { return buf_; }

  // A NUL-terminated text.
  TextBuilder& text(const char* s) {
    while (*s != '\0' && room() > 0) buf_[pos_++] = *s++;
    return *this;
  }
  // At most max characters of s, stopping early at a NUL.
  TextBuilder& text(const char* s, std::size_t max) {
    std::size_t n = strnlen(s, max);
    if (n > room()) n = room();
    std::memcpy(buf_ + pos_, s, n);
    pos_ += n;
    return *this;
  }
  // Decimal digits, no sign or padding.
  TextBuilder& decimal(std::uint64_t v) { return digits(v, 10); }
  // Lower-case hexadecimal, no prefix or leading zeros.
  TextBuilder& hex(std::uint64_t v) { return digits(v, 16); }

  // Writes the NUL after the text (nothing when cap is 0).
  void terminate() {
    if (cap_ > 0) buf_[pos_] = '\0';
  }

 private:
  TextBuilder& digits(std::uint64_t v, unsigned base) {
    char d[20];
    unsigned n = 0;
    do {
      d[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n > 0 && room() > 0) buf_[pos_++] = d[--n];
    return *this;
  }

  char* buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
};

}  // namespace corvane

#endif
