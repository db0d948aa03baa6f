// The listener's I/O: its socket, the receive loop around the protocol
// core, and the cleanup handler around both. From the handler down only
// plain data in heap records; the landing releases what their slots hold.
#include <cstdlib>
#include <cstring>

#include "rpc_util/sendrecv.h"
#include "secure/batch_check.h"
#include "transfer/endpoint.h"
#include "transfer/listen_loop.h"
#include "transfer/listener.h"
#include "transfer/protocol.h"
#include "transfer/socket_buffers.h"
#include "transfer/util.h"

namespace corvane::transfer {

// What one datagram of a full fragment takes of a receive buffer, with the
// system's bookkeeping; rounded up.
constexpr std::uint32_t kBufferPerDatagram = 3072;
constexpr std::uint32_t kRecvCapacity = kMaxDatagram;
// Datagrams taken between two looks at the clock.
constexpr std::size_t kDrainDatagrams = 256;
// Fragments the listener's receive buffer should hold in flight over all
// activities: a window for a long, fast path.
constexpr std::size_t kListenWindow = 16384;

namespace {

// Set by stop_listening; read by the receive loop of the one listener.
volatile bool g_stop_asked = false;

struct ListenIo {
  ListenCore* volatile core;
  Endpoint ep;
  RecvBatch* volatile batch;
  volatile bool progress_on;
  ProgressPrinter progress;
  std::int64_t last_tick_ns;
  status_t fault;
  bool busy_at_fault;
};

bool ending(const ListenIo* io) { return g_stop_asked || core_over(io->core); }

// The route the core passes back with each reply is the local address the
// request was sent to (network order; 0 on a socket bound to one address).
void socket_reply(void* user, rpc__pkt_t* reply, rpc__addr_t* to, int route, rpc__encr_ctx_t* ctx) {
  auto* io = static_cast<ListenIo*>(user);
  endpoint_send(io->ep, reply, to, ctx, static_cast<std::uint32_t>(route));
}

// What is queued, in one batched receive (coalesced where the system does
// that), each datagram to the core with its sender and the local address it
// was sent to (0 on a socket bound to one address). Returns the datagrams
// taken: 0 when nothing was waiting.
std::size_t take_batch(ListenIo* io) {
  // As recv_pkt: no fault lands in the middle of a trace's name lookup.
  const bool traced = rpc__debug != 0;
  if (traced) pfm__inhibit_faults();
  const std::size_t got = endpoint_recv_batch(io->ep, io->batch);
  if (traced) pfm__enable_faults();
  const RecvItem* items = recv_batch_items(io->batch);
  const std::int64_t now = now_ns();
  for (std::size_t k = 0; k < got && !g_stop_asked; ++k) {
    const RecvItem& r = items[k];
    if (r.result == rpc__recv_decrypt_bad) core_count_corrupt(io->core);
    if (r.result == rpc__unpack_ok) core_take(io->core, r.pkt, r.from, r.ctx, static_cast<int>(r.local), now);
  }
  // The batch's buffers take the next receive.
  secure::batch_check_end();
  return got;
}

void serve(ListenIo* io) {
  // A fault may unwind through here: no objects with destructors.
  ListenCore* l = io->core;
  if (io->progress != nullptr) {
    io->progress_on = true;
    progress_begin(io->progress, 0);
  }
  while (!ending(io)) {
    if (endpoint_wait(io->ep, core_wait_ns(l, 100'000'000))) {
      // A few batches, then the clock gets a look.
      std::size_t taken = 0;
      while (taken < kDrainDatagrams && !ending(io)) {
        const std::size_t got = take_batch(io);
        if (got == 0) break;
        taken += got;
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
  secure::batch_check_end();
  RecvBatch* b = io->batch;
  io->batch = nullptr;
  recv_batch_free(b);
}

// The caller holds faults back around run_listen (pfm__inhibit_faults
// once): they are taken here only, inside the handler, whose landing
// releases everything; setup and teardown run with them held. A caller that
// holds none has them taken throughout.
void serve_guarded(ListenIo* io) {
  const bool lent = pfm__fault_inh_count == 1;
  pfm__crec_t rec;
  status_t st = pfm__cleanup(&rec);
  if (st != pfm__cleanup_set) {
    // Faults stay held back here until pfm__enable below, which returns to
    // the caller's depth.
    io->fault = st;
    io->busy_at_fault = core_active(io->core) != 0;
    core_release(io->core);
    release_io(io);
    pfm__enable();
    return;
  }
  if (lent) pfm__enable_faults();
  serve(io);
  pfm__inhibit_faults();
  release_io(io);
  if (!lent) pfm__enable_faults();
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
  const std::uint32_t overhead = rpc__pkt_hdr_size + listen_trailer(c);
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
  io->batch = recv_batch_create(kRecvCapacity, endpoint_use_gro(&io->ep));
  if (io->batch == nullptr) {
    core_destroy(l);
    std::free(io);
    out->result = ListenResult::kSetupFailed;
    return out->result;
  }
  g_stop_asked = false;
  serve_guarded(io);
  // Every activity still under way is released with faults held: none may
  // land between a temporary's removal and its slot's.
  pfm__inhibit_faults();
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
  pfm__enable_faults();
  return out->result;
}

void stop_listening() { g_stop_asked = true; }

}  // namespace corvane::transfer
