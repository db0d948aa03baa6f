// Writing a whole buffer to a descriptor. Async-signal-safe: only write(2).
#ifndef CORVANE_COMMON_WRITE_ALL_H
#define CORVANE_COMMON_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane {

// Writes all n bytes, going on after a short write or an interrupted one.
// False, with errno set, when the descriptor takes no more (a write that
// fails, or one that writes nothing, which sets EIO). errno is otherwise left
// as it was.
inline bool write_all(int fd, const void* data, std::size_t n) {
  const int entry_errno = errno;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  errno = entry_errno;
  return true;
}

}  // namespace corvane

#endif
