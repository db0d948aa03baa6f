// The listener's socket. A listener bound to one address answers from it.
// One bound to the wildcard address learns each datagram's local address
// (IP_PKTINFO, ipi_spec_dst) as it takes the datagram, and answers from that
// address through the same socket: any number of local addresses are
// served, and nothing is opened for what arrives. Plain data, so that a
// fault may abandon it.
#ifndef CORVANE_TRANSFER_ENDPOINT_H
#define CORVANE_TRANSFER_ENDPOINT_H

#include <corvane/corvane.h>

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

struct Endpoint {
  int fd;         // the caller's bound socket: it stays the caller's to close
  bool wildcard;  // bound to 0.0.0.0: each answer names its own source
};

// A UDP socket bound to a (port 0: a free one), with large socket buffers
// (and IP_PKTINFO on the wildcard address, before anything can arrive).
// Returns the descriptor or -1 with errno set. *bound receives the address
// actually bound. With share_port the socket is opened with SO_REUSEPORT,
// so that several sockets of the same effective user (the system refuses
// any other) can be bound to one port, the system spreading what arrives
// over them by a hash of each datagram's addresses and ports.
int open_socket(const rpc__addr_t& a, rpc__addr_t* bound, bool share_port = false);

// Takes over the caller's bound socket: non-blocking, and with IP_PKTINFO
// when bound to the wildcard address.
void endpoint_init(Endpoint* e, int sock);
// Waits up to ns for the socket to be readable.
bool endpoint_wait(const Endpoint& e, std::int64_t ns);

// rpc__recvfrom on the socket (the packet layer's trace, tap, decryption,
// log, acceptance and counts), taking the datagram with recvmsg so that
// *local receives the address it was sent to (network order; 0 when the
// system did not say).
int endpoint_recv(const Endpoint& e, rpc__pkt_t* pkt, std::size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx,
                  std::uint32_t* local);

// rpc__sendto on the socket (the lossy simulation, stamping, log,
// encryption, the retry after a socket error, trace, tap and counts), from
// the local address `local` (network order; 0: the one the system picks) on
// a wildcard socket. A fault may unwind through here.
unsigned char endpoint_send(const Endpoint& e, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx,
                            std::uint32_t local);

}  // namespace corvane::transfer

#endif
