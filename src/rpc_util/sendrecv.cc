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

#include "rpc_util/trace.h"
#include "rpc_util/wire.h"

namespace wire = corvane::rpc::wire;

rpc__encr_type_t** rpc__encr_rgy = nullptr;
unsigned char rpc__lossy = 0;

namespace corvane::rpc {
namespace {

constexpr std::size_t kRegistrySize = 256;
constexpr std::size_t kExtensionBytes = 24;
constexpr socklen_t kAddrLen = 16;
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
// the stash is sent again) is not kept; the stash holds what it held.
void stash(const rpc__pkt_t* pkt, const rpc__addr_t* to, const rpc__encr_ctx_t* ctx) {
  if (pkt == lossy_info.pkt) return;  // the stash itself, being sent again
  if (!fits_stash(pkt, ctx)) {
    if (rpc__debug) rpc__printf("(rpc__sendto) Pkt too large to stash [%s]\n", rpc__act_seq_string(pkt));
    return;
  }
  if (rpc__debug) rpc__printf("(rpc__sendto) Stash pkt [%s]\n", rpc__act_seq_string(pkt));
  if (lossy_info.pkt == nullptr) lossy_info.pkt = static_cast<rpc__pkt_t*>(rpc__malloc(kStashSize));
  std::memcpy(lossy_info.pkt, pkt, send_length(pkt));
  // The record holds 16 bytes; a longer length is cut to what it holds.
  const std::uint32_t len = to->len < sizeof to->sa ? to->len : static_cast<std::uint32_t>(sizeof to->sa);
  lossy_info.addr.len = len;
  std::memcpy(&lossy_info.addr.sa, &to->sa, len);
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

ssize_t send_once(int s, const rpc__pkt_t* pkt, std::size_t len, const rpc__addr_t* to) {
  return sendto(s, pkt, len, 0, &to->sa, kAddrLen);
}

}  // namespace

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
}

}  // namespace corvane::rpc

using corvane::rpc::clearsockerr;
using corvane::rpc::print_socket_info;

int rpc__recvfrom(int s, rpc__pkt_t* pkt, size_t size, rpc__addr_t* from, rpc__encr_ctx_t** ctx_out) {
  // A fault may unwind through here: no objects with destructors.
  // An accepted packet leaves errno as it was; the trace's own calls may
  // change it on the way.
  const int entry_errno = errno;
  if (ctx_out != nullptr) *ctx_out = nullptr;
  // The sender's address lands here first: a zero-length datagram leaves
  // *from as it was.
  struct sockaddr addr = {};
  socklen_t addr_len = corvane::rpc::kAddrLen;
  const ssize_t got = recvfrom(s, pkt, size, 0, &addr, &addr_len);
  if (got < 0) {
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
  if (got == 0) return rpc__recv_nothing;
  const long n = static_cast<long>(got);
  // A peer of a wider family reports a longer address than the record holds.
  if (addr_len > corvane::rpc::kAddrLen) addr_len = corvane::rpc::kAddrLen;
  std::memcpy(&from->sa, &addr, sizeof addr);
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
  corvane::rpc::log_pkt(pkt, 1, static_cast<std::size_t>(n));
  const int accepted = rpc__unpack_hdr(pkt, n);
  if (accepted != rpc__unpack_ok) return accepted;
  if (rpc__debug) rpc__dump_pkt_hdr(pkt);
  corvane::rpc::count_received(wire::get8(pkt, wire::kPtype));
  errno = entry_errno;
  return rpc__unpack_ok;
}

unsigned char rpc__sendto(int s, rpc__pkt_t* pkt, rpc__addr_t* to, rpc__encr_ctx_t* ctx) {
  // A fault may unwind through here: no objects with destructors.
  using corvane::rpc::lossy_info;
  if (rpc__lossy) {
    const int r = (std::rand() >> 4) % 10;
    if (r == 0) {
      if (rpc__debug) rpc__printf("(rpc__sendto) Drop pkt [%s]\n", rpc__act_seq_string(pkt));
      return rpc__send_dropped;
    }
    if (r == 1) {
      corvane::rpc::stash(pkt, to, ctx);
    } else if (r == 2 && lossy_info.pkt != nullptr && corvane::rpc::fits_stash(lossy_info.pkt, ctx)) {
      // The stash is encrypted in place like any packet: it must still hold
      // its length and the current context's trailer.
      if (rpc__debug) rpc__printf("(rpc__sendto) Re-xmit pkt [%s]\n", rpc__act_seq_string(lossy_info.pkt));
      rpc__sendto(s, lossy_info.pkt, &lossy_info.addr, ctx);
    }
  }

  std::size_t len = corvane::rpc::send_length(pkt);
  const std::uint32_t seq = wire::get32(pkt, wire::kSeq);
  // Counted by the type the caller built: encryption may rewrite the header.
  const unsigned ptype = wire::get8(pkt, wire::kPtype);
  if (ctx != nullptr) wire::set8(pkt, wire::kAuthType, static_cast<std::uint8_t>(ctx->etype->type));
  std::memcpy(wire::bytes(pkt) + wire::kDrep, rpc__local_drep_packed, sizeof rpc__local_drep_packed);
  corvane::rpc::log_pkt(pkt, 0, len);

  if (ctx != nullptr) {
    status_t st = 0;
    ctx->etype->encrypt(ctx, pkt, static_cast<long>(len), seq, wire::bytes(pkt) + len, &st);
    if (st != 0) pfm__signal(&st);
    len += static_cast<std::size_t>(static_cast<long>(ctx->etype->overhead));
  }

  ssize_t sent = corvane::rpc::send_once(s, pkt, len, to);
  if (sent < 0) {
    clearsockerr(s);
    sent = corvane::rpc::send_once(s, pkt, len, to);
    const int pending = clearsockerr(s);
    errno = pending;
    if (sent < 0) {
      if (rpc__debug) {
        std::perror("(rpc__sendto) sendto failed");
        rpc__printf("(rpc__sendto) s=%d failed %d bytes ", s, static_cast<int>(len));
        print_socket_info("to", &to->sa, corvane::rpc::kAddrLen);
      }
      return rpc__send_failed;
    }
  }
  if (sent == 0) {
    if (rpc__debug) rpc__printf("(rpc__sendto) sendto returned 0\n");
    return rpc__send_failed;
  }
  if (rpc__debug) {
    rpc__printf("(rpc__sendto) s=%d sent %d bytes ", s, static_cast<int>(sent));
    print_socket_info("to", &to->sa, corvane::rpc::kAddrLen);
    rpc__dump_pkt_hdr(pkt);
  }
  corvane::rpc::count_sent(ptype);
  return rpc__send_ok;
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
