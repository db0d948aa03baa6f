#include "secure/open_ahead.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rpc_util/wire.h"
#include "secure/batch_check.h"
#include "secure/cipher_pool.h"
#include "secure/noise_cipher.h"
#include "secure/seal.h"
#include "secure/session_internal.h"

namespace wire = corvane::rpc::wire;

namespace corvane::secure {
namespace {

struct Note {
  const rpc__pkt_t* pkt;  // null: free
  secure__session_t* session;
  std::uint64_t counter;
  std::size_t len;
  bool opened;  // the body is in scratch[i]
};

// Plain process-wide data: nothing to destroy at exit. The pool belongs to
// the process that made it (a forked child makes its own).
Note g_notes[kAheadMax];
std::size_t g_count = 0;
unsigned char* g_scratch = nullptr;  // kAheadMax * kAheadBody, made at first use
CipherPool* g_pool = nullptr;
pid_t g_pool_pid = 0;

Note* find(const rpc__pkt_t* pkt) {
  for (Note& n : g_notes) {
    if (n.pkt == pkt) return &n;
  }
  return nullptr;
}

void drop(Note* n) {
  n->pkt = nullptr;
  n->session = nullptr;
  --g_count;
}

unsigned char* scratch_of(const Note* n) { return g_scratch + static_cast<std::size_t>(n - g_notes) * kAheadBody; }

}  // namespace

CipherPool* receive_pool() {
  if (g_pool != nullptr && g_pool_pid == getpid()) return g_pool;
  if (cipher_helpers() == 0) return nullptr;
  // A child's copy of its parent's pool has no threads: it is left alone.
  g_pool = cipher_pool_create(cipher_helpers());
  g_pool_pid = getpid();
  return g_pool;
}

namespace {

// A note whose body the scratch room may take, not yet opened.
bool waits(const Note& n) { return n.pkt != nullptr && !n.opened && n.len <= kAheadBody; }

std::size_t waiting() {
  std::size_t k = 0;
  for (const Note& n : g_notes) k += waits(n) ? 1 : 0;
  return k;
}

bool make_scratch() {
  if (g_scratch == nullptr) g_scratch = static_cast<unsigned char*>(std::malloc(kAheadMax * kAheadBody));
  return g_scratch != nullptr;
}

CipherJob open_job(const secure__session_t* s, const unsigned char* body, std::size_t n, std::uint64_t counter,
                   unsigned char* dst) {
  CipherJob job{CipherWork::kOpen, nullptr, body, dst, n, nullptr, {}, s->recv_key};
  chachapoly_nonce(counter, job.nonce);
  return job;
}

}  // namespace

void ahead_forget(const rpc__pkt_t* pkt) {
  if (g_count == 0) return;
  if (Note* n = find(pkt); n != nullptr) drop(n);
}

void ahead_note(const rpc__pkt_t* pkt, secure__session_t* s, std::uint64_t counter, std::size_t body_len) {
  ahead_forget(pkt);
  Note* free_note = find(nullptr);
  // Full: this body is opened on its own when its turn comes.
  if (free_note == nullptr) return;
  *free_note = Note{pkt, s, counter, body_len, false};
  ++g_count;
}

void ahead_forget_session(const secure__session_t* s) {
  if (g_count == 0) return;
  for (Note& n : g_notes) {
    if (n.pkt != nullptr && n.session == s) drop(&n);
  }
}

std::size_t ahead_noted() { return g_count; }

void open_body_ahead(rpc__encr_ctx_t* ctx, const rpc__pkt_t* pkt, std::size_t n, unsigned char* dst) {
  secure__session_t* s = secure__session_of(ctx);
  if (s != nullptr && batch_opened(pkt, s)) {
    std::memcpy(dst, wire::bytes(pkt) + wire::kHeaderSize, n);
    return;
  }
  Note* mine = s != nullptr && s->defer_bodies ? find(pkt) : nullptr;
  if (mine == nullptr || mine->session != s || n > mine->len) {
    secure__open_body(ctx, pkt, n, dst);
    return;
  }
  if (mine->opened) {
    std::memcpy(dst, scratch_of(mine), n);
    drop(mine);
    return;
  }
  CipherJob jobs[kAheadMax];
  Note* ahead[kAheadMax];
  std::size_t count = 0;
  jobs[count++] = open_job(s, wire::bytes(pkt) + wire::kHeaderSize, n, mine->counter, dst);
  drop(mine);
  // Too few to share: each opens in its own turn, straight into its place.
  if (waiting() + 1 < kCipherShared || receive_pool() == nullptr || !make_scratch()) {
    cipher_run(jobs[0]);
    return;
  }
  for (Note& other : g_notes) {
    if (!waits(other)) continue;
    ahead[count] = &other;
    jobs[count++] = open_job(other.session, wire::bytes(other.pkt) + wire::kHeaderSize, other.len, other.counter,
                             scratch_of(&other));
  }
  cipher_pool_run(receive_pool(), jobs, count);
  // Marked once done: a landing before leaves them to be opened again.
  for (std::size_t i = 1; i < count; ++i) ahead[i]->opened = true;
}

}  // namespace corvane::secure
