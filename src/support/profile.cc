// Profile files: sections of key=value lines.
#include "support/profile.h"

#include <corvane/profile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace corvane::support {
namespace {

constexpr std::size_t kLineSize = 512;               // a line of 511 characters and its NUL
constexpr std::size_t kMaxLine = kLineSize - 1;
constexpr std::size_t kMaxSectionName = kMaxLine - 2;  // "[" name "]" within a line
constexpr std::size_t kMaxIntText = 5;

// ---------------------------------------------------------------- text

constexpr unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool equal_ci(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A line of len bytes belongs to a key when it begins with it.
bool matches_key(const char* line, std::size_t len, const char* key, std::size_t key_len) {
  return len >= key_len && equal_ci(line, key, key_len);
}

// "[section]" into header (kLineSize bytes); false for a name too long to
// fit a line.
bool form_header(const char* section, char* header, std::size_t* header_len) {
  const std::size_t n = std::strlen(section);
  if (n > kMaxSectionName) return false;
  header[0] = '[';
  std::memcpy(header + 1, section, n);
  header[n + 1] = ']';
  header[n + 2] = '\0';
  *header_len = n + 2;
  return true;
}

// The text after the last "=" of the line, or null.
const char* value_of(const char* line, std::size_t len) {
  const void* eq = memrchr(line, '=', len);
  return eq == nullptr ? nullptr : static_cast<const char*>(eq) + 1;
}

// ---------------------------------------------------------------- reading

// Reads one line of f, whose lock the caller holds, into line (kLineSize
// bytes), cut to kMaxLine characters. Returns its length, or -1 when the
// file ends before a newline.
long read_line_locked(std::FILE* f, char* line) {
  std::size_t n = 0;
  int c;
  while ((c = getc_unlocked(f)) != EOF) {
    if (c == '\n') {
      line[n] = '\0';
      return static_cast<long>(n);
    }
    if (n < kMaxLine) line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  return -1;
}

// Lines of a file read in large blocks, as the readers see them: cut to
// kMaxLine characters, the rest of a longer line passed over, and no line
// made of text after the last newline. Lines are handed out in place.
class LineScanner {
 public:
  explicit LineScanner(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~LineScanner() {
    if (fd_ >= 0) close(fd_);
  }
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  bool is_open() const { return fd_ >= 0; }

  // The next line's length and place in *text, or -1 at the end of the
  // file or on a read error. *cut tells whether characters were passed over.
  long next(const char** text, bool* cut) {
    for (;;) {
      const std::size_t held = end_ - begin_;
      if (const void* nl = std::memchr(buffer_ + begin_, '\n', held)) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - (buffer_ + begin_));
        *text = buffer_ + begin_;
        *cut = len > kMaxLine;
        begin_ += len + 1;
        return static_cast<long>(*cut ? kMaxLine : len);
      }
      if (held > kMaxLine) return next_long(text, cut);
      if (!fill()) return -1;
    }
  }

 private:
  // A line with more than kMaxLine characters before the end of the buffer:
  // keeps its start, passes the rest over up to its newline.
  long next_long(const char** text, bool* cut) {
    std::memcpy(long_line_, buffer_ + begin_, kMaxLine);
    begin_ = end_;
    for (;;) {
      if (!fill()) return -1;
      if (const void* nl = std::memchr(buffer_, '\n', end_)) {
        begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_) + 1;
        *text = long_line_;
        *cut = true;
        return static_cast<long>(kMaxLine);
      }
      begin_ = end_;
    }
  }

  // Moves what is held to the front and reads more; false at the end of the
  // file or on an error.
  bool fill() {
    if (fd_ < 0) return false;
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    for (;;) {
      const ssize_t n = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  char buffer_[16384];
  char long_line_[kMaxLine];
};

enum class HeaderMatch { kPrefix, kWholeLine };

// Finds the first line of key's section in the file, copies it into line
// (kLineSize bytes) and returns its length, or -1 when the file, the
// section or the key is missing.
long find_entry(const char* path, const char* section, HeaderMatch how, const char* key, char* line) {
  char header[kLineSize];
  std::size_t header_len;
  if (!form_header(section, header, &header_len)) return -1;
  LineScanner file(path);
  if (!file.is_open()) return -1;

  const char* text;
  long len;
  bool cut;
  for (;;) {
    len = file.next(&text, &cut);
    if (len < 0) return -1;
    const auto n = static_cast<std::size_t>(len);
    if (how == HeaderMatch::kPrefix ? n >= header_len && equal_ci(text, header, header_len)
                                    : n == header_len && !cut && equal_ci(text, header, header_len)) {
      break;
    }
  }
  const std::size_t key_len = std::strlen(key);
  for (;;) {
    len = file.next(&text, &cut);
    if (len <= 0) return -1;  // the end of the file or of the section's body
    if (matches_key(text, static_cast<std::size_t>(len), key, key_len)) {
      std::memcpy(line, text, static_cast<std::size_t>(len));
      line[len] = '\0';
      return len;
    }
  }
}

int copy_default(const char* default_text, char* result, int size) {
  const auto n = static_cast<std::size_t>(size);
  if (default_text == nullptr) {
    std::memset(result, 0, n);
    return 0;
  }
  std::strncpy(result, default_text, n - 1);
  result[n - 1] = '\0';
  return static_cast<int>(std::strlen(result));
}

bool is_blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ') return false;
  }
  return true;
}

// ---------------------------------------------------------------- writing

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and tells whether the close succeeded.
  bool close_now() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Buffered output of lines to a descriptor. A line given without its
// newline (the file's text after its last newline) stays without one as
// long as nothing follows it.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void line(const char* text, std::size_t len, bool newline = true) {
    if (open_line_) put("\n", 1);
    put(text, len);
    if (newline) put("\n", 1);
    open_line_ = !newline;
  }
  void entry(const char* key, const char* value) {
    if (open_line_) put("\n", 1);
    put(key, std::strlen(key));
    put("=", 1);
    put(value, std::strlen(value));
    put("\n", 1);
    open_line_ = false;
  }
  bool flush() {
    if (ok_ && used_ > 0) ok_ = write_all(fd_, buffer_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  void put(const char* data, std::size_t len) {
    if (!ok_) return;
    if (used_ + len > sizeof buffer_) {
      if (!flush()) return;
      if (len > sizeof buffer_) {
        ok_ = write_all(fd_, data, len);
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, len);
    used_ += len;
  }

  int fd_;
  bool ok_ = true;
  bool open_line_ = false;
  std::size_t used_ = 0;
  char buffer_[8192];
};

// Whole lines of any length from a stream.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}
  ~LineReader() { std::free(data_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its newline; false at the end or on an error.
  bool next() {
    const ssize_t n = getline(&data_, &cap_, f_);
    if (n <= 0) return false;
    len_ = static_cast<std::size_t>(n);
    newline_ = data_[len_ - 1] == '\n';
    if (newline_) --len_;
    return true;
  }
  // True unless the lines ended at the end of the file: a read error or a
  // line that could not be held must not pass for the file's end.
  bool failed() const { return std::ferror(f_) != 0 || std::feof(f_) == 0; }
  const char* data() const { return data_; }
  std::size_t len() const { return len_; }
  bool newline() const { return newline_; }

 private:
  std::FILE* f_;
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  bool newline_ = false;
};

// Makes the scratch file anew, open for reading and writing. A file or link
// left there by another user is not ours to remove or to write through.
int open_scratch() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (lstat(kProfileScratchPath, &st) == 0) {
      if (st.st_uid != geteuid()) return -1;
      if (unlink(kProfileScratchPath) != 0 && errno != ENOENT) return -1;
    } else if (errno != ENOENT) {
      return -1;
    }
    const int fd = open(kProfileScratchPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Another writer made it between our removal and creation: try again.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Copies the profile into the scratch file with the entry written in;
// false on a read or write error.
bool build_scratch(std::FILE* in, int scratch, const char* header, std::size_t header_len,
                   const char* key, const char* value) {
  enum class Where { kBefore, kInSection, kDone } where = Where::kBefore;
  const std::size_t key_len = std::strlen(key);
  LineReader lines(in);
  LineWriter out(scratch);
  while (lines.next()) {
    const char* text = lines.data();
    const std::size_t len = lines.len();
    switch (where) {
      case Where::kBefore:
        out.line(text, len, lines.newline());
        if (len == header_len && equal_ci(text, header, header_len)) where = Where::kInSection;
        break;
      case Where::kInSection:
        if (len == 0) {
          out.entry(key, value);
          out.line(text, len, lines.newline());
          where = Where::kDone;
        } else if (matches_key(text, len, key, key_len)) {
          out.entry(key, value);
          where = Where::kDone;
        } else {
          out.line(text, len, lines.newline());
        }
        break;
      case Where::kDone:
        out.line(text, len, lines.newline());
        break;
    }
  }
  if (lines.failed()) return false;
  if (where == Where::kBefore) {
    out.line("", 0);
    out.line(header, header_len);
  }
  if (where != Where::kDone) out.entry(key, value);
  return out.flush();
}

// A name for a new file beside the profile, in the same directory.
bool temp_name(const char* path, char* name, std::size_t size) {
  static unsigned counter;
  const char* slash = std::strrchr(path, '/');
  const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - path + 1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long mix = (static_cast<unsigned long>(getpid()) << 20) ^
                            static_cast<unsigned long>(now.tv_nsec) ^ (++counter * 2654435761ul);
  const int n = std::snprintf(name, size, "%.*s.q5vt-%08lx", dir_len, path, mix & 0xFFFFFFFFul);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

// Creates a new file beside path with the default permissions for new
// files; its name goes into name.
int create_beside(const char* path, char* name, std::size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!temp_name(path, name, size)) return -1;
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Puts the new content in place of the file at path in one rename, so the
// path holds either the old or the whole new content. fill writes the
// content to the descriptor it is given.
template <typename Fill>
bool replace_file(const char* path, Fill fill) {
  const std::size_t size = std::strlen(path) + 32;
  char* name = static_cast<char*>(std::malloc(size));
  if (name == nullptr) return false;
  Fd fd(create_beside(path, name, size));
  bool ok = fd.get() >= 0;
  if (ok) {
    ok = fill(fd.get()) && fsync(fd.get()) == 0;
    ok = fd.close_now() && ok;
    ok = ok && rename(name, path) == 0;
    if (!ok) unlink(name);
  }
  std::free(name);
  return ok;
}

bool copy_fd(int from, int to) {
  char buffer[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, at);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(to, buffer, static_cast<std::size_t>(n))) return false;
    at += n;
  }
}

}  // namespace
}  // namespace corvane::support

using namespace corvane::support;

int kalv_i_cfg_read_line(FILE* stream, char* line) {
  flockfile(stream);
  const long len = read_line_locked(stream, line);
  funlockfile(stream);
  return len >= 0 ? 1 : 0;
}

int kalv_cfg_get_private_profile_string(const char* section, const char* key, const char* default_text,
                                        char* result, int size, const char* path) {
  if (size < 1) return 0;
  char line[kLineSize];
  const long len = find_entry(path, section, HeaderMatch::kPrefix, key, line);
  if (len < 0) return copy_default(default_text, result, size);
  const char* value = value_of(line, static_cast<std::size_t>(len));
  if (value == nullptr) return copy_default(default_text, result, size);
  const auto n = static_cast<std::size_t>(size);
  std::strncpy(result, value, n - 1);
  result[n - 1] = '\0';
  if (default_text != nullptr && is_blank(result)) return copy_default(default_text, result, size);
  return static_cast<int>(std::strlen(result));
}

int kalv_cfg_get_private_profile_int(const char* section, const char* key, int default_value,
                                     const char* path) {
  char line[kLineSize];
  const long len = find_entry(path, section, HeaderMatch::kWholeLine, key, line);
  if (len < 0) return default_value;
  const char* value = value_of(line, static_cast<std::size_t>(len));
  if (value == nullptr) return default_value;
  const std::size_t text_len = std::strlen(value);
  if (text_len == 0 || text_len > kMaxIntText) return default_value;
  int number = 0;
  for (const char* p = value; *p >= '0' && *p <= '9'; ++p) number = number * 10 + (*p - '0');
  return number;
}

int kalv_cfg_write_private_profile_string(const char* section, const char* key, const char* value,
                                          const char* path) {
  char header[kLineSize];
  std::size_t header_len;
  if (!form_header(section, header, &header_len)) return 0;

  FilePtr in(std::fopen(path, "re"));
  if (in == nullptr) {
    if (errno != ENOENT) return 0;  // there, but not ours to read: leave it
    const bool made = replace_file(path, [&](int fd) {
      LineWriter out(fd);
      out.line(header, header_len);
      out.entry(key, value);
      return out.flush();
    });
    return made ? 1 : 0;
  }

  Fd scratch(open_scratch());
  const bool built = scratch.get() >= 0 && build_scratch(in.get(), scratch.get(), header, header_len, key, value);
  in.reset();
  if (!built) return 0;
  // Unlike a plain rewrite of the path, a failure here is reported and the
  // old file stays whole.
  return replace_file(path, [&](int fd) { return copy_fd(scratch.get(), fd); }) ? 1 : 0;
}
