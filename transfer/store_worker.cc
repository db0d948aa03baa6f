#include "transfer/store_worker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <corvane/corvane.h>

#include "transfer/resume_store.h"

namespace corvane::transfer {

namespace {

struct QueuedJob {
  StoreJob job;
  bool dropped;
};

std::atomic<StoreHold> g_hold{nullptr};

}  // namespace

// The queue is a ring: jobs[head % capacity] is the next to run (or the one
// running), jobs up to tail wait. Finished jobs wait in done[0..done_count).
struct StoreWorker {
  pthread_mutex_t lock;
  pthread_cond_t work;     // a job was queued, or stop
  pthread_cond_t settled;  // a job finished
  pthread_t thread;
  bool started;
  bool stop;
  bool running;  // jobs[head] is being run
  std::atomic<bool> any_done;
  std::atomic<bool> busy;
  std::uint32_t capacity;
  std::uint64_t head;
  std::uint64_t tail;
  std::uint32_t done_count;
  QueuedJob* jobs;
  StoreDone* done;
};

namespace {

// The lock, held with faults held off: a landing never finds it taken.
void enter(StoreWorker* w) {
  pfm__inhibit_faults();
  pthread_mutex_lock(&w->lock);
}

void leave(StoreWorker* w) {
  pthread_mutex_unlock(&w->lock);
  pfm__enable_faults();
}

void update_busy(StoreWorker* w) { w->busy.store(w->tail != w->head || w->done_count != 0); }

bool stopping(StoreWorker* w) {
  pthread_mutex_lock(&w->lock);
  const bool stop = w->stop;
  pthread_mutex_unlock(&w->lock);
  return stop;
}

// A commit flushes first, the long part, and renames only if the receive
// loop still wants it: a landing during the flush leaves the temporary for
// the landing to remove (a body written through has no temporary: its
// commit flushes what it can). The error of a failed flush is this one's to
// report (a second flush may not see it again); the caller removes the
// temporary then.
int run_commit(StoreWorker* w, Sink* s) {
  if (s->fd >= 0 && !s->through && fsync(s->fd) != 0) return errno;
  if (stopping(w)) return ECANCELED;
  return commit_sink(s);
}

int run_job(StoreWorker* w, const StoreJob& j) {
  if (const StoreHold hold = g_hold.load(); hold != nullptr) hold(j.kind);
  if (j.kind == StoreKind::kDigest) return resume_digest_prefix(j.sink->fd, j.len, j.digest);
  if (j.kind == StoreKind::kKeep) return run_keep(j.keep);
  return j.kind == StoreKind::kWrite ? write_sink(j.sink, j.data, j.len, j.offset) : run_commit(w, j.sink);
}

// The worker's thread: system calls only, never the library.
void* worker_main(void* arg) {
  auto* w = static_cast<StoreWorker*>(arg);
  pthread_mutex_lock(&w->lock);
  for (;;) {
    while (!w->stop && w->head == w->tail) pthread_cond_wait(&w->work, &w->lock);
    if (w->stop) break;
    QueuedJob& q = w->jobs[w->head % w->capacity];
    if (q.dropped) {
      ++w->head;
      update_busy(w);
      continue;
    }
    const StoreJob j = q.job;
    w->running = true;
    pthread_mutex_unlock(&w->lock);
    const int err = run_job(w, j);
    pthread_mutex_lock(&w->lock);
    w->running = false;
    ++w->head;
    if (!w->stop) {
      w->done[w->done_count++] = StoreDone{j.owner, j.slot, j.kind, err};
      w->any_done.store(true);
      update_busy(w);
    }
    pthread_cond_broadcast(&w->settled);
  }
  pthread_mutex_unlock(&w->lock);
  return nullptr;
}

// Starts the thread with every signal blocked in it: signals are the
// receive loop's.
int start(StoreWorker* w) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int e = pthread_create(&w->thread, nullptr, worker_main, w);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e == 0) w->started = true;
  return e;
}

}  // namespace

