// Internals of the datagram send and receive path.
#ifndef CORVANE_RPC_UTIL_SENDRECV_H
#define CORVANE_RPC_UTIL_SENDRECV_H

#include <corvane/rpc_util.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace corvane::rpc {

// Bytes of the lossy simulation's stash: the Internet family's largest packet.
inline constexpr std::size_t kStashSize = 1024;

// Reads, and so clears, the socket's pending error. Returns it, or errno when
// it cannot be read; traces either when rpc__debug is set.
int clearsockerr(int s);

// Writes "<prefix> <socket name>[<port>]\n" to descriptor 2 in one write;
// "< name not available >" and port 0 when the address has no name.
void print_socket_info(const char* prefix, const struct sockaddr* addr, std::uint32_t len);

// ------------------------------------------------------------- wire tap
// A hook that sees every datagram the packet layer puts on the wire (after
// encryption; never one the lossy simulation drops) and every datagram it
// takes off it (before decryption and before any acceptance check), with
// the bytes exactly as on the wire. Unset it costs one branch per datagram.

enum class TapDirection : std::uint8_t { kSent, kReceived };

struct TapDatagram {
  TapDirection direction;
  int socket;
  const unsigned char* bytes;
  std::size_t len;
  // The socket's own bound address (as getsockname gives it) and the peer's.
  const struct sockaddr* local;
  socklen_t local_len;
  const struct sockaddr* peer;
  socklen_t peer_len;
};

// A plain function and a context, since a fault may unwind through its
// callers. It must not send or receive on the packet layer itself.
using WireTapFn = void (*)(void* context, const TapDatagram& datagram);

struct WireTap {
  WireTapFn fn;
  void* context;
};
extern WireTap wire_tap;

// Sets the hook (fn null: none). Not reentrant.
void set_wire_tap(WireTapFn fn, void* context);

// Calls the hook; use through tap() so that an unset hook costs one test.
void call_wire_tap(TapDirection direction, int s, const void* bytes, std::size_t len, const struct sockaddr* peer,
                   socklen_t peer_len);
inline void tap(TapDirection direction, int s, const void* bytes, std::size_t len, const struct sockaddr* peer,
                socklen_t peer_len) {
  if (wire_tap.fn != nullptr) [[unlikely]]
    call_wire_tap(direction, s, bytes, len, peer, peer_len);
}

// --------------------------------------- one datagram's rules, in steps
// rpc__sendto and rpc__recvfrom are these steps around one system call; the
// batch forms run the same steps around sendmmsg/recvmmsg.

// Address length every send passes, whatever the record says.
inline constexpr socklen_t kAddrLen = 16;

// What the lossy simulation did, since the process began: packets it
// dropped, packets it held back (stashed for a later re-send) and stashed
// packets it sent again.
struct LossyCounts {
  std::uint64_t dropped;
  std::uint64_t held;
  std::uint64_t repeated;
};
extern LossyCounts lossy_counts;

// The lossy simulation's draw: 0 drop, 1 stash, 2 re-send, 3-9 nothing.
int lossy_draw();

// The lossy simulation's step before a send for draw r (drop, stash, re-send
// of the stash through rpc__sendto). True when the packet is dropped.
bool lossy_drops(int s, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx, int r);

// A packet made ready for the wire: header stamped, logged, encrypted.
struct Outgoing {
  std::size_t len;     // bytes to put on the wire, trailer included
  unsigned ptype;      // its packet type, read before encryption
};

// Stamps the data representation and the encryption type, logs the packet
// and encrypts it in place. *st is the encryption's status: the caller
// raises a non-zero one as a fault.
Outgoing prepare_send(rpc__pkt_t* pkt, rpc__encr_ctx_t* ctx, status_t* st);

// One sendto of a prepared packet to the record's 16-byte address.
ssize_t send_once(int s, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to);

// After the first attempt at putting it on the wire failed: clears the
// pending error, sends once more, stores the pending error in errno.
// Returns what the second send returned.
ssize_t retry_send(int s, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to);

// What follows a send that returned `sent`: the failure traces, or the
// trace, the tap and the counts of a datagram that left. Returns the
// result rpc__sendto gives.
unsigned char finish_send(int s, rpc__pkt_t* pkt, const rpc__addr_t* to, const Outgoing& out, ssize_t sent);

// A receive that failed with errno: 0 (nothing) or 1 (failed, traced).
int receive_failed(int s);

// Everything after a datagram of n > 0 bytes arrived from addr: trace,
// decryption, log, acceptance, count. Returns rpc__recvfrom's result.
int accept_received(int s, rpc__pkt_t* pkt, long n, rpc__addr_t* from, const struct sockaddr* addr,
                    socklen_t addr_len, rpc__encr_ctx_t** ctx_out);

// ------------------------------------------------------------ batch forms

// One datagram of a batched send. `to` is the destination (only its 16-byte
// record is used, as by rpc__sendto); `result` receives what rpc__sendto
// would have returned for it.
struct SendSlot {
  rpc__pkt_t* pkt;
  rpc__addr_t* to;
  unsigned char result;
};

// Sends the packets in order exactly as n calls of rpc__sendto would (the
// lossy simulation, stamping, log, encryption, the retry after a socket
// error, traces, statistics, the tap), moving them to the kernel with
// sendmmsg in batches. A run of packets of one length to one destination
// goes as one send that the kernel cuts into those same datagrams (UDP
// segmentation offload: each segment a whole packet with its own header, the
// wire unchanged); when the system refuses that, the process stops trying it
// and sends the rest with sendmmsg. Every packet needs room for ctx's
// trailer. An encryption failure is raised as a fault after the packets
// before it were sent. A fault may unwind through here.
void sendto_batch(int s, SendSlot* slots, std::size_t n, rpc__encr_ctx_t* ctx);

// Segmented sends sendto_batch has made in this process.
std::uint64_t segmented_sends();

// One datagram of a batched receive: the caller sets pkt and size; the rest
// is written as rpc__recvfrom writes its arguments.
struct RecvSlot {
  rpc__pkt_t* pkt;
  std::size_t size;
  rpc__addr_t from;
  rpc__encr_ctx_t* ctx;  // the received packet's context
  int result;            // what rpc__recvfrom would have returned
};

// Receives up to n datagrams with recvmmsg: waits for the first as the
// socket's mode says (as rpc__recvfrom does), then takes only what is
// already queued. Each slot gets what one rpc__recvfrom call would have
// given (decrypting only when `decrypt`, as rpc__recvfrom only does with a
// ctx_out). Returns the slots written: at least 1 when n >= 1, the first
// holding 0 or 1 when nothing came.
std::size_t recvfrom_batch(int s, RecvSlot* slots, std::size_t n, bool decrypt);

// Datagrams one system call of the batch forms moves at most.
inline constexpr std::size_t kBatchMax = 64;

}  // namespace corvane::rpc

#endif
