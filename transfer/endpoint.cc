/*
 * Opens UDP sockets and lets a listener on the wildcard address answer from the address each
 * request was sent to. After endpoint_init takes the caller's socket into slot 0, a caller can
 * wait for a readable slot and pass its index to endpoint_route, which picks the slot to answer
 * through and adds a socket when a destination is new. The slots below count are the ones in use,
 * and fd and addr are parallel arrays over them.
 */
#include "transfer/endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "transfer/socket_buffers.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The destination of the datagram at the head of the queue; false when
// none can be told.
bool peek_destination(int fd, std::uint32_t* addr) {
  char byte;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  // MSG_PEEK leaves the datagram queued for the real receive, so one byte of payload is enough
  // here; what matters is the control data.
  if (recvmsg(fd, &m, MSG_PEEK | MSG_DONTWAIT) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      *addr = info.ipi_addr.s_addr;
      return true;
    }
  }
  return false;
}

int open_local(const Endpoint* e, std::uint32_t addr) {
  rpc__addr_t a{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = e->port;
  sin.sin_addr.s_addr = addr;
  std::memcpy(&a.sa, &sin, sizeof sin);
  a.len = sizeof sin;
  rpc__addr_t bound;
  const int one = 1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // As large a receive buffer as the wildcard socket's: it takes that
  // address's share of the same window.
  int shared = 0;
  socklen_t len = sizeof shared;
  // Linux reports twice the size that was asked for, hence the halving below: 16 MiB reported
  // becomes a request for 8 MiB. A failed query or a smaller result falls back to buf itself.
  if (getsockopt(e->fd[0], SOL_SOCKET, SO_RCVBUF, &shared, &len) != 0 || shared / 2 < buf) shared = 2 * buf;
  size_socket_buffer(fd, BufferKind::kReceive, static_cast<std::size_t>(shared / 2));
  // SO_REUSEPORT has to precede the bind, since the wildcard socket already holds this port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 || bind(fd, &a.sa, sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  (void)bound;
  return fd;
}

}  // namespace

int open_socket(const rpc__addr_t& a, rpc__addr_t* bound, bool shareable) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Room for the fragments in flight; the system caps what it grants.
  const int buf = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in sin;
  std::memcpy(&sin, &a.sa, sizeof sin);
  if (shareable && sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (bind(s, &a.sa, sizeof a.sa) != 0) {
    // close may overwrite errno, and the caller needs the bind's error.
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  std::memset(bound, 0, sizeof *bound);
  socklen_t len = sizeof bound->sa;
  getsockname(s, &bound->sa, &len);
  bound->len = len;
  return s;
}

void endpoint_init(Endpoint* e, int sock) {
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  // Zero is a valid descriptor, so unused slots are marked with -1 instead.
  for (volatile int& fd : e->fd) fd = -1;
  e->fd[0] = sock;
  e->count = 1;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len);
  e->port = sin.sin_port;
  e->addr[0] = sin.sin_addr.s_addr;
  e->wildcard = sin.sin_addr.s_addr == htonl(INADDR_ANY);
  set_nonblocking(sock);
  if (e->wildcard) {
    const int one = 1;
    setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
}

int endpoint_wait(Endpoint* e, std::int64_t ns, int start) {
  pollfd p[1 + kMaxLocalAddrs];
  for (int i = 0; i < e->count; ++i) p[i] = {e->fd[i], POLLIN, 0};
  // ppoll rejects a negative time; zero makes it a plain poll.
  if (ns < 0) ns = 0;
  const timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (ppoll(p, static_cast<nfds_t>(e->count), &ts, nullptr) <= 0) return -1;
  // Round-robin from start, so that no socket starves the others.
  for (int k = 0; k < e->count; ++k) {
    // With start 2 and count 3 the order is 2, 0, 1.
    const int i = (start + k) % e->count;
    if ((p[i].revents & (POLLIN | POLLERR)) != 0) return i;
  }
  return -1;
}

int endpoint_route(Endpoint* e, int i) {
  // The datagram stays queued on socket i; the result only names the socket to answer through.
  if (i != 0 || !e->wildcard) return i;
  std::uint32_t dst = 0;
  if (!peek_destination(e->fd[0], &dst)) return 0;
  for (int k = 1; k < e->count; ++k) {
    if (e->addr[k] == dst) return k;
  }
  // All slots are taken, so further addresses are answered through the wildcard socket, as when
  // opening fails.
  if (e->count > kMaxLocalAddrs) return 0;
  const int fd = open_local(e, dst);
  if (fd < 0) return 0;
  e->addr[e->count] = dst;
  e->fd[e->count] = fd;
  // Returns the new slot's index, the count before the increment.
  return e->count++;
}

void endpoint_release(Endpoint* e) {
  // Starts at 1 because slot 0 is the caller's to close.
  for (int i = 1; i < e->count; ++i) release_fd(&e->fd[i]);
  e->count = 1;
}

}  // namespace corvane::transfer
