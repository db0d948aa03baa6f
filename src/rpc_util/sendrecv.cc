// Sending and receiving single packets on a UDP socket: encryption types,
// the packet log, header acceptance, statistics, one retry after a socket
// error, and the lossy-network simulation.
#include "rpc_util/sendrecv.h"

#include <corvane/pfm.h>
#include <corvane/rpc_util.h>
#include <corvane/socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpc_util/line_prefix.h"
#include "rpc_util/trace.h"
#include "rpc_util/wire.h"

namespace wire = corvane::rpc::wire;

rpc__encr_type_t** rpc__encr_rgy = nullptr;
unsigned char rpc__lossy = 0;

namespace corvane::rpc {
namespace {

constexpr std::size_t kRegistrySize = 256;
constexpr std::size_t kExtensionBytes = 24;
constexpr int kTraceBufferSize = 200;
constexpr int kNameBufferSize = 100;
constexpr const char kNoName[] = "< name not available >";

static_assert(sizeof(struct sockaddr) == kAddrLen, "a socket address record is 16 bytes");

// The lossy simulation's stash and the destination of the stashed packet.
struct LossyInfo {
  rpc__pkt_t* pkt;
  rpc__addr_t addr;
};
LossyInfo lossy_info = {};

// Bytes a send puts on the wire before any trailer.
std::size_t send_length(const rpc__pkt_t* pkt) {
  std::size_t n = wire::kHeaderSize + wire::body_len(pkt);
  if (wire::get8(pkt, wire::kFlags) & rpc__pf_ext24) n += kExtensionBytes;
  return n;
}

// Trailer room a context needs. A negative overhead is taken as unsigned,
// which no buffer holds.
std::uint32_t trailer_bytes(const rpc__encr_ctx_t* ctx) {
  return ctx != nullptr ? static_cast<std::uint32_t>(ctx->etype->overhead) : 0;
}

bool fits_stash(const rpc__pkt_t* pkt, const rpc__encr_ctx_t* ctx) {
  return send_length(pkt) + std::uint64_t{trailer_bytes(ctx)} <= kStashSize;
}

// Keeps a copy of the packet and its destination. A packet that would not
// fit the stash together with its trailer (encryption works in place when
// the stash is sent again) is not kept; the stash holds what it held. True
// when the packet was kept.
bool stash(const rpc__pkt_t* pkt, const rpc__addr_t* to, const rpc__encr_ctx_t* ctx) {
  if (pkt == lossy_info.pkt) return false;  // the stash itself, being sent again
  if (!fits_stash(pkt, ctx)) {
    if (rpc__debug) rpc__printf("(rpc__sendto) Pkt too large to stash [%s]\n", rpc__act_seq_string(pkt));
    return false;
  }
  if (rpc__debug) rpc__printf("(rpc__sendto) Stash pkt [%s]\n", rpc__act_seq_string(pkt));
  if (lossy_info.pkt == nullptr) lossy_info.pkt = static_cast<rpc__pkt_t*>(rpc__malloc(kStashSize));
  std::memcpy(lossy_info.pkt, pkt, send_length(pkt));
  // The record holds 16 bytes; a longer length is cut to what it holds.
  const std::uint32_t len = to->len < sizeof to->sa ? to->len : static_cast<std::uint32_t>(sizeof to->sa);
  lossy_info.addr.len = len;
  std::memcpy(&lossy_info.addr.sa, &to->sa, len);
  return true;
}

// The packet's type indexes the per-type counters only when it names one.
void count_sent(unsigned ptype) {
  ++rpc__stats.pkts_sent;
  if (ptype <= rpc__max_ptype) ++rpc__stats.ptype_stats[ptype].sent;
}

void count_received(unsigned ptype) {
  ++rpc__stats.pkts_rcvd;
  ++rpc__stats.ptype_stats[ptype].rcvd;
}

}  // namespace

ssize_t send_once(int s, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to) {
  return sendto(s, pkt, len, 0, &to->sa, kAddrLen);
}

WireTap wire_tap = {nullptr, nullptr};

void set_wire_tap(WireTapFn fn, void* context) { wire_tap = WireTap{fn, context}; }

void call_wire_tap(TapDirection direction, int s, const void* bytes, std::size_t len, const struct sockaddr* peer,
                   socklen_t peer_len) {
  struct sockaddr_storage local = {};
  socklen_t local_len = sizeof local;
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &local_len) != 0) local_len = 0;
  if (local_len > sizeof local) local_len = sizeof local;
  // A receive's record holds 16 bytes whatever length the system reported.
  if (peer_len > kAddrLen) peer_len = kAddrLen;
  const TapDatagram d = {direction, s, static_cast<const unsigned char*>(bytes), len,
                         reinterpret_cast<const struct sockaddr*>(&local), local_len, peer, peer_len};
  wire_tap.fn(wire_tap.context, d);
}

