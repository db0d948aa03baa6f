/*
 * Stores a received body under a temporary name and gives it the final one only on commit.
 * open_sink creates the temporary, write_sink fills it by offset, commit_sink flushes, closes and
 * renames it, and release_sink closes and unlinks what is left. The descriptor and temporary name
 * in the Sink record what is still to be undone; -1 and an empty name mean nothing. Discarding
 * leaves the descriptor at -1, so writes and commits then return 0 without touching a file.
 */
#include "transfer/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

bool valid_body_name(const char* name, std::size_t len) {
  if (len == 0 || len > kMaxNameLen) return false;
  if (std::memchr(name, '/', len) != nullptr || std::memchr(name, '\0', len) != nullptr) return false;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
  const std::size_t prefix = sizeof kTempPrefix - 1;
  return !(len >= prefix && std::memcmp(name, kTempPrefix, prefix) == 0);
}

void generated_name(const uuid_t& act, char* out, std::size_t size) {
  char hex[2 * sizeof(uuid_t) + 1];
  hex_of(act, hex);
  std::snprintf(out, size, "corvane-%s", hex);
}

int open_sink(const SinkTarget& t, const uuid_t& act, const char* name, Sink* s) {
  // Set ahead of every return, so that release_sink has nothing to undo after a failed open.
  s->fd = -1;
  s->dir_fd = t.dir_fd;
  s->temp[0] = '\0';
  s->final_name[0] = '\0';
  if (t.mode == SinkMode::kDiscard) return 0;
  const char* final_name = t.mode == SinkMode::kFile ? t.file : name;
  if (std::strlen(final_name) > kMaxNameLen) return ENAMETOOLONG;
  std::memcpy(s->final_name, final_name, std::strlen(final_name) + 1);
  char hex[2 * sizeof(uuid_t) + 1];
  hex_of(act, hex);
  // The prefix's 9 characters, 32 digits, the suffix's 5 and the NUL take 47 of temp's 48 bytes.
  std::snprintf(s->temp, sizeof s->temp, "%s%s%s", kTempPrefix, hex, kTempSuffix);
  const int fd = openat(t.dir_fd, s->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // O_EXCL refuses a name that exists; forgetting the name here keeps release_sink from
    // unlinking a file this sink did not create.
    s->temp[0] = '\0';
    return errno;
  }
  s->fd = fd;
  return 0;
}

int write_sink(Sink* s, const void* data, std::size_t n, std::uint64_t offset) {
  if (s->fd < 0) return 0;
  return pwrite_all(s->fd, data, n, offset) ? 0 : errno;
}

int commit_sink(Sink* s) {
  if (s->fd < 0) return 0;
  int e = fsync(s->fd) == 0 ? 0 : errno;
  const int fd = s->fd;
  // Given up before close, so that a later release_sink cannot close the same number again.
  s->fd = -1;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && renameat(s->dir_fd, s->temp, s->dir_fd, s->final_name) != 0) e = errno;
  if (e != 0) {
    release_sink(s);
    return e;
  }
  s->temp[0] = '\0';
  fsync(s->dir_fd);
  return 0;
}

void release_sink(Sink* s) {
  release_fd(&s->fd);
  if (s->temp[0] != '\0') {
    unlinkat(s->dir_fd, s->temp, 0);
    s->temp[0] = '\0';
  }
}

}  // namespace corvane::transfer
