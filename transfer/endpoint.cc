#include "transfer/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "rpc_util/sendrecv.h"
#include "secure/batch_check.h"
#include "transfer/util.h"

namespace corvane::transfer {
namespace {

namespace rpc = corvane::rpc;

// Room for one IP_PKTINFO control message.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));
// Room for an IP_PKTINFO and a UDP_GRO control message.
constexpr std::size_t kBatchControlSize = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));

// A coalesced buffer holds at most the largest UDP payload; each datagram
// moved to a packet's alignment takes up to kPieceAlign - 1 bytes more.
constexpr std::size_t kCoalescedMax = 65536;
constexpr std::size_t kPieceAlign = 8;
constexpr std::size_t kCoalescedRoom = kCoalescedMax + kMaxPieces * kPieceAlign;
// Buffers of one batched receive: coalesced ones, or single datagrams.
constexpr std::size_t kCoalescedBuffers = 4;
constexpr std::size_t kSingleBuffers = 64;
constexpr std::size_t kMostItems = kCoalescedBuffers * kMaxPieces > kSingleBuffers ? kCoalescedBuffers * kMaxPieces
                                                                                    : kSingleBuffers;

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

struct RecvBatch {
  std::size_t datagram;  // the most one datagram may take, as endpoint_recv's size
  bool coalescing;       // buffers of kCoalescedRoom, a coalesced receive each
  std::size_t buffers;
  std::size_t buffer_size;
  std::size_t count;
  unsigned char* buffer[kSingleBuffers];
  RecvItem items[kMostItems];
};

namespace {

std::uint64_t g_coalesced = 0;
std::uint64_t g_left_out = 0;

std::size_t align_up(std::size_t n) { return (n + kPieceAlign - 1) / kPieceAlign * kPieceAlign; }

// Moves the pieces of a coalesced buffer to offsets a packet may start at
// (each a multiple of kPieceAlign), the last first, so that none is
// overwritten before it moved. The buffer has room for the growth.
void align_pieces(unsigned char* buf, Piece* p, std::size_t n) {
  if (n < 2 || p[1].offset % kPieceAlign == 0) return;
  const std::size_t step = align_up(p[1].offset);
  for (std::size_t k = n; k-- > 1;) {
    const std::size_t to = k * step;
    std::memmove(buf + to, buf + p[k].offset, p[k].len);
    p[k].offset = static_cast<std::uint32_t>(to);
  }
}

// One datagram cut from a received buffer, tapped as it came, waiting for
// the packet layer's steps.
struct Cut {
  unsigned char* bytes;
  std::size_t len;
  const sockaddr* addr;
  socklen_t addr_len;
  std::uint32_t local;
};

// A datagram of the batch, through every step of endpoint_recv after the
// system call and the tap.
void take_piece(int fd, RecvItem* it, const Cut& c) {
  // A fault may unwind through here: no objects with destructors.
  it->pkt = reinterpret_cast<rpc__pkt_t*>(c.bytes);
  it->ctx = nullptr;
  it->local = c.local;
  std::memset(&it->from, 0, sizeof it->from);
  if (c.len == 0) {
    it->result = rpc__recv_nothing;
    return;
  }
  it->result =
      rpc::accept_received(fd, it->pkt, static_cast<long>(c.len), &it->from, c.addr, c.addr_len, &it->ctx);
}

// The datagrams of message i of a batch, tapped and appended to cuts.
void cut_message(const Endpoint& e, const RecvBatch* b, unsigned char* buf, const mmsghdr& msg, const sockaddr* addr,
                 Cut* cuts, std::size_t* count) {
  // A fault may unwind through here: no objects with destructors.
  const msghdr& m = msg.msg_hdr;
  const bool truncated = (m.msg_flags & MSG_TRUNC) != 0;
  // Without the whole of its control messages a coalesced buffer cannot be
  // told from one datagram: it is left out.
  if (e.gro && (m.msg_flags & MSG_CTRUNC) != 0) {
    ++g_left_out;
    return;
  }
  const std::size_t seg = received_segment_size(m);
  Piece pieces[kMaxPieces];
  std::size_t dropped = 0;
  const std::size_t n = split_received(msg.msg_len, seg, truncated, pieces, kMaxPieces, &dropped);
  g_left_out += dropped;
  if (n > 1) ++g_coalesced;
  align_pieces(buf, pieces, n);
  const std::uint32_t local = local_address(const_cast<msghdr*>(&m));
  for (std::size_t k = 0; k < n; ++k) {
    // As a receive of b->datagram bytes: what is longer is cut there.
    const std::size_t len = pieces[k].len < b->datagram ? pieces[k].len : b->datagram;
    unsigned char* bytes = buf + pieces[k].offset;
    // The capture sees each datagram as it arrived, before any checking.
    rpc::tap(rpc::TapDirection::kReceived, e.fd, bytes, len, addr, m.msg_namelen);
    cuts[(*count)++] = Cut{bytes, len, addr, m.msg_namelen, local};
  }
}

// Secure packets of the batch are checked and opened all at once, on the
// cipher pool, before the packet layer takes them one by one
// (secure/batch_check.h); the buffers stay untouched until the next batch.
void check_ahead(const Cut* cuts, std::size_t n) {
  rpc__pkt_t* pkts[kMostItems];
  std::size_t lens[kMostItems];
  for (std::size_t k = 0; k < n; ++k) {
    pkts[k] = reinterpret_cast<rpc__pkt_t*>(cuts[k].bytes);
    lens[k] = cuts[k].len;
  }
  secure::batch_check(pkts, lens, n);
}

}  // namespace

