// ICMP errors on the transfer's UDP socket: a peer's host that answers
// "port unreachable" says that nothing listens there any more, long before
// the silence limit would.
//
// With the option on, the system queues each error on the socket's error
// queue and also leaves it pending on the socket: the next receive or send
// on it fails once with that error (ECONNREFUSED for a closed port), which
// the packet layer reports as a failed receive or retries on send. Drain the
// queue when that happens, or when poll reports POLLERR.
#ifndef CORVANE_TRANSFER_ICMP_ERRORS_H
#define CORVANE_TRANSFER_ICMP_ERRORS_H

#include <corvane/rpc_util.h>

namespace corvane::transfer {

// Asks the system to queue ICMP errors for the socket (IP_RECVERR). Returns
// 0, or the errno of the failure.
int enable_icmp_errors(int fd);

enum class PeerError {
  kNone,             // nothing about the peer
  kPortUnreachable,  // the peer's own host: nothing listens on its port
  kUnreachable,      // the peer or its network cannot be reached (from a router)
};

struct IcmpReport {
  PeerError error;
  int errors_drained;  // everything taken off the queue, about the peer or not
  int ignored;         // errors about other destinations or from other hosts
};

// Drains the socket's error queue without waiting and reports what it said
// about datagrams sent to `peer`. Errors about other destinations, or a port
// unreachable that does not come from the peer's own address, are counted
// as ignored: they say nothing about the peer.
IcmpReport drain_icmp_errors(int fd, const rpc__addr_t& peer);

// "port unreachable from the peer", "peer unreachable", or "" for kNone.
const char* peer_error_text(PeerError error);

}  // namespace corvane::transfer

#endif
