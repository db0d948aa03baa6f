#include "transfer/sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transfer/file_meta.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void hex_of(const uuid_t& act, char* out) {
  unsigned char b[sizeof(uuid_t)];
  std::memcpy(b, &act, sizeof b);
  for (std::size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  out[2 * sizeof b] = '\0';
}

// The UTF-8 sequences of more than one byte, by lead byte: its marker bits,
// the bits of the character it keeps, the sequence's length and the least
// character of that length (anything below is an overlong form).
struct Utf8Lead {
  unsigned char mask;
  unsigned char marker;
  std::size_t len;
  std::uint32_t least;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};
constexpr std::uint32_t kLastChar = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;
constexpr std::uint32_t kC1First = 0x80;
constexpr std::uint32_t kC1Last = 0x9F;

bool control_char(std::uint32_t c) { return c < 0x20 || c == 0x7F || (c >= kC1First && c <= kC1Last); }

// The length of the character at p (n bytes left) when it is valid UTF-8 and
// no control character; 0 otherwise.
std::size_t printable_char(const unsigned char* p, std::size_t n) {
  if (p[0] < 0x80) return control_char(p[0]) ? 0 : 1;
  for (const Utf8Lead& lead : kUtf8Leads) {
    if ((p[0] & lead.mask) != lead.marker) continue;
    if (n < lead.len) return 0;
    std::uint32_t c = p[0] & static_cast<unsigned char>(~lead.mask);
    for (std::size_t i = 1; i < lead.len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
      c = (c << 6) | (p[i] & 0x3F);
    }
    const bool valid = c >= lead.least && c <= kLastChar && (c < kSurrogateFirst || c > kSurrogateLast);
    return valid && !control_char(c) ? lead.len : 0;
  }
  return 0;  // a continuation byte, or no lead byte at all
}

