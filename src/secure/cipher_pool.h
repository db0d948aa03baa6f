// Helper threads for the packet protection's cipher work: a batch of
// cipher jobs (seal.h) runs on the calling thread and up to kCipherHelpers
// threads at once. The helpers run cipher_run only (the cipher over the
// jobs' own bytes) and never call into the library otherwise; they start
// with every signal blocked. Plain data in one heap record; the functions
// run on the thread of control, and cipher_pool_run holds faults off while
// helpers work, so that a landing never finds them busy on its buffers.
// The caller does every job no helper took, so a batch never waits for a
// helper to wake.
#ifndef CORVANE_SECURE_CIPHER_POOL_H
#define CORVANE_SECURE_CIPHER_POOL_H

#include <cstddef>

#include "secure/seal.h"

namespace corvane::secure {

constexpr unsigned kCipherHelpers = 4;
// A batch smaller than this runs on the calling thread alone: waking a
// helper would cost more than it saves.
constexpr std::size_t kCipherShared = 8;

struct CipherPool;

// Helpers that did less than a quarter of a batch (they woke late: the
// machine's cores are taken) cost more than they save: the next batches
// run on the caller alone, 1, 2, 4, ... up to kMostBackoff of them while it
// goes on; a batch they did their part of starts over at 1.
constexpr unsigned kMostBackoff = 256;

struct HelperBackoff {
  unsigned skip = 0;  // batches left to run alone
  unsigned next = 1;  // what the next slack batch skips
  // Whether to wake the helpers for this batch.
  bool wake();
  // After a shared batch of n jobs, of which the caller ran `mine`.
  void judge(std::size_t n, std::size_t mine);
};

// The helpers worth starting here: one core fewer than the system has
// online, at most kCipherHelpers.
unsigned cipher_helpers();

// A pool of `helpers` threads (at most kCipherHelpers), started at its
// first shared batch; null when there is no memory (batches then run on the
// caller's thread).
CipherPool* cipher_pool_create(unsigned helpers);
// Work of the caller's own that may run while the helpers take a batch's
// jobs: called again and again while jobs are left to take and it returns
// true (it did a step and has more). It must not touch the jobs' bytes.
struct Meanwhile {
  bool (*step)(void* arg);
  void* arg;
};

// Runs jobs[0..n) and returns when all are done. A null pool, or a pool
// whose threads could not start, runs them on the calling thread; so does a
// pool whose helpers are backing off (HelperBackoff). With `meanwhile`, the
// caller first does its steps while the helpers start on the jobs, then
// takes what is left; alone, it only runs the jobs.
void cipher_pool_run(CipherPool* p, const CipherJob* jobs, std::size_t n, Meanwhile meanwhile = {nullptr, nullptr});
// Stops and joins the threads and frees the pool; null is accepted.
void cipher_pool_destroy(CipherPool* p);

}  // namespace corvane::secure

#endif
