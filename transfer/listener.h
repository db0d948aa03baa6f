// The listening end: serves many senders at once, each activity with its
// own state, buffer and sink, every resource a peer can make it hold
// bounded. It prints nothing; it reports each finished or abandoned transfer
// through a plain-function callback, and sums up at the end.
#ifndef CORVANE_TRANSFER_LISTENER_H
#define CORVANE_TRANSFER_LISTENER_H

#include <corvane/corvane.h>

#include <cstdint>

#include "transfer/handshake_limit.h"
#include "transfer/progress.h"
#include "transfer/secure_session.h"
#include "transfer/sink.h"
#include "transfer/tree_unpack.h"

namespace corvane::transfer {

constexpr std::uint32_t kDefaultMaxTransfers = 64;
constexpr std::uint64_t kDefaultCallBytes = 32 << 20;
constexpr std::uint64_t kDefaultBufferBytes = std::uint64_t{256} << 20;
// The smallest call a listener grants rather than refusing as busy.
constexpr std::uint32_t kMinGrantFrags = 64;

enum class ListenEventKind : std::uint8_t {
  kReceived,        // stored whole, digest matched
  kDigestMismatch,  // arrived, but length or digest differ: nothing kept (but what was written through)
  kStoreFailed,     // could not be written (cause: errno): nothing kept (but what was written through,
                    // or a body placed whose directory could not be flushed: name set)
  kAbandonedIdle,   // no progress for kSessionIdleNs
  kAbandonedQuit,   // the sender gave up
  kAbandonedEnd,    // the listener ended first
  kAbandonedSlow,   // too little progress while newcomers were refused
  kReplayed,        // a body stored already, sent again: nothing kept
  kResumed,         // under way: the sender took the prefix an abandoned transfer left (resumed_at bytes)
};

struct ListenEvent {
  ListenEventKind kind;
  uuid_t act;
  char peer[48];  // numeric socket name
  const char* name;  // the file stored (kReceived with a sink; kStoreFailed once placed), else ""
  std::uint64_t bytes;
  std::uint64_t fragments;
  std::uint32_t dups;
  int cause;
  // kReceived: the body's digest; stored in a file (name set), the
  // permission bits it was stored with.
  unsigned char digest[16];
  bool mode_known;
  std::uint16_t mode;
  // A tree send's counts and log once it was unpacked (kReceived,
  // kStoreFailed), else null.
  const TreeTally* tree;
  const char* top;  // with tree: the name it was announced under ("" for several files)
  std::uint64_t resumed_at;  // bytes of the body a transfer abandoned earlier left, which this one took; else 0
};

// Runs inside the listener's cleanup handler: plain work only.
using ListenReport = void (*)(const ListenEvent& e, void* user);

// Runs inside the listener's cleanup handler for every reject it sends:
// plain work only.
using RefusalReport = void (*)(const rpc__addr_t& peer, status_t why, void* user);

// Runs inside the listener's cleanup handler for every initiation refused
// without an answer: why says what was wrong, key names the sender's key
// (its comment, else its text) when it was read, else null. Plain work only.
using HandshakeRefusalReport = void (*)(const rpc__addr_t& peer, const char* why, const char* key, void* user);

struct ListenConfig {
  int sock;  // bound; owned by the caller
  SinkTarget sink;
  bool once;       // end after the first transfer that arrived (or failed to store)
  bool integrity;  // both ends protect their packets
  std::uint32_t max_transfers;   // activities at once
  std::uint64_t max_call_bytes;  // buffered per activity
  std::uint64_t max_buffer_bytes;  // buffered over all activities
  ProgressPrinter progress;
  ListenReport report;
  void* user;
  RefusalReport refusal;  // null: none
  std::uint32_t max_frag_size;  // the largest fragment granted; 0: what a kMaxDatagram datagram holds
  ListenSecure* secure;  // keys: only authorized senders, every packet protected; null: plain
  HandshakeRefusalReport handshake_refusal;  // null: none
  bool tree_log;  // a tree's report logs every entry stored, not only the failures
  // The initiations read (secure listeners): zeros for the whole listener's
  // rates; a worker process gets its share (transfer/workers.h).
  HandshakeRates handshake_rates;
};

enum class ListenResult : std::uint8_t {
  kOk,           // interrupted while idle, or (once) the body arrived
  kFailed,       // (once) the transfer failed; or interrupted mid-transfer
  kSetupFailed,  // no packet size for the family, no memory
};

struct ListenSummary {
  ListenResult result;
  status_t fault;  // the fault that ended it, or 0
  std::uint64_t received;
  std::uint64_t failed;
  std::uint64_t abandoned;
  std::uint64_t refused;
  std::uint64_t ignored;  // datagrams dropped after the checks
  std::uint64_t withheld;  // replies not sent: more than their source sent
  std::uint64_t corrupt;
  std::uint64_t handshakes;          // initiations that opened an activity
  std::uint64_t handshakes_refused;  // initiations refused, unanswered
  std::uint64_t handshakes_limited;  // initiations not read: over the rate of their source
  std::uint64_t handshakes_cookied;  // initiations answered with a cookie, under load
  // The receive buffer of the bound socket: asked for and obtained (bytes;
  // obtained < requested when the system capped it), and the window in
  // fragments that it gives all activities together.
  std::uint64_t rcvbuf_requested;
  std::uint64_t rcvbuf_obtained;
  std::uint32_t rcv_window;
};

// A body stored by rename (--dir, --output FILE) whose transfer is abandoned
// leaves its written prefix for the same sender's next send of it
// (resume_store.h), unless the sender announced kAnnounceNoResume.
ListenResult run_listen(const ListenConfig& c, ListenSummary* out);

// The trailer every protected packet of c's listener carries: the secure
// one with keys, the integrity one with integrity, else none.
std::uint32_t listen_trailer(const ListenConfig& c);

// ---- the protocol core, without sockets, for tests and fuzzing

struct ListenCore;
// Where the core's replies go: to, through route (an index the caller gave
// with the request).
using ReplyFn = void (*)(void* user, rpc__pkt_t* reply, rpc__addr_t* to, int route, rpc__encr_ctx_t* ctx);

// A core for c (sock unused); null when there is no memory. max_frag is the
// largest fragment body the listener takes.
ListenCore* core_create(const ListenConfig& c, std::uint32_t max_frag, std::uint32_t rcv_window, ReplyFn reply,
                        void* reply_user);
// One accepted datagram (rpc__recvfrom said rpc__unpack_ok) in pkt, of the
// given datagram length, from `from`, with the context it was decrypted in.
void core_take(ListenCore* l, rpc__pkt_t* pkt, const rpc__addr_t& from, rpc__encr_ctx_t* ctx, int route,
               std::int64_t now);
// Time-outs and lingers.
void core_tick(ListenCore* l, std::int64_t now);
// Work between receives: takes what the store worker finished (call
// buffers free again, the responses of bodies now flushed and in place) and
// digests a slice more of each completed call.
void core_collect(ListenCore* l, std::int64_t now);
// How long the caller may wait for a datagram before calling core_collect
// again: idle_ns when nothing is under way.
std::int64_t core_wait_ns(const ListenCore* l, std::int64_t idle_ns);
// With once: the first transfer is over and its linger too.
bool core_over(const ListenCore* l);
// Activities under way, and bytes buffered over all of them.
std::uint32_t core_active(const ListenCore* l);
std::uint64_t core_buffered(const ListenCore* l);
const ListenSummary& core_summary(const ListenCore* l);
// A datagram that failed the integrity check, counted.
void core_count_corrupt(ListenCore* l);
// With once: whether the transfer that ends the listener is over, and
// whether it arrived (*ok).
bool core_once_decided(const ListenCore* l, bool* ok);
// Slots in the table, and the descriptor slot i holds (-1: none): for tests
// that look at the table at any instant.
std::uint32_t core_capacity(const ListenCore* l);
int core_slot_fd(const ListenCore* l, std::uint32_t i);
// Releases every activity (reported kAbandonedEnd when under way) and the
// core. Safe after a fault.
void core_destroy(ListenCore* l);
// The same in a fault landing: the store worker ends after the job it runs
// (a flush it was in renames nothing), then every activity's buffers and
// temporaries go; nothing is reported.
void core_release(ListenCore* l);

}  // namespace corvane::transfer

#endif
