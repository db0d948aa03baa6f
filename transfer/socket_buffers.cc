// Socket buffer sizing.
#include "socket_buffers.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace corvane::transfer {

namespace {

// The socket's buffer as the system reports it, halved; -1 on failure.
long current(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value / 2;
}

}  // namespace

BufferSize size_socket_buffer(int fd, BufferKind kind, std::size_t bytes) {
  const int plain = kind == BufferKind::kReceive ? SO_RCVBUF : SO_SNDBUF;
  const int force = kind == BufferKind::kReceive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  BufferSize r = {bytes, 0, false, false, 0};
  const long had = current(fd, plain);
  if (had < 0) {
    r.error = errno;
    r.capped = true;
    return r;
  }
  if (static_cast<unsigned long>(had) >= bytes) {
    r.obtained = static_cast<std::size_t>(had);
    return r;
  }
  // The system takes an int; a larger request asks for as much as it can.
  const int value = bytes > static_cast<std::size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(bytes);
  if (setsockopt(fd, SOL_SOCKET, force, &value, sizeof value) == 0) {
    r.forced = true;
  } else if (setsockopt(fd, SOL_SOCKET, plain, &value, sizeof value) != 0) {
    r.error = errno;
  }
  const long now = current(fd, plain);
  r.obtained = now < 0 ? static_cast<std::size_t>(had) : static_cast<std::size_t>(now);
  r.capped = r.obtained < bytes;
  // A forced size the system still cut is not beyond its limit after all.
  if (r.capped) r.forced = false;
  return r;
}

}  // namespace corvane::transfer
