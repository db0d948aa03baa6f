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

constexpr unsigned kCipherHelpers = 2;
// A batch smaller than this runs on the calling thread alone: waking a
// helper would cost more than it saves.
constexpr std::size_t kCipherShared = 8;

struct CipherPool;

// The helpers worth starting here: one core fewer than the system has
// online, at most kCipherHelpers.
unsigned cipher_helpers();

// A pool of `helpers` threads (at most kCipherHelpers), started at its
// first shared batch; null when there is no memory (batches then run on the
// caller's thread).
CipherPool* cipher_pool_create(unsigned helpers);
// Runs jobs[0..n) and returns when all are done. A null pool, or a pool
// whose threads could not start, runs them on the calling thread.
void cipher_pool_run(CipherPool* p, const CipherJob* jobs, std::size_t n);
// Stops and joins the threads and frees the pool; null is accepted.
void cipher_pool_destroy(CipherPool* p);

}  // namespace corvane::secure

#endif
