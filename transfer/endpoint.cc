#include "transfer/endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "rpc_util/sendrecv.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

namespace rpc = corvane::rpc;

// Room for one IP_PKTINFO control message.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void want_local_address(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
}

// The local address a received datagram's control messages name, or 0.
std::uint32_t local_address(msghdr* m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_spec_dst.s_addr;
    }
  }
  return 0;
}

// One sendmsg of a prepared packet to the record's 16-byte address, its
// source address set to `local`.
ssize_t send_from(int fd, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to, std::uint32_t local) {
  iovec iov = {const_cast<rpc__pkt_t*>(pkt), len};
  alignas(cmsghdr) unsigned char control[kControlSize] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(&to->sa);
  m.msg_namelen = rpc::kAddrLen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = local;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(fd, &m, 0);
}

// rpc__sendto's steps around send_from.
unsigned char sendto_from(int fd, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx, std::uint32_t local) {
  // A fault may unwind through here: no objects with destructors.
  if (rpc__lossy && rpc::lossy_drops(fd, pkt, to, ctx, rpc::lossy_draw())) return rpc__send_dropped;
  status_t st = 0;
  const rpc::Outgoing out = rpc::prepare_send(pkt, ctx, &st);
  if (st != 0) pfm__signal(&st);
  ssize_t sent = send_from(fd, pkt, out.len, to, local);
  if (sent < 0) {
    rpc::clearsockerr(fd);
    sent = send_from(fd, pkt, out.len, to, local);
    errno = rpc::clearsockerr(fd);
  }
  return rpc::finish_send(fd, pkt, to, out, sent);
}

}  // namespace

int open_socket(const rpc__addr_t& a, rpc__addr_t* bound, bool share_port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  if (share_port && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  // Room for the fragments in flight; the system caps what it grants.
  const int buf = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // On the wildcard address every datagram says where it went, from the
  // first one queued on.
  sockaddr_in sin;
  std::memcpy(&sin, &a.sa, sizeof sin);
  if (sin.sin_addr.s_addr == htonl(INADDR_ANY)) want_local_address(s);
  if (bind(s, &a.sa, sizeof a.sa) != 0) {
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
  e->fd = sock;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len);
  e->wildcard = sin.sin_addr.s_addr == htonl(INADDR_ANY);
  set_nonblocking(sock);
  if (e->wildcard) want_local_address(sock);
}

bool endpoint_wait(const Endpoint& e, std::int64_t ns) {
  pollfd p = {e.fd, POLLIN, 0};
  if (ns < 0) ns = 0;
  const timespec ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

int endpoint_recv(const Endpoint& e, rpc__pkt_t* pkt, std::size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx,
                  std::uint32_t* local) {
  // A fault may unwind through here: no objects with destructors.
  if (ctx != nullptr) *ctx = nullptr;
  *local = 0;
  // The sender's address lands here first: a zero-length datagram leaves
  // *from as it was.
  sockaddr addr = {};
  iovec iov = {pkt, size};
  alignas(cmsghdr) unsigned char control[kControlSize];
  msghdr m{};
  m.msg_name = &addr;
  m.msg_namelen = rpc::kAddrLen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(e.fd, &m, 0);
  if (got < 0) return rpc::receive_failed(e.fd);
  rpc::tap(rpc::TapDirection::kReceived, e.fd, pkt, static_cast<std::size_t>(got), &addr, m.msg_namelen);
  *local = local_address(&m);
  if (got == 0) return rpc__recv_nothing;
  return rpc::accept_received(e.fd, pkt, static_cast<long>(got), from, &addr, m.msg_namelen, ctx);
}

unsigned char endpoint_send(const Endpoint& e, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx,
                            std::uint32_t local) {
  if (!e.wildcard || local == 0) return send_pkt(e.fd, pkt, to, ctx);
  // As send_pkt: no fault lands in the middle of a trace's name lookup.
  if (rpc__debug == 0) return sendto_from(e.fd, pkt, to, ctx, local);
  pfm__inhibit_faults();
  const unsigned char r = sendto_from(e.fd, pkt, to, ctx, local);
  pfm__enable_faults();
  return r;
}

}  // namespace corvane::transfer
