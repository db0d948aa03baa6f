/*
 * Serves a body's bytes by range, from one of three origins. read_body picks the origin: a tree
 * when one is set, else generated data when fd is negative, else the file. Neither the file path
 * nor the generated one keeps a position between calls, so ranges may come in any order or repeat.
 * open_body fills the record for a regular file, and size_is_length tells whether a size such as
 * it records can serve as the length.
 */
#include "transfer/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer/protocol.h"
#include "transfer/tree_source.h"

namespace corvane::transfer {
namespace {

// splitmix64 of the word index: any range can be produced on its own.
std::uint64_t body_word(std::uint64_t index) {
  // Unsigned arithmetic wraps modulo 2^64, so every index is valid input.
  std::uint64_t z = index * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// File systems whose files' sizes are no lengths (their magic numbers).
constexpr unsigned long kMadeUpSizes[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x62656570,  // configfs
};

}  // namespace

bool size_is_length(int fd, std::uint64_t size) {
  if (size == 0) return false;
  struct statfs fs;
  // If the file system cannot be determined, a nonzero size counts as the length.
  if (fstatfs(fd, &fs) != 0) return true;
  for (const unsigned long magic : kMadeUpSizes) {
    if (static_cast<unsigned long>(fs.f_type) == magic) return false;
  }
  return true;
}

void generate_body(std::uint64_t offset, std::size_t n, unsigned char* out) {
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    const std::uint64_t word = body_word(at / 8);
    unsigned char b[8];
    std::memcpy(b, &word, 8);
    // Only the first word can start midway: offset 13, n 10 takes 3 bytes of word 1 from its byte
    // 5, then 7 of word 2.
    const std::size_t skip = static_cast<std::size_t>(at % 8);
    std::size_t take = 8 - skip;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, b + skip, take);
    done += take;
  }
}

bool read_body(const BodySource& b, std::uint64_t offset, std::size_t n, unsigned char* out) {
  if (b.tree != nullptr) return b.tree->read(offset, n, out);
  if (b.fd < 0) {
    generate_body(offset, n, out);
    return true;
  }
  std::size_t done = 0;
  while (done < n) {
    // A short read is continued from where it ended; pread leaves the descriptor's own position
    // alone.
    const ssize_t r = pread(b.fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file sets no errno, yet callers look there for the reason.
      if (r == 0) errno = EIO;  // the file became shorter
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

int open_body(const char* path, int* fd, BodySource* out, const char** what) {
  *fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (*fd < 0 || fstat(*fd, &st) != 0) {
    *what = "cannot open";
    return errno;
  }
  // From here on a refusal leaves *fd open for the caller to close.
  if (!S_ISREG(st.st_mode)) {
    *what = "is not a regular file";
    return EINVAL;
  }
  const char* slash = std::strrchr(path, '/');
  out->fd = *fd;
  out->length = static_cast<std::uint64_t>(st.st_size);
  out->name = slash != nullptr ? slash + 1 : path;
  // Flags are added to those already in out, so the caller must have initialised it; tree is not
  // touched either.
  out->flags = static_cast<std::uint16_t>(out->flags | kAnnounceHasMeta);
  // Drops the file type and keeps set-id and sticky bits: 0100644 becomes 0644.
  out->mode = static_cast<std::uint16_t>(st.st_mode & 07777);
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return 0;
}

}  // namespace corvane::transfer
