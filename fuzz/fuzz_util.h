// Helpers shared by the fuzz targets: a check that stops the run with the
// failed condition, poisoning of bytes a callee must not read, and a way to
// keep the library's trace output off the terminal.
#ifndef CORVANE_FUZZ_FUZZ_UTIL_H
#define CORVANE_FUZZ_FUZZ_UTIL_H

#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// A property that must hold; a failure is reported and aborts, which the
// fuzzer records as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                                      \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      dprintf(corvane::fuzz::report_fd, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace corvane::fuzz {

// Where failed checks are reported: the real standard error, also while
// QuietStderr has sent descriptor 2 elsewhere.
inline int report_fd = 2;

// A heap block of exactly the bytes asked for (at least one), so that any
// read past its end is caught; bytes from `readable` on are poisoned as well.
class Block {
 public:
  explicit Block(std::size_t size) : size_(size), data_(new unsigned char[size == 0 ? 1 : size]) {}
  Block(const void* src, std::size_t n, std::size_t size) : Block(size < n ? n : size) {
    if (n > 0) std::memcpy(data_, src, n);
    if (size_ > n) std::memset(data_ + n, 0xA5, size_ - n);
  }
  ~Block() {
    ASAN_UNPOISON_MEMORY_REGION(data_, size_);
    delete[] data_;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  void poison_from(std::size_t readable) {
    if (readable < size_) ASAN_POISON_MEMORY_REGION(data_ + readable, size_ - readable);
  }
  void unpoison() { ASAN_UNPOISON_MEMORY_REGION(data_, size_); }
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  unsigned char* data_;
};

// While alive, descriptor 2 goes to /dev/null: the library's traces are
// exercised without filling the terminal. Sanitizer reports made meanwhile
// go there too, but the fuzzer keeps the input, and a rerun with
// CORVANE_FUZZ_LOUD set in the environment shows them.
class QuietStderr {
 public:
  explicit QuietStderr(bool quiet) {
    if (!quiet || std::getenv("CORVANE_FUZZ_LOUD") != nullptr) return;
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ < 0 || null < 0 || dup2(null, 2) < 0) std::abort();
    close(null);
    report_fd = saved_;
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    report_fd = 2;
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// Reads the input front to back: fixed-size values, then what is left.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  // Up to n bytes, or up to the next `sep` byte (consumed, not returned).
  std::vector<char> until(char sep) {
    std::vector<char> out;
    while (left_ > 0) {
      const char c = static_cast<char>(byte());
      if (c == sep) break;
      out.push_back(c);
    }
    return out;
  }
  std::vector<char> rest() {
    std::vector<char> out(p_, p_ + left_);
    p_ += left_;
    left_ = 0;
    return out;
  }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

}  // namespace corvane::fuzz

#endif
