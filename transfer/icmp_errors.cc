// ICMP errors from the socket's error queue.
#include "icmp_errors.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace corvane::transfer {

namespace {

// Enough room for one extended error and its offender's address.
constexpr std::size_t kControlBytes = 512;
// Bounds one drain: a flood of errors cannot keep the caller here.
constexpr int kMaxDrain = 64;

bool same_inet(const sockaddr_in& a, const rpc__addr_t& b) {
  sockaddr_in p;
  std::memcpy(&p, &b.sa, sizeof p);
  return p.sin_family == AF_INET && a.sin_family == AF_INET && a.sin_addr.s_addr == p.sin_addr.s_addr &&
         a.sin_port == p.sin_port;
}

bool same_host(const sockaddr_in& a, const rpc__addr_t& b) {
  sockaddr_in p;
  std::memcpy(&p, &b.sa, sizeof p);
  return a.sin_family == AF_INET && a.sin_addr.s_addr == p.sin_addr.s_addr;
}

// The error about the datagram sent to `dest`, classified.
PeerError classify(const sock_extended_err& ee, const sockaddr_in* offender, const sockaddr_in& dest,
                   const rpc__addr_t& peer) {
  if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != ICMP_DEST_UNREACH) return PeerError::kNone;
  if (!same_inet(dest, peer)) return PeerError::kNone;
  if (ee.ee_code == ICMP_PORT_UNREACH) {
    // Only the peer's own host can say that its port is closed.
    return offender != nullptr && same_host(*offender, peer) ? PeerError::kPortUnreachable : PeerError::kNone;
  }
  return PeerError::kUnreachable;
}

}  // namespace

int enable_icmp_errors(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : errno;
}

IcmpReport drain_icmp_errors(int fd, const rpc__addr_t& peer) {
  IcmpReport r = {PeerError::kNone, 0, 0};
  for (int i = 0; i < kMaxDrain; ++i) {
    unsigned char quote[64];
    iovec iov = {quote, sizeof quote};
    sockaddr_in dest = {};
    alignas(cmsghdr) unsigned char control[kControlBytes];
    msghdr msg = {};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    ++r.errors_drained;
    PeerError found = PeerError::kNone;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      if (c->cmsg_len < CMSG_LEN(sizeof ee)) continue;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // The offender's address follows the record when the error names one.
      sockaddr_in offender;
      const sockaddr_in* from = nullptr;
      if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof offender)) {
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
        if (offender.sin_family == AF_INET) from = &offender;
      }
      found = classify(ee, from, dest, peer);
    }
    if (found == PeerError::kNone) {
      ++r.ignored;
    } else if (r.error != PeerError::kPortUnreachable) {
      r.error = found;
    }
  }
  return r;
}

const char* peer_error_text(PeerError error) {
  switch (error) {
    case PeerError::kPortUnreachable: return "port unreachable from the peer";
    case PeerError::kUnreachable: return "peer unreachable";
    case PeerError::kNone: break;
  }
  return "";
}

}  // namespace corvane::transfer
