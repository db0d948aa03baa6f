#include "secure/cipher_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <corvane/corvane.h>

namespace corvane::secure {

// One batch at a time: `generation` counts the batches posted. A job is
// taken by raising the ticket, which holds the batch's generation (high 32
// bits) and its next job: a helper late for a batch already done can take
// nothing of the next one. `finished` counts the batch's jobs done.
struct CipherPool {
  pthread_mutex_t lock;
  pthread_cond_t work;  // a batch was posted, or stop
  pthread_t thread[kCipherHelpers];
  unsigned helpers;
  unsigned started;
  bool tried;  // the threads were started, or failed to
  bool stop;
  std::uint64_t generation;
  const CipherJob* jobs;
  std::size_t count;
  std::atomic<std::uint64_t> ticket;
  std::atomic<std::size_t> finished;
  HelperBackoff backoff;
};

namespace {

constexpr std::uint64_t kJobMask = 0xFFFFFFFF;
constexpr unsigned kSpinsBeforeYield = 2000;

std::uint64_t first_ticket(std::uint64_t generation) { return generation << 32; }

// Takes and runs jobs of batch `generation` until none is left; returns
// how many it ran.
std::size_t run_share(CipherPool* p, std::uint64_t generation, const CipherJob* jobs, std::size_t n) {
  std::size_t ran = 0;
  std::uint64_t t = p->ticket.load();
  for (;;) {
    if ((t >> 32) != (generation & kJobMask) || (t & kJobMask) >= n) return ran;
    if (!p->ticket.compare_exchange_weak(t, t + 1)) continue;
    cipher_run(jobs[t & kJobMask]);
    p->finished.fetch_add(1, std::memory_order_release);
    ++ran;
    t = p->ticket.load();
  }
}

// Whether jobs of batch `generation` are still to be taken.
bool left_to_take(const CipherPool* p, std::uint64_t generation, std::size_t n) {
  const std::uint64_t t = p->ticket.load();
  return (t >> 32) == (generation & kJobMask) && (t & kJobMask) < n;
}

void* helper_main(void* arg) {
  auto* p = static_cast<CipherPool*>(arg);
  std::uint64_t seen = 0;
  pthread_mutex_lock(&p->lock);
  for (;;) {
    while (!p->stop && p->generation == seen) pthread_cond_wait(&p->work, &p->lock);
    if (p->stop) break;
    seen = p->generation;
    const CipherJob* jobs = p->jobs;
    const std::size_t n = p->count;
    pthread_mutex_unlock(&p->lock);
    run_share(p, seen, jobs, n);
    pthread_mutex_lock(&p->lock);
  }
  pthread_mutex_unlock(&p->lock);
  return nullptr;
}

void start_helpers(CipherPool* p) {
  p->tried = true;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  while (p->started < p->helpers && pthread_create(&p->thread[p->started], nullptr, helper_main, p) == 0) {
    ++p->started;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void run_alone(const CipherJob* jobs, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) cipher_run(jobs[i]);
}

}  // namespace

bool HelperBackoff::wake() {
  if (skip == 0) return true;
  --skip;
  return false;
}

void HelperBackoff::judge(std::size_t n, std::size_t mine) {
  if ((n - mine) * 4 >= n) {
    next = 1;
    return;
  }
  skip = next;
  if (next < kMostBackoff) next *= 2;
}

unsigned cipher_helpers() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 1) return 0;
  return online - 1 < static_cast<long>(kCipherHelpers) ? static_cast<unsigned>(online - 1) : kCipherHelpers;
}

CipherPool* cipher_pool_create(unsigned helpers) {
  void* mem = std::calloc(1, sizeof(CipherPool));
  if (mem == nullptr) return nullptr;
  auto* p = new (mem) CipherPool();
  pthread_mutex_init(&p->lock, nullptr);
  pthread_cond_init(&p->work, nullptr);
  p->helpers = helpers < kCipherHelpers ? helpers : kCipherHelpers;
  p->ticket.store(0);
  p->finished.store(0);
  return p;
}

void cipher_pool_run(CipherPool* p, const CipherJob* jobs, std::size_t n, Meanwhile meanwhile) {
  if (p == nullptr || n < kCipherShared || p->helpers == 0) {
    run_alone(jobs, n);
    return;
  }
  if (!p->backoff.wake()) {
    run_alone(jobs, n);
    return;
  }
  // No landing while helpers work on the caller's packets.
  pfm__inhibit_faults();
  if (!p->tried) start_helpers(p);
  if (p->started == 0) {
    run_alone(jobs, n);
    pfm__enable_faults();
    return;
  }
  pthread_mutex_lock(&p->lock);
  p->jobs = jobs;
  p->count = n;
  p->finished.store(0);
  const std::uint64_t generation = ++p->generation;
  p->ticket.store(first_ticket(generation & kJobMask));
  pthread_cond_broadcast(&p->work);
  pthread_mutex_unlock(&p->lock);
  if (meanwhile.step != nullptr) {
    while (left_to_take(p, generation, n) && meanwhile.step(meanwhile.arg)) {
    }
  }
  const std::size_t mine = run_share(p, generation, jobs, n);
  // The helpers' last jobs take a few microseconds, unless a helper lost
  // its core: then the wait gives this one up.
  for (unsigned spins = 0; p->finished.load(std::memory_order_acquire) < n; ++spins) {
    if (spins >= kSpinsBeforeYield) sched_yield();
  }
  p->backoff.judge(n, mine);
  pfm__enable_faults();
}


void cipher_pool_destroy(CipherPool* p) {
  if (p == nullptr) return;
  pthread_mutex_lock(&p->lock);
  p->stop = true;
  pthread_cond_broadcast(&p->work);
  pthread_mutex_unlock(&p->lock);
  for (unsigned i = 0; i < p->started; ++i) pthread_join(p->thread[i], nullptr);
  pthread_cond_destroy(&p->work);
  pthread_mutex_destroy(&p->lock);
  p->~CipherPool();
  std::free(p);
}

}  // namespace corvane::secure