std::size_t split_received(std::size_t got, std::size_t seg, bool truncated, Piece* out, std::size_t max,
                           std::size_t* dropped) {
  std::size_t left_out = 0;
  std::size_t n = 0;
  if (seg == 0 || seg >= got) {
    if (max > 0) out[n++] = Piece{0, static_cast<std::uint32_t>(got)};
  } else {
    std::size_t total = (got + seg - 1) / seg;
    // A short last piece of a buffer cut short may have been longer.
    if (truncated && got % seg != 0) {
      --total;
      ++left_out;
    }
    for (std::size_t k = 0; k < total; ++k) {
      if (n == max) {
        left_out += total - k;
        break;
      }
      const std::size_t at = k * seg;
      const std::size_t len = got - at < seg ? got - at : seg;
      out[n++] = Piece{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(len)};
    }
  }
  if (dropped != nullptr) *dropped = left_out;
  return n;
}

std::size_t received_segment_size(const msghdr& m) {
  msghdr* mm = const_cast<msghdr*>(&m);
  for (cmsghdr* c = CMSG_FIRSTHDR(mm); c != nullptr; c = CMSG_NXTHDR(mm, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg > 0 ? static_cast<std::size_t>(seg) : 0;
    }
  }
  return 0;
}

RecvBatch* recv_batch_create(std::size_t datagram, bool gro) {
  auto* b = static_cast<RecvBatch*>(std::calloc(1, sizeof(RecvBatch)));
  if (b == nullptr) return nullptr;
  b->datagram = datagram;
  b->coalescing = gro;
  b->buffers = gro ? kCoalescedBuffers : kSingleBuffers;
  b->buffer_size = gro ? kCoalescedRoom : align_up(datagram);
  for (std::size_t i = 0; i < b->buffers; ++i) {
    b->buffer[i] = static_cast<unsigned char*>(std::aligned_alloc(kPieceAlign, b->buffer_size));
    if (b->buffer[i] == nullptr) {
      recv_batch_free(b);
      return nullptr;
    }
  }
  return b;
}

void recv_batch_free(RecvBatch* b) {
  if (b == nullptr) return;
  for (unsigned char* buf : b->buffer) std::free(buf);
  std::free(b);
}

const RecvItem* recv_batch_items(const RecvBatch* b) { return b->items; }
std::uint64_t coalesced_receives() { return g_coalesced; }
std::uint64_t pieces_left_out() { return g_left_out; }

std::size_t endpoint_recv_batch(const Endpoint& e, RecvBatch* b) {
  // A fault may unwind through here: no objects with destructors.
  b->count = 0;
  mmsghdr msgs[kSingleBuffers];
  iovec iov[kSingleBuffers];
  // The sender's address lands here first: a zero-length datagram leaves
  // an item's from empty.
  sockaddr addrs[kSingleBuffers];
  alignas(cmsghdr) unsigned char control[kSingleBuffers][kBatchControlSize];
  const std::size_t n = b->buffers;
  std::memset(msgs, 0, n * sizeof msgs[0]);
  std::memset(addrs, 0, n * sizeof addrs[0]);
  for (std::size_t i = 0; i < n; ++i) {
    // A coalesced buffer may be as long as the largest UDP payload; one
    // taken into a smaller buffer is cut short and split as such.
    iov[i] = iovec{b->buffer[i], b->coalescing ? kCoalescedMax : b->buffer_size};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = rpc::kAddrLen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  const int r = recvmmsg(e.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (r <= 0) {
    if (r < 0) rpc::receive_failed(e.fd);
    return 0;
  }
  Cut cuts[kMostItems];
  std::size_t cut = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(r); ++i) {
    cut_message(e, b, b->buffer[i], msgs[i], &addrs[i], cuts, &cut);
  }
  check_ahead(cuts, cut);
  for (std::size_t k = 0; k < cut; ++k) take_piece(e.fd, &b->items[b->count++], cuts[k]);
  return b->count;
}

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
  e->gro = false;
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len);
  e->wildcard = sin.sin_addr.s_addr == htonl(INADDR_ANY);
  set_nonblocking(sock);
  if (e->wildcard) want_local_address(sock);
}

bool endpoint_use_gro(Endpoint* e) {
  const int one = 1;
  e->gro = setsockopt(e->fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  return e->gro;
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
