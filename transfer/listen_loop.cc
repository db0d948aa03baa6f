// The listener's I/O: its sockets, the receive loop around the protocol
// core, and the cleanup handler around both. From the handler down only
// plain data in heap records; the landing releases what their slots hold.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "rpc_util/sendrecv.h"
#include "transfer/endpoint.h"
#include "transfer/listener.h"
#include "transfer/protocol.h"
#include "transfer/socket_buffers.h"
#include "transfer/util.h"

namespace corvane::transfer {

// What one datagram of a full fragment takes of a receive buffer, with the
// system's bookkeeping; rounded up.
constexpr std::uint32_t kBufferPerDatagram = 3072;
constexpr std::uint32_t kRecvCapacity = kMaxDatagram;
// Fragments the listener's receive buffer should hold in flight over all
// activities: a window for a long, fast path.
constexpr std::size_t kListenWindow = 16384;
// Datagrams taken from a socket in one batched receive.
constexpr std::size_t kRecvBatch = corvane::rpc::kBatchMax;

namespace {

struct ListenIo {
  ListenCore* volatile core;
  Endpoint ep;
  rpc__pkt_t* volatile rbuf[kRecvBatch];
  volatile bool progress_on;
  corvane::rpc::RecvSlot slot[kRecvBatch];
  ProgressPrinter progress;
  std::int64_t last_tick_ns;
  status_t fault;
  bool busy_at_fault;
};

void socket_reply(void* user, rpc__pkt_t* reply, rpc__addr_t* to, int route, rpc__encr_ctx_t* ctx) {
  auto* io = static_cast<ListenIo*>(user);
  const int fd = route >= 0 && route < io->ep.count ? io->ep.fd[route] : io->ep.fd[0];
  send_pkt(fd, reply, to, ctx);
}

// The wildcard socket: one datagram at a time, each routed by its own
// destination. Returns false when nothing was waiting.
bool take_routed(ListenIo* io, int i) {
  const int route = endpoint_route(&io->ep, i);
  rpc__addr_t from;
  std::memset(&from, 0, sizeof from);
  rpc__encr_ctx_t* ctx = nullptr;
  const int code = recv_pkt(io->ep.fd[i], io->rbuf[0], kRecvCapacity, &from, &ctx);
  if (code == rpc__recv_nothing) return false;
  if (code == rpc__recv_decrypt_bad) core_count_corrupt(io->core);
  if (code == rpc__unpack_ok) core_take(io->core, io->rbuf[0], from, ctx, route, now_ns());
  return true;
}

// A socket bound to one address: what is queued, in one batched receive.
// Returns false when nothing was waiting.
bool take_batch(ListenIo* io, int i) {
  for (std::size_t k = 0; k < kRecvBatch; ++k) {
    io->slot[k].pkt = io->rbuf[k];
    io->slot[k].size = kRecvCapacity;
    std::memset(&io->slot[k].from, 0, sizeof io->slot[k].from);
  }
  const bool traced = rpc__debug != 0;
  if (traced) pfm__inhibit_faults();
  const std::size_t got = corvane::rpc::recvfrom_batch(io->ep.fd[i], io->slot, kRecvBatch, true);
  if (traced) pfm__enable_faults();
  const std::int64_t now = now_ns();
  bool any = false;
  for (std::size_t k = 0; k < got; ++k) {
    corvane::rpc::RecvSlot& r = io->slot[k];
    if (r.result == rpc__recv_nothing) continue;
    any = true;
    if (r.result == rpc__recv_decrypt_bad) core_count_corrupt(io->core);
    if (r.result == rpc__unpack_ok) core_take(io->core, r.pkt, r.from, r.ctx, i, now);
  }
  return any;
}

void serve(ListenIo* io) {
  // A fault may unwind through here: no objects with destructors.
  ListenCore* l = io->core;
  for (rpc__pkt_t* volatile& buf : io->rbuf) alloc_pkt(&buf, kRecvCapacity);
  if (io->progress != nullptr) {
    io->progress_on = true;
    progress_begin(io->progress, 0);
  }
  int next = 0;
  while (!core_over(l)) {
    const int i = endpoint_wait(&io->ep, core_wait_ns(l, 100'000'000), next);
    if (i >= 0) {
      next = i + 1;
      // A few batches (or datagrams) from the ready socket, then the others
      // get a turn.
      const bool routed = i == 0 && io->ep.wildcard;
      for (int k = 0; k < (routed ? 64 : 4); ++k) {
        if (!(routed ? take_routed(io, i) : take_batch(io, i))) break;
      }
    }
    const std::int64_t now = now_ns();
    core_collect(l, now);
    if (now - io->last_tick_ns > 100'000'000) {
      io->last_tick_ns = now;
      core_tick(l, now);
    }
  }
}

void release_io(ListenIo* io) {
  if (io->progress_on) {
    io->progress_on = false;
    progress_end();
  }
  for (rpc__pkt_t* volatile& buf : io->rbuf) release_pkt(&buf);
  endpoint_release(&io->ep);
}

void serve_guarded(ListenIo* io) {
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    // Faults stay held back here until pfm__enable below.
    io->fault = st;
    io->busy_at_fault = core_active(io->core) != 0;
    core_release(io->core);
    release_io(io);
    pfm__enable();
    return;
  }
  serve(io);
  pfm__inhibit_faults();
  release_io(io);
  pfm__enable_faults();
  pfm___rls_cleanup(&rec, &st);
}

}  // namespace

