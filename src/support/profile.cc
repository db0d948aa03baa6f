// Profile files: sections of key=value lines.
//
// A fault may unwind through any of these operations (a fault signal, or a
// periodic task failing in the alarm handler). The signals through which a
// fault arrives asynchronously are held back from before a file is opened
// until every descriptor and allocation is released, and no frame here owns
// an object with a destructor, so an unwind never leaves one behind.
#include <corvane/profile.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "common/write_all.h"
#include "support/profile_internal.h"

namespace corvane::support {

const char* profile_scratch_path = kProfileScratchPath;

namespace {

constexpr std::size_t kLineSize = 512;               // a line of 511 characters and its NUL
constexpr std::size_t kMaxLine = kLineSize - 1;
constexpr std::size_t kMaxSectionName = kMaxLine - 2;  // "[" name "]" within a line
constexpr std::size_t kMaxIntText = 5;

// ---------------------------------------------------------------- held signals

// The termination signals that fault management turns into faults, and the
// interval alarm whose periodic tasks may fault from its handler. The
// synchronous fault signals cannot be held and are left alone.
constexpr int kHeldSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM};

void hold_signals(sigset_t* saved) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kHeldSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, saved);
}

// A signal that came meanwhile is delivered here, with nothing held.
void release_signals(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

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

// The length of a line without the carriage return that ends it in a file
// written with CR LF line ends.
std::size_t without_cr(const char* line, std::size_t len) {
  return len > 0 && line[len - 1] == '\r' ? len - 1 : len;
}

bool has_line_break(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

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

// ---------------------------------------------------------------- files

// Opens path for reading when it is a regular file. Opened without
// blocking first, so a FIFO or a device is refused at once, never read or
// waited on. *st, when given, receives the file's status.
int open_regular(const char* path, int extra_flags, struct stat* st) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return -1;
  struct stat own;
  if (st == nullptr) st = &own;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------- reading

// Lines of a file read in large blocks, as the readers see them: a CR
// before the newline left out, cut to kMaxLine characters, the rest of a
// longer line passed over, and no line made of text after the last
// newline. Lines are handed out in place. The caller opens and closes fd.
struct LineScanner {
  int fd = -1;
  std::size_t begin = 0;
  std::size_t end = 0;
  char buffer[16384];
  char long_line[kMaxLine];

  // The next line's length and place in *text, or -1 at the end of the
  // file or on a read error. *cut tells whether characters were passed over.
  long next(const char** text, bool* cut) {
    for (;;) {
      const std::size_t held = end - begin;
      if (const void* nl = std::memchr(buffer + begin, '\n', held)) {
        const char* start = buffer + begin;
        const auto whole = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
        const std::size_t len = without_cr(start, whole);
        *text = start;
        *cut = len > kMaxLine;
        begin += whole + 1;
        return static_cast<long>(*cut ? kMaxLine : len);
      }
      // Past kMaxLine characters and a CR the line is long whatever follows.
      if (held > kMaxLine + 1) return next_long(text, cut);
      if (!fill()) return -1;
    }
  }

 private:
  // A line with more than kMaxLine + 1 characters before the end of the
  // buffer: keeps its start, passes the rest over up to its newline.
  long next_long(const char** text, bool* cut) {
    std::memcpy(long_line, buffer + begin, kMaxLine);
    begin = end;
    for (;;) {
      if (!fill()) return -1;
      if (const void* nl = std::memchr(buffer, '\n', end)) {
        begin = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer) + 1;
        *text = long_line;
        *cut = true;
        return static_cast<long>(kMaxLine);
      }
      begin = end;
    }
  }

  // Moves what is held to the front and reads more; false at the end of the
  // file or on an error.
  bool fill() {
    std::memmove(buffer, buffer + begin, end - begin);
    end -= begin;
    begin = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer + end, sizeof buffer - end);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
};
static_assert(std::is_trivially_destructible_v<LineScanner>, "a fault may unwind past the scanner");

enum class HeaderMatch { kPrefix, kWholeLine };

// The search of find_entry over an open file.
long scan_for_entry(LineScanner* file, const char* header, std::size_t header_len, HeaderMatch how,
                    const char* key, std::size_t key_len, char* line) {
  const char* text;
  long len;
  bool cut;
  for (;;) {
    len = file->next(&text, &cut);
    if (len < 0) return -1;
    const auto n = static_cast<std::size_t>(len);
    if (how == HeaderMatch::kPrefix ? n >= header_len && equal_ci(text, header, header_len)
                                    : n == header_len && !cut && equal_ci(text, header, header_len)) {
      break;
    }
  }
  for (;;) {
    len = file->next(&text, &cut);
    if (len <= 0) return -1;  // the end of the file or of the section's body
    if (matches_key(text, static_cast<std::size_t>(len), key, key_len)) {
      std::memcpy(line, text, static_cast<std::size_t>(len));
      line[len] = '\0';
      return len;
    }
  }
}

// Finds the first line of key's section in the file, copies it into line
// (kLineSize bytes) and returns its length, or -1 when the file, the
// section or the key is missing, or the path holds no regular file.
long find_entry(const char* path, const char* section, HeaderMatch how, const char* key, char* line) {
  char header[kLineSize];
  std::size_t header_len;
  if (!form_header(section, header, &header_len)) return -1;
  const std::size_t key_len = std::strlen(key);

  sigset_t saved;
  hold_signals(&saved);
  LineScanner file;
  file.fd = open_regular(path, 0, nullptr);
  long len = -1;
  if (file.fd >= 0) {
    len = scan_for_entry(&file, header, header_len, how, key, key_len, line);
    close(file.fd);
  }
  release_signals(&saved);
  return len;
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

// Whole lines of any length from a descriptor, each with or without its
// newline (text after the file's last newline comes as a line without one).
// The caller opens and closes fd and frees data.
struct LineSource {
  int fd = -1;
  char* data = nullptr;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t searched = 0;  // bytes after begin known to hold no newline
  bool at_end = false;
  bool failed = false;  // a read error or a line too long to hold

  // The next line without its newline; false at the end or on a failure.
  bool next(const char** text, std::size_t* len, bool* newline) {
    for (;;) {
      if (const void* nl = end > begin + searched ? std::memchr(data + begin + searched, '\n',
                                                                end - begin - searched)
                                                  : nullptr) {
        *text = data + begin;
        *len = static_cast<std::size_t>(static_cast<const char*>(nl) - *text);
        *newline = true;
        begin += *len + 1;
        searched = 0;
        return true;
      }
      searched = end - begin;
      if (at_end) {
        if (begin == end) return false;
        *text = data + begin;
        *len = end - begin;
        *newline = false;
        begin = end;
        searched = 0;
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  bool fill() {
    if (begin > 0) {
      std::memmove(data, data + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == cap) {
      const std::size_t grown = cap == 0 ? 16384 : cap * 2;
      char* bigger = grown > cap ? static_cast<char*>(std::realloc(data, grown)) : nullptr;
      if (bigger == nullptr) {
        failed = true;
        return false;
      }
      data = bigger;
      cap = grown;
    }
    for (;;) {
      const ssize_t n = read(fd, data + end, cap - end);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        at_end = true;
        return true;
      }
      if (errno != EINTR) {
        failed = true;
        return false;
      }
    }
  }
};
static_assert(std::is_trivially_destructible_v<LineSource>, "a fault may unwind past the source");

// Buffered output of lines to a descriptor. Lines copied from the file
// get back the newline they had; lines the writer makes end as the file's
// lines do (CR LF or LF). A line given without its newline (the file's text
// after its last newline) stays without one as long as nothing follows it.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void use_crlf(bool crlf) { crlf_ = crlf; }
  // A line of the file, as it was.
  void line(const char* text, std::size_t len, bool newline) {
    end_open_line();
    put(text, len);
    if (newline) put("\n", 1);
    open_line_ = !newline;
  }
  // A line of the writer's own.
  void own_line(const char* text, std::size_t len) {
    end_open_line();
    put(text, len);
    put_eol();
  }
  void entry(const char* key, std::size_t key_len, const char* value, std::size_t value_len) {
    end_open_line();
    put(key, key_len);
    put("=", 1);
    put(value, value_len);
    put_eol();
  }
  bool flush() {
    if (ok_ && used_ > 0) ok_ = write_all(fd_, buffer_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  void end_open_line() {
    if (open_line_) put_eol();
    open_line_ = false;
  }
  void put_eol() { crlf_ ? put("\r\n", 2) : put("\n", 1); }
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
  bool crlf_ = false;
  bool open_line_ = false;
  std::size_t used_ = 0;
  char buffer_[8192];
};
static_assert(std::is_trivially_destructible_v<LineWriter>, "a fault may unwind past the writer");

// What the writer puts into a file.
struct Entry {
  const char* header;
  std::size_t header_len;
  const char* key;
  std::size_t key_len;
  const char* value;
  std::size_t value_len;
};

// Makes the scratch file at path anew, open for reading and writing. A file
// or link left there by another user is not ours to remove or to write
// through.
int open_named_scratch(const char* path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      if (st.st_uid != geteuid()) return -1;
      if (unlink(path) != 0 && errno != ENOENT) return -1;
    } else if (errno != ENOENT) {
      return -1;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Another writer made it between our removal and creation: try again.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// A file of our own without a name, in the directory of path: made unnamed
// where the file system can, else named at random and unlinked at once.
int open_unnamed_scratch(const char* path) {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  const int dir_len = slash == nullptr ? 1 : slash == path ? 1 : static_cast<int>(slash - path);
  const int n = std::snprintf(dir, sizeof dir, "%.*s", dir_len, slash == nullptr ? "." : path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dir) return -1;
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  char name[PATH_MAX];
  const int m = std::snprintf(name, sizeof name, "%s/.q5vt-XXXXXX", dir);
  if (m <= 0 || static_cast<std::size_t>(m) >= sizeof name) return -1;
  const int named = mkostemp(name, O_CLOEXEC);
  if (named >= 0) unlink(name);
  return named;
}

// The shared scratch file, or a private one when it belongs to another
// user or cannot be made.
int open_scratch() {
  const int fd = open_named_scratch(profile_scratch_path);
  return fd >= 0 ? fd : open_unnamed_scratch(profile_scratch_path);
}

// Copies the profile into the scratch file with the entry written in;
// false on a read or write error.
bool build_scratch(int in, int scratch, const Entry& e) {
  enum class Where { kBefore, kInSection, kDone } where = Where::kBefore;
  LineSource lines;
  lines.fd = in;
  LineWriter out(scratch);
  bool line_end_known = false;
  const char* text;
  std::size_t len;
  bool newline;
  while (lines.next(&text, &len, &newline)) {
    if (!line_end_known && newline) {
      out.use_crlf(len > 0 && text[len - 1] == '\r');
      line_end_known = true;
    }
    const std::size_t bare = without_cr(text, len);
    switch (where) {
      case Where::kBefore:
        out.line(text, len, newline);
        if (bare == e.header_len && equal_ci(text, e.header, e.header_len)) where = Where::kInSection;
        break;
      case Where::kInSection:
        if (bare == 0) {
          out.entry(e.key, e.key_len, e.value, e.value_len);
          out.line(text, len, newline);
          where = Where::kDone;
        } else if (matches_key(text, bare, e.key, e.key_len)) {
          out.entry(e.key, e.key_len, e.value, e.value_len);
          where = Where::kDone;
        } else {
          out.line(text, len, newline);
        }
        break;
      case Where::kDone:
        out.line(text, len, newline);
        break;
    }
  }
  const bool failed = lines.failed;
  std::free(lines.data);
  if (failed) return false;
  if (where == Where::kBefore) {
    out.own_line("", 0);
    out.own_line(e.header, e.header_len);
  }
  if (where != Where::kDone) out.entry(e.key, e.key_len, e.value, e.value_len);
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

// Creates a new file beside path; its name goes into name.
int create_beside(const char* path, mode_t mode, char* name, std::size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!temp_name(path, name, size)) return -1;
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the new file the old one's owner and group where this process may
// (a user who may not keeps it as their own), then the old one's mode.
bool keep_owner_and_mode(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Neither is ours to give: the file stays with this user and group.
    }
  }
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// Puts the new content in place of the file at path in one rename, so the
// path holds either the old or the whole new content. With old given, the
// new file takes its mode and, where it may, its owner and group before it
// holds anything; without, it has the default permissions for new files.
// fill writes the content to the descriptor it is given.
template <typename Fill>
bool replace_file(const char* path, const struct stat* old, Fill fill) {
  const std::size_t size = std::strlen(path) + 32;
  char* name = static_cast<char*>(std::malloc(size));
  if (name == nullptr) return false;
  const int fd = create_beside(path, old != nullptr ? 0600 : 0666, name, size);
  bool ok = fd >= 0;
  if (ok) {
    ok = (old == nullptr || keep_owner_and_mode(fd, *old)) && fill(fd) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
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

bool write_new_file(const char* path, const Entry& e) {
  return replace_file(path, nullptr, [&](int fd) {
    LineWriter out(fd);
    out.own_line(e.header, e.header_len);
    out.entry(e.key, e.key_len, e.value, e.value_len);
    return out.flush();
  });
}

// The writer's work, with the signals held.
bool write_entry(const char* path, const Entry& e) {
  struct stat link_st;
  if (lstat(path, &link_st) != 0) return errno == ENOENT && write_new_file(path, e);
  // A symbolic link is written through: its target, resolved once, gets
  // the new content from a file made beside it, and the link stays.
  char target[PATH_MAX];
  const char* file = path;
  if (S_ISLNK(link_st.st_mode)) {
    if (realpath(path, target) == nullptr) return false;  // a dangling link makes no file
    file = target;
  }
  struct stat old;
  const int in = open_regular(file, O_NOFOLLOW, &old);
  if (in < 0) return false;  // there, but no regular file of ours to read: leave it
  const int scratch = open_scratch();
  const bool built = scratch >= 0 && build_scratch(in, scratch, e);
  close(in);
  // Unlike a plain rewrite of the path, a failure here is reported and the
  // old file stays whole.
  const bool ok = built && replace_file(file, &old, [&](int fd) { return copy_fd(scratch, fd); });
  if (scratch >= 0) close(scratch);
  return ok;
}

}  // namespace
}  // namespace corvane::support

using namespace corvane::support;

int kalv_i_cfg_read_line(FILE* stream, char* line) {
  flockfile(stream);
  std::size_t n = 0;
  int c;
  while ((c = getc_unlocked(stream)) != EOF && c != '\n') {
    if (n < kMaxLine) line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  funlockfile(stream);
  return c == '\n' ? 1 : 0;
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
  Entry e{};
  char header[kLineSize];
  if (!form_header(section, header, &e.header_len)) return 0;
  // A line break would end the entry line or the header early and could
  // start a section of its own.
  if (has_line_break(section) || has_line_break(key) || has_line_break(value)) return 0;
  e.header = header;
  e.key = key;
  e.key_len = std::strlen(key);
  e.value = value;
  e.value_len = std::strlen(value);

  sigset_t saved;
  hold_signals(&saved);
  const bool written = write_entry(path, e);
  release_signals(&saved);
  return written ? 1 : 0;
}