StoreWorker* store_create(std::uint32_t capacity) {
  pfm__inhibit_faults();
  auto* w = static_cast<StoreWorker*>(std::calloc(1, sizeof(StoreWorker)));
  QueuedJob* jobs = static_cast<QueuedJob*>(std::calloc(capacity, sizeof(QueuedJob)));
  auto* done = static_cast<StoreDone*>(std::calloc(capacity, sizeof(StoreDone)));
  if (w == nullptr || jobs == nullptr || done == nullptr || capacity == 0) {
    std::free(w);
    std::free(jobs);
    std::free(done);
    pfm__enable_faults();
    return nullptr;
  }
  pthread_mutex_init(&w->lock, nullptr);
  pthread_cond_init(&w->work, nullptr);
  pthread_cond_init(&w->settled, nullptr);
  new (&w->any_done) std::atomic<bool>(false);
  new (&w->busy) std::atomic<bool>(false);
  w->capacity = capacity;
  w->jobs = jobs;
  w->done = done;
  pfm__enable_faults();
  return w;
}

int store_push(StoreWorker* w, const StoreJob& j) {
  enter(w);
  int e = 0;
  if (w->stop) {
    e = ECANCELED;
  } else if (w->tail - w->head + w->done_count >= w->capacity) {
    e = ENOBUFS;
  } else if (!w->started) {
    e = start(w);
  }
  if (e == 0) {
    w->jobs[w->tail % w->capacity] = QueuedJob{j, false};
    ++w->tail;
    update_busy(w);
    pthread_cond_signal(&w->work);
  }
  leave(w);
  return e;
}

bool store_any_done(const StoreWorker* w) { return w->any_done.load(); }
bool store_busy(const StoreWorker* w) { return w->busy.load(); }

std::uint32_t store_collect(StoreWorker* w, StoreDone* out, std::uint32_t max) {
  enter(w);
  std::uint32_t n = 0;
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < w->done_count; ++i) {
    if (w->done[i].owner == nullptr) continue;  // settled
    if (n < max) {
      out[n++] = w->done[i];
    } else {
      w->done[kept++] = w->done[i];
    }
  }
  w->done_count = kept;
  w->any_done.store(kept != 0);
  update_busy(w);
  leave(w);
  return n;
}

void store_settle(StoreWorker* w, const void* owner) {
  enter(w);
  const std::uint64_t first = w->head + (w->running ? 1 : 0);
  for (std::uint64_t i = first; i < w->tail; ++i) {
    QueuedJob& q = w->jobs[i % w->capacity];
    if (q.job.owner == owner) q.dropped = true;
  }
  while (w->running && w->jobs[w->head % w->capacity].job.owner == owner) pthread_cond_wait(&w->settled, &w->lock);
  for (std::uint32_t i = 0; i < w->done_count; ++i) {
    if (w->done[i].owner == owner) w->done[i].owner = nullptr;
  }
  leave(w);
}

void store_stop(StoreWorker* w) {
  enter(w);
  const bool join = w->started;
  // The thread ends after the job it runs, if any: nothing queued runs.
  w->stop = true;
  w->started = false;
  w->done_count = 0;
  w->any_done.store(false);
  w->busy.store(false);
  pthread_cond_signal(&w->work);
  pthread_mutex_unlock(&w->lock);
  if (join) pthread_join(w->thread, nullptr);
  pfm__enable_faults();
}

void store_destroy(StoreWorker* w) {
  if (w == nullptr) return;
  store_stop(w);
  pfm__inhibit_faults();
  pthread_cond_destroy(&w->settled);
  pthread_cond_destroy(&w->work);
  pthread_mutex_destroy(&w->lock);
  std::free(w->jobs);
  std::free(w->done);
  std::free(w);
  pfm__enable_faults();
}

void store_set_hold(StoreHold hold) { g_hold.store(hold); }

}  // namespace corvane::transfer
