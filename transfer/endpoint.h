// The listener's sockets. A listener bound to one address answers from it.
// One bound to the wildcard address learns each request's destination
// (IP_PKTINFO) and answers through a socket bound to that address and the
// same port (SO_REUSEPORT, so only this user may share the port), opened
// the first time the address is seen; the system then delivers that
// address's datagrams to it directly. Plain data, released by a landing.
#ifndef CORVANE_TRANSFER_ENDPOINT_H
#define CORVANE_TRANSFER_ENDPOINT_H

#include <corvane/corvane.h>

#include <cstdint>

namespace corvane::transfer {

constexpr int kMaxLocalAddrs = 16;

struct Endpoint {
  int count;  // sockets in use; fd[0] is the one bound by the caller
  bool wildcard;
  std::uint16_t port;  // network order
  volatile int fd[1 + kMaxLocalAddrs];
  std::uint32_t addr[1 + kMaxLocalAddrs];  // network order; fd[0]'s is the bound one
};

// A UDP socket bound to a (port 0: a free one), with large socket buffers;
// SO_REUSEPORT before the bind when a is the wildcard address and
// `shareable`. Returns the descriptor or -1 with errno set. *bound receives
// the address actually bound.
int open_socket(const rpc__addr_t& a, rpc__addr_t* bound, bool shareable);

// Takes over the caller's bound socket as fd[0] (it stays the caller's to
// close). Non-blocking, with IP_PKTINFO when wildcard.
void endpoint_init(Endpoint* e, int sock);
// Waits up to ns for any socket to be readable; the ready one's index, or
// -1 on time-out.
int endpoint_wait(Endpoint* e, std::int64_t ns, int start);
// The socket that answers what arrives next on socket i: for the wildcard
// socket, the one of the datagram's destination (opened when new); else i.
int endpoint_route(Endpoint* e, int i);
// Closes the sockets the endpoint opened; safe to repeat and from a landing.
void endpoint_release(Endpoint* e);

}  // namespace corvane::transfer

#endif
