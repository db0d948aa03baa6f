// The listener's I/O: its sockets, the receive loop around the protocol
// core, and the cleanup handler around both. From the handler down only
// plain data in heap records; the landing releases what their slots hold.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "transfer/endpoint.h"
#include "transfer/listener.h"
#include "transfer/protocol.h"
#include "transfer/util.h"

namespace corvane::transfer {

// What one datagram of a full fragment takes of a receive buffer, with the
// system's bookkeeping; rounded up.
constexpr std::uint32_t kBufferPerDatagram = 3072;
constexpr std::uint32_t kRecvCapacity = 2048;

namespace {

struct ListenIo {
  ListenCore* volatile core;
  Endpoint ep;
  rpc__pkt_t* volatile rbuf;
  volatile bool progress_on;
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

void serve(ListenIo* io) {
  // A fault may unwind through here: no objects with destructors.
  ListenCore* l = io->core;
  alloc_pkt(&io->rbuf, kRecvCapacity);
  if (io->progress != nullptr) {
    io->progress_on = true;
    progress_begin(io->progress, 0);
  }
  int next = 0;
  while (!core_over(l)) {
    const int i = endpoint_wait(&io->ep, 100'000'000, next);
    if (i >= 0) {
      next = i + 1;
      // A few datagrams from the ready socket, then the others get a turn.
      for (int k = 0; k < 64; ++k) {
        const int route = endpoint_route(&io->ep, i);
        rpc__addr_t from;
        std::memset(&from, 0, sizeof from);
        rpc__encr_ctx_t* ctx = nullptr;
        const int code = recv_pkt(io->ep.fd[i], io->rbuf, kRecvCapacity, &from, &ctx);
        if (code == rpc__recv_nothing) break;
        if (code == rpc__recv_decrypt_bad) core_count_corrupt(l);
        if (code == rpc__unpack_ok) core_take(l, io->rbuf, from, ctx, route, now_ns());
      }
    }
    const std::int64_t now = now_ns();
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
  release_pkt(&io->rbuf);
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
  int rcvbuf = 0;
  socklen_t optlen = sizeof rcvbuf;
  getsockopt(c.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &optlen);
  auto* io = static_cast<ListenIo*>(std::calloc(1, sizeof(ListenIo)));
  if (io == nullptr) {
    out->result = ListenResult::kSetupFailed;
    return out->result;
  }
  const std::uint32_t max_frag = max_pkt - overhead > 0xFFFF ? 0xFFFF : max_pkt - overhead;
  ListenCore* l = core_create(c, max_frag, static_cast<std::uint32_t>(rcvbuf) / kBufferPerDatagram, socket_reply, io);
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
