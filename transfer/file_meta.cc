/*
 * Turns announced permission bits into a mode and writes a body so that aligned zero blocks stay
 * holes. The order matters: write_sparse for the data, then set_file_length, then apply_file_meta,
 * since the first two can move the modification time. Failures come back as errno values.
 */
#include "transfer/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "transfer/util.h"

namespace corvane::transfer {
namespace {

constexpr mode_t kPermissionBits = 0777;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Compares the range with itself shifted by one byte: if the first byte is zero and each equals
// the next, all are zero.
bool all_zero(const unsigned char* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

mode_t stored_mode(std::uint16_t announced, mode_t umask) {
  return static_cast<mode_t>(announced) & kPermissionBits & ~umask;
}

mode_t current_umask() {
  const mode_t m = umask(077);
  umask(m);
  return m;
}

int apply_file_meta(int fd, mode_t mode, std::int64_t sec, std::uint32_t nsec) {
  if (nsec >= kNanosPerSecond) return EINVAL;
  if (fchmod(fd, mode) != 0) return errno;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  return futimens(fd, times) == 0 ? 0 : errno;
}

int write_sparse(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The pending run of data not yet written: [run, at) of the buffer.
  std::size_t run = 0;
  std::size_t at = 0;
  while (at < n) {
    // Pieces end at block boundaries of the file, not the buffer: offset 4000 with n 5000 gives
    // 96, 4096 and 808 bytes.
    const std::size_t to_boundary = kHoleBlock - static_cast<std::size_t>((offset + at) % kHoleBlock);
    const std::size_t piece = to_boundary < n - at ? to_boundary : n - at;
    if (all_zero(p + at, piece)) {
      // Zeros end the pending run, so neighbouring non-zero pieces go out in one write.
      if (at > run && !pwrite_all(fd, p + run, at - run, offset + run)) return errno;
      run = at + piece;
    }
    at += piece;
  }
  if (n > run && !pwrite_all(fd, p + run, n - run, offset + run)) return errno;
  return 0;
}

int set_file_length(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return EFBIG;
  return ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

}  // namespace corvane::transfer