// Writes all of data to a descriptor that may be a pipe or a device, waiting
// while a non-blocking one is full; 0 or errno.
int write_through(int fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The through target flushed where its file supports it: a pipe or a
// device without the notion says EINVAL (or EROFS).
int flush_through(int fd) {
  if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// What stands at the body's place in dir_fd now: 0 when nothing or a regular
// file, else the refusal.
int check_place(int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  return refusal_for_type(st.st_mode);
}

// The stored file's metadata as the target gives it, before any
// announcement: the default mode, nothing more.
void reset_meta(Sink* s, const SinkTarget& t) {
  s->clobber = t.clobber;
  s->umask = t.umask;
  s->sized = false;
  s->timed = false;
  s->mode = kDefaultBodyMode & ~t.umask;
  s->length = 0;
  s->mtime_sec = 0;
  s->mtime_nsec = 0;
}

// The name of the old file's copy under Clobber::kBackup: NAME~.
bool backup_name(const char* name, char* out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s~", name);
  return n > 0 && static_cast<std::size_t>(n) <= kMaxNameLen && static_cast<std::size_t>(n) < size;
}

// The temporary's length, mode and time as the announcement gave them.
int apply_meta(const Sink* s) {
  if (s->sized) {
    if (const int e = set_file_length(s->fd, s->length); e != 0) return e;
  }
  if (s->timed) return apply_file_meta(s->fd, s->mode, s->mtime_sec, s->mtime_nsec);
  return fchmod(s->fd, s->mode) == 0 ? 0 : errno;
}

// The old file at name kept as NAME~: a second hard link to it under a
// temporary's name (temp with "old" in place of "part") renamed over NAME~,
// so that NAME stays in place throughout and an older NAME~ is replaced
// whole or not at all. ENOENT when nothing stands at name; NAME~ that is no
// regular file is refused (refusal_for_type).
int keep_backup(int dir_fd, const char* temp, const char* name) {
  char backup[kMaxNameLen + 2];
  if (!backup_name(name, backup, sizeof backup)) return ENAMETOOLONG;
  char old[48];
  const std::size_t stem = std::strlen(temp) - (sizeof kTempSuffix - 1);
  std::snprintf(old, sizeof old, "%.*sold", static_cast<int>(stem), temp);
  unlinkat(dir_fd, old, 0);  // what a landing may have left
  if (linkat(dir_fd, name, dir_fd, old, 0) != 0) return errno;
  int e = check_place(dir_fd, backup);
  if (e == 0 && renameat(dir_fd, old, dir_fd, backup) != 0) e = errno;
  if (e != 0) unlinkat(dir_fd, old, 0);
  return e;
}

}  // namespace

// Renames from to to in dir_fd unless to exists (EEXIST). Where the file
// system has no such rename, a hard link does the same, then the old name
// goes.
int rename_noreplace(int dir_fd, const char* from, const char* to) {
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  unlinkat(dir_fd, from, 0);
  return 0;
}

int place_file(int dir_fd, const char* temp, const char* name, Clobber clobber) {
  if (clobber == Clobber::kRefuse) return rename_noreplace(dir_fd, temp, name);
  if (const int e = check_place(dir_fd, name); e != 0) return e;
  if (clobber == Clobber::kBackup) {
    // With nothing there the body takes the place unless a file appeared
    // meanwhile: that one is kept as NAME~ in turn.
    for (int tries = 0; tries < 2; ++tries) {
      const int e = keep_backup(dir_fd, temp, name);
      if (e != ENOENT) {
        if (e != 0) return e;
        break;
      }
      const int r = rename_noreplace(dir_fd, temp, name);
      if (r != EEXIST) return r;
      if (tries == 1) return EEXIST;
    }
  }
  return renameat(dir_fd, temp, dir_fd, name) == 0 ? 0 : errno;
}

bool usable_file_name(const char* name, std::size_t len) {
  if (len == 0 || len > kMaxNameLen) return false;
  if (std::memchr(name, '/', len) != nullptr || std::memchr(name, '\0', len) != nullptr) return false;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
  const std::size_t prefix = sizeof kTempPrefix - 1;
  return !(len >= prefix && std::memcmp(name, kTempPrefix, prefix) == 0);
}

bool valid_body_name(const char* name, std::size_t len) {
  if (!usable_file_name(name, len)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = printable_char(p + at, len - at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

void generated_name(const uuid_t& act, char* out, std::size_t size) {
  char hex[2 * sizeof(uuid_t) + 1];
  hex_of(act, hex);
  std::snprintf(out, size, "corvane-%s", hex);
}

int refusal_for_type(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  if (S_ISDIR(mode)) return EISDIR;
  if (S_ISLNK(mode)) return ELOOP;
  return EEXIST;
}

int open_sink(const SinkTarget& t, const uuid_t& act, const char* name, Sink* s) {
  s->fd = -1;
  s->dir_fd = t.dir_fd;
  s->through = false;
  s->placed = false;
  s->at = 0;
  s->temp[0] = '\0';
  s->final_name[0] = '\0';
  reset_meta(s, t);
  if (t.mode == SinkMode::kDiscard) return 0;
  if (t.mode == SinkMode::kThrough) {
    s->through = true;
    s->fd = t.out_fd;
    return 0;
  }
  const char* final_name = t.mode == SinkMode::kFile ? t.file : name;
  if (std::strlen(final_name) > kMaxNameLen) return ENAMETOOLONG;
  if (t.mode == SinkMode::kDir) {
    if (const int e = check_place(t.dir_fd, final_name); e != 0) return e;
  }
  std::memcpy(s->final_name, final_name, std::strlen(final_name) + 1);
  char hex[2 * sizeof(uuid_t) + 1];
  hex_of(act, hex);
  std::snprintf(s->temp, sizeof s->temp, "%s%s%s", kTempPrefix, hex, kTempSuffix);
  const int fd = openat(t.dir_fd, s->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    s->temp[0] = '\0';
    return errno;
  }
  s->fd = fd;
  return 0;
}

int prepare_sink(Sink* s, const AnnounceBody& a) {
  if (s->through || s->temp[0] == '\0') return 0;
  s->sized = true;
  s->length = a.length;
  if ((a.flags & kAnnounceHasMeta) != 0) {
    s->timed = true;
    s->mode = stored_mode(a.mode, s->umask);
    s->mtime_sec = a.mtime_sec;
    s->mtime_nsec = a.mtime_nsec;
  }
  if (s->clobber == Clobber::kBackup) {
    char backup[kMaxNameLen + 2];
    if (!backup_name(s->final_name, backup, sizeof backup)) return ENAMETOOLONG;
  }
  if (s->clobber == Clobber::kRefuse) {
    struct stat st;
    if (fstatat(s->dir_fd, s->final_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
  }
  return 0;
}

int write_sink(Sink* s, const void* data, std::size_t n, std::uint64_t offset) {
  if (s->fd < 0) return 0;
  if (!s->through) return write_sparse(s->fd, data, n, offset);
  if (offset != s->at) return ESPIPE;
  const int e = write_through(s->fd, static_cast<const unsigned char*>(data), n);
  if (e == 0) s->at += n;
  return e;
}

int commit_sink(Sink* s) {
  if (s->fd < 0) return 0;
  if (s->through) {
    const int e = flush_through(s->fd);
    s->fd = -1;
    return e;
  }
  int e = apply_meta(s);
  if (e == 0 && fsync(s->fd) != 0) e = errno;
  const int fd = s->fd;
  s->fd = -1;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0) e = place_file(s->dir_fd, s->temp, s->final_name, s->clobber);
  if (e != 0) {
    release_sink(s);
    return e;
  }
  s->temp[0] = '\0';
  s->placed = true;
  return fsync(s->dir_fd) == 0 ? 0 : errno;
}

void release_sink(Sink* s) {
  if (s->through) {
    s->fd = -1;  // the target's: it stays open
  } else {
    release_fd(&s->fd);
  }
  if (s->temp[0] != '\0') {
    unlinkat(s->dir_fd, s->temp, 0);
    s->temp[0] = '\0';
  }
}

}  // namespace corvane::transfer