LossyCounts lossy_counts = {};

int lossy_draw() { return (std::rand() >> 4) % 10; }

bool lossy_drops(int s, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx, int r) {
  if (r == 0) {
    if (rpc__debug) rpc__printf("(rpc__sendto) Drop pkt [%s]\n", rpc__act_seq_string(pkt));
    ++lossy_counts.dropped;
    return true;
  }
  if (r == 1) {
    if (stash(pkt, to, ctx)) ++lossy_counts.held;
  } else if (r == 2 && lossy_info.pkt != nullptr && fits_stash(lossy_info.pkt, ctx)) {
    // The stash is encrypted in place like any packet: it must still hold
    // its length and the current context's trailer.
    if (rpc__debug) rpc__printf("(rpc__sendto) Re-xmit pkt [%s]\n", rpc__act_seq_string(lossy_info.pkt));
    ++lossy_counts.repeated;
    rpc__sendto(s, lossy_info.pkt, &lossy_info.addr, ctx);
  }
  return false;
}

Outgoing prepare_send(rpc__pkt_t* pkt, rpc__encr_ctx_t* ctx, status_t* st) {
  Outgoing out = {send_length(pkt), wire::get8(pkt, wire::kPtype)};
  const std::uint32_t seq = wire::get32(pkt, wire::kSeq);
  if (ctx != nullptr) wire::set8(pkt, wire::kAuthType, static_cast<std::uint8_t>(ctx->etype->type));
  std::memcpy(wire::bytes(pkt) + wire::kDrep, rpc__local_drep_packed, sizeof rpc__local_drep_packed);
  log_pkt(pkt, 0, out.len);

  *st = 0;
  if (ctx != nullptr) {
    ctx->etype->encrypt(ctx, pkt, static_cast<long>(out.len), seq, wire::bytes(pkt) + out.len, st);
    if (*st != 0) return out;
    out.len += static_cast<std::size_t>(static_cast<long>(ctx->etype->overhead));
  }
  return out;
}

ssize_t retry_send(int s, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to) {
  clearsockerr(s);
  const ssize_t sent = send_once(s, pkt, len, to);
  const int pending = clearsockerr(s);
  errno = pending;
  return sent;
}

unsigned char finish_send(int s, rpc__pkt_t* pkt, const rpc__addr_t* to, const Outgoing& out, ssize_t sent) {
  if (sent < 0) {
    if (rpc__debug) {
      std::perror("(rpc__sendto) sendto failed");
      rpc__printf("(rpc__sendto) s=%d failed %d bytes ", s, static_cast<int>(out.len));
      print_socket_info("to", &to->sa, kAddrLen);
    }
    return rpc__send_failed;
  }
  if (sent == 0) {
    if (rpc__debug) rpc__printf("(rpc__sendto) sendto returned 0\n");
    return rpc__send_failed;
  }
  tap(TapDirection::kSent, s, pkt, static_cast<std::size_t>(sent), &to->sa, kAddrLen);
  if (rpc__debug) {
    rpc__printf("(rpc__sendto) s=%d sent %d bytes ", s, static_cast<int>(sent));
    print_socket_info("to", &to->sa, kAddrLen);
    rpc__dump_pkt_hdr(pkt);
  }
  count_sent(out.ptype);
  return rpc__send_ok;
}

int receive_failed(int s) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return rpc__recv_nothing;
  if (rpc__debug) {
    const int err = errno;
    char msg[64];
    std::snprintf(msg, sizeof msg, "(rpc__recvfrom) recvfrom failed s=%d", s);
    errno = err;
    std::perror(msg);
  }
  return rpc__recv_failed;
}

