// The listener's socket. A listener bound to one address answers from it.
// One bound to the wildcard address learns each datagram's local address
// (IP_PKTINFO, ipi_spec_dst) as it takes the datagram, and answers from that
// address through the same socket: any number of local addresses are
// served, and nothing is opened for what arrives. Where the system offers
// it, the socket takes runs of datagrams of one size from one sender as one
// coalesced buffer (UDP_GRO), which endpoint_recv_batch cuts back into the
// datagrams they were. Plain data, so that a fault may abandon it.
#ifndef CORVANE_TRANSFER_ENDPOINT_H
#define CORVANE_TRANSFER_ENDPOINT_H

#include <corvane/corvane.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace corvane::transfer {

struct Endpoint {
  int fd;         // the caller's bound socket: it stays the caller's to close
  bool wildcard;  // bound to 0.0.0.0: each answer names its own source
  bool gro;       // the system coalesces what it receives (endpoint_use_gro)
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
// Asks the system to coalesce received datagrams (UDP_GRO); true when it
// agreed. Afterwards only endpoint_recv_batch may receive on the endpoint:
// a coalesced buffer is more than endpoint_recv's one datagram.
bool endpoint_use_gro(Endpoint* e);
// Waits up to ns for the socket to be readable.
bool endpoint_wait(const Endpoint& e, std::int64_t ns);

// rpc__recvfrom on the socket (the packet layer's trace, tap, decryption,
// log, acceptance and counts), taking the datagram with recvmsg so that
// *local receives the address it was sent to (network order; 0 when the
// system did not say).
int endpoint_recv(const Endpoint& e, rpc__pkt_t* pkt, std::size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx,
                  std::uint32_t* local);

// ------------------------------------------------------- batched receive

// One datagram inside a received buffer.
struct Piece {
  std::uint32_t offset;
  std::uint32_t len;
};

// The most datagrams the system coalesces into one buffer.
inline constexpr std::size_t kMaxPieces = 64;

// The datagrams one receive of `got` bytes holds, into out (room for max),
// returning how many. `seg` is the segment size the system gave with it (0:
// none, the buffer is one datagram): every piece is seg bytes but the last,
// which may be shorter. When `truncated` (the buffer was too small for what
// arrived), a last piece shorter than seg may be the head of a longer
// datagram and is left out. Pieces after the first max are left out too;
// *dropped (may be null) counts what is left out.
std::size_t split_received(std::size_t got, std::size_t seg, bool truncated, Piece* out, std::size_t max,
                           std::size_t* dropped);

// The segment size a received message's UDP_GRO control message gives, or
// 0 when it has none (or one too short to hold it).
std::size_t received_segment_size(const msghdr& m);

// One datagram of a batch, with what endpoint_recv would have written for
// it: the packet (inside the batch's buffers), its sender, its context, the
// local address it was sent to, and the result.
struct RecvItem {
  rpc__pkt_t* pkt;
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx;
  std::uint32_t local;
  int result;
};

struct RecvBatch;

// Room for one batched receive of datagrams of up to `datagram` bytes each:
// buffers for coalesced receives when `gro`, one datagram a buffer when not.
// Null when there is no memory. Plain heap data: free it with
// recv_batch_free, which takes null.
RecvBatch* recv_batch_create(std::size_t datagram, bool gro);
void recv_batch_free(RecvBatch* b);
// The datagrams of the last endpoint_recv_batch on b, valid until the next.
const RecvItem* recv_batch_items(const RecvBatch* b);
// Since the process began: coalesced buffers (more than one datagram each)
// that batched receives took, and datagrams they left out (coalesced beyond
// kMaxPieces, or cut short by a buffer too small).
std::uint64_t coalesced_receives();
std::uint64_t pieces_left_out();

// Takes what is queued on the socket with one recvmmsg (without waiting) and
// hands each datagram, coalesced or not, through every step endpoint_recv
// gives one (the tap, trace, decryption, log, acceptance and counts: each
// datagram is checked on its own), every datagram of a coalesced buffer
// with that buffer's sender and local address. Returns the items written
// (0: nothing was waiting, or the receive failed). A fault may unwind
// through here.
std::size_t endpoint_recv_batch(const Endpoint& e, RecvBatch* b);

// rpc__sendto on the socket (the lossy simulation, stamping, log,
// encryption, the retry after a socket error, trace, tap and counts), from
// the local address `local` (network order; 0: the one the system picks) on
// a wildcard socket. A fault may unwind through here.
unsigned char endpoint_send(const Endpoint& e, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx,
                            std::uint32_t local);

}  // namespace corvane::transfer

#endif