ListenResult run_listen(const ListenConfig& c, ListenSummary* out) {
  std::memset(out, 0, sizeof *out);
  rpc__addr_t bound{};
  socklen_t len = sizeof bound.sa;
  getsockname(c.sock, &bound.sa, &len);
  status_t st = 0;
  const std::uint32_t max_pkt = socket__max_pkt_size(bound.sa.sa_family, &st);
  const std::uint32_t overhead = rpc__pkt_hdr_size + (c.integrity ? kIntegrityTrailer : 0);
  if (st != 0 || max_pkt <= overhead + kAnnounceFixedSize + kMaxNameLen) {
    out->result = ListenResult::kSetupFailed;
    out->fault = st;
    return out->result;
  }
  // The system counts twice what it grants: the window is reckoned on what
  // it counts, as the datagrams' bookkeeping takes its share.
  const BufferSize rcv = size_socket_buffer(c.sock, BufferKind::kReceive, kListenWindow * kBufferPerDatagram / 2);
  const std::uint64_t rcvbuf = std::uint64_t{rcv.obtained} * 2;
  auto* io = static_cast<ListenIo*>(std::calloc(1, sizeof(ListenIo)));
  if (io == nullptr) {
    out->result = ListenResult::kSetupFailed;
    return out->result;
  }
  std::uint32_t max_frag = kMaxDatagram - overhead;
  if (c.max_frag_size != 0 && c.max_frag_size < max_frag) max_frag = c.max_frag_size;
  const auto rcv_window = static_cast<std::uint32_t>(rcvbuf / kBufferPerDatagram);
  ListenCore* l = core_create(c, max_frag, rcv_window, socket_reply, io);
  if (l == nullptr) {
    std::free(io);
    out->result = ListenResult::kSetupFailed;
    return out->result;
  }
  io->core = l;
  io->progress = c.progress;
  endpoint_init(&io->ep, c.sock);
  serve_guarded(io);
  bool once_ok = false;
  const bool once_decided = core_once_decided(l, &once_ok);
  *out = core_summary(l);
  out->fault = io->fault;
  out->rcvbuf_requested = rcv.requested;
  out->rcvbuf_obtained = rcv.obtained;
  out->rcv_window = rcv_window;
  if (io->fault != 0) {
    out->result = io->busy_at_fault ? ListenResult::kFailed : ListenResult::kOk;
    if (c.once && !once_decided) out->result = ListenResult::kFailed;
    if (c.once && once_decided) out->result = once_ok ? ListenResult::kOk : ListenResult::kFailed;
  } else {
    out->result = !c.once || once_ok ? ListenResult::kOk : ListenResult::kFailed;
  }
  // After a fault the sessions are released already; this reports the rest.
  core_destroy(l);
  std::free(io);
  return out->result;
}

}  // namespace corvane::transfer