int accept_received(int s, rpc__pkt_t* pkt, long n, rpc__addr_t* from, const struct sockaddr* addr,
                    socklen_t addr_len, rpc__encr_ctx_t** ctx_out) {
  // A fault may unwind through here: no objects with destructors.
  // An accepted packet leaves errno as it was; the trace's own calls may
  // change it on the way.
  const int entry_errno = errno;
  // A peer of a wider family reports a longer address than the record holds.
  if (addr_len > kAddrLen) addr_len = kAddrLen;
  std::memcpy(&from->sa, addr, sizeof from->sa);
  if (rpc__debug) {
    rpc__printf("(rpc__recvfrom) s=%d received %d bytes ", s, static_cast<int>(n));
    print_socket_info("from", &from->sa, addr_len);
  }
  from->len = addr_len;

  // auth_type is read only when the datagram reached it.
  if (rpc__encr_rgy != nullptr && ctx_out != nullptr && n > static_cast<long>(wire::kAuthType)) {
    const unsigned auth_type = wire::get8(pkt, wire::kAuthType);
    rpc__encr_type_t* etype = auth_type != 0 ? rpc__encr_rgy[auth_type] : nullptr;
    if (etype != nullptr) {
      const std::uint32_t trailer = static_cast<std::uint32_t>(etype->overhead);
      if (trailer > static_cast<std::uint64_t>(n)) {
        if (rpc__debug) {
          rpc__printf("(rpc__recvfrom) Packet too short for its trailer; is %d, trailer is %u\n",
                      static_cast<int>(n), trailer);
        }
        errno = EINVAL;
        return rpc__unpack_too_short;
      }
      status_t st = 0;
      *ctx_out = etype->decrypt(pkt, n - static_cast<long>(trailer), &st);
      if (st != 0) {
        errno = EINVAL;
        return rpc__recv_decrypt_bad;
      }
    }
  }

  // The log copies only bytes that arrived.
  log_pkt(pkt, 1, static_cast<std::size_t>(n));
  const int accepted = rpc__unpack_hdr(pkt, n);
  if (accepted != rpc__unpack_ok) return accepted;
  if (rpc__debug) rpc__dump_pkt_hdr(pkt);
  count_received(wire::get8(pkt, wire::kPtype));
  errno = entry_errno;
  return rpc__unpack_ok;
}

int clearsockerr(int s) {
  int pending = 0;
  socklen_t len = sizeof pending;
  const int r = getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &len);
  if (r == 0) {
    if (rpc__debug) rpc__printf("(clearsockerr) s=%d r=%d errno=%d\n", s, r, pending);
    return pending;
  }
  const int err = errno;
  if (rpc__debug) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "(clearsockerr) getsockopt(SO_ERROR) failed s=%d", s);
    errno = err;
    std::perror(msg);
  }
  return err;
}

void print_socket_info(const char* prefix, const struct sockaddr* addr, std::uint32_t len) {
  char name[kNameBufferSize];
  std::uint32_t name_len = sizeof name;
  std::int32_t port = 0;
  status_t st = 0;
  socket__to_name(addr, len, name, &name_len, &port, &st);
  const char* text = name;
  int text_len = static_cast<int>(name_len);
  if (st != 0) {
    // No port comes back either.
    text = kNoName;
    text_len = static_cast<int>(sizeof kNoName - 1);
    port = 0;
  }
  char line[kTraceBufferSize];
  const int n = std::snprintf(line, sizeof line, "%s %.*s[%d]\n", prefix, text_len, text, static_cast<int>(port));
  if (n < 0) return;
  const std::size_t out = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  (void)!write(2, line, out);
  note_trace_text(line, out);
}

}  // namespace corvane::rpc

int rpc__recvfrom(int s, rpc__pkt_t* pkt, size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx_out) {
  // A fault may unwind through here: no objects with destructors.
  namespace rpc = corvane::rpc;
  if (ctx_out != nullptr) *ctx_out = nullptr;
  // The sender's address lands here first: a zero-length datagram leaves
  // *from as it was.
  struct sockaddr addr = {};
  socklen_t addr_len = rpc::kAddrLen;
  const ssize_t got = recvfrom(s, pkt, size, 0, &addr, &addr_len);
  if (got < 0) return rpc::receive_failed(s);
  rpc::tap(rpc::TapDirection::kReceived, s, pkt, static_cast<std::size_t>(got), &addr, addr_len);
  if (got == 0) return rpc__recv_nothing;
  return rpc::accept_received(s, pkt, static_cast<long>(got), from, &addr, addr_len, ctx_out);
}

unsigned char rpc__sendto(int s, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx) {
  // A fault may unwind through here: no objects with destructors.
  namespace rpc = corvane::rpc;
  if (rpc__lossy && rpc::lossy_drops(s, pkt, to, ctx, rpc::lossy_draw())) return rpc__send_dropped;
  status_t st = 0;
  const rpc::Outgoing out = rpc::prepare_send(pkt, ctx, &st);
  if (st != 0) pfm__signal(&st);
  ssize_t sent = rpc::send_once(s, pkt, out.len, to);
  if (sent < 0) sent = rpc::retry_send(s, pkt, out.len, to);
  return rpc::finish_send(s, pkt, to, out, sent);
}

void rpc__register_encrtype(uint32_t type, rpc__encr_type_t* etype, status_t* st) {
  if (type >= corvane::rpc::kRegistrySize) {
    *st = rpc__invalid_auth_type;
    return;
  }
  if (rpc__encr_rgy == nullptr) {
    auto** table = static_cast<rpc__encr_type_t**>(rpc__malloc(corvane::rpc::kRegistrySize * sizeof(rpc__encr_type_t*)));
    for (std::size_t i = 0; i < corvane::rpc::kRegistrySize; ++i) table[i] = nullptr;
    rpc__encr_rgy = table;
  }
  rpc__encr_rgy[type] = etype;
  *st = 0;
}
