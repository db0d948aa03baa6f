#include "transfer/store_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

std::atomic<std::uint64_t> g_writebacks{0};
std::atomic<std::uint64_t> g_syncs{0};

// Bodies whose written ranges the worker tracks at once; one that finds no
// room takes the slot of the one least recently written.
constexpr std::size_t kWritebackBodies = 16;

// What was written to one body since its last write-back began: the span
// from the lowest to the highest byte written (the system skips what is
// not dirty in it).
struct Unflushed {
  const Sink* sink;
  int fd;
  std::uint64_t lo;
  std::uint64_t hi;
  std::uint64_t unsynced;  // bytes started since the body's last fdatasync
  std::uint64_t last_use;
};

struct Writeback {
  Unflushed body[kWritebackBodies];
  std::uint64_t uses;
};

}  // namespace

// The queue is a ring: jobs[head % capacity] is the next to run (or the one
// running), jobs up to tail wait. Finished jobs wait in done[0..done_count).
struct StoreWorker {
  pthread_mutex_t lock;
  pthread_cond_t work;     // a job was queued, or stop
  pthread_cond_t settled;  // a job finished, or a flush
  pthread_cond_t flush_work;  // a flush was asked for, or stop
  pthread_t thread;
  pthread_t flusher;
  bool started;
  bool flusher_started;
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
  Writeback writeback;  // the worker thread's own
  // The flush the flusher thread runs or is about to: the body's descriptor
  // (-1: none) and the job it was asked for after.
  int flush_fd;
  const void* flush_owner;
  const Sink* flush_sink;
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

// The slot that tracks sink s (a fresh one when none does, or when its
// descriptor changed: the same record serves another body now).
Unflushed* unflushed_of(Writeback* wb, const Sink* s, int fd) {
  Unflushed* pick = &wb->body[0];
  for (Unflushed& u : wb->body) {
    if (u.sink == s) {
      pick = &u;
      break;
    }
    if (u.last_use < pick->last_use) pick = &u;
  }
  if (pick->sink != s || pick->fd != fd) *pick = Unflushed{s, fd, 0, 0, 0, 0};
  pick->last_use = ++wb->uses;
  return pick;
}

// Asks the flusher thread to flush (fdatasync) the body job j wrote to;
// false when it is still busy with another (or absent).
bool offer_flush(StoreWorker* w, const StoreJob& j, int fd) {
  pthread_mutex_lock(&w->lock);
  const bool taken = w->flusher_started && !w->stop && w->flush_fd < 0;
  if (taken) {
    w->flush_fd = fd;
    w->flush_owner = j.owner;
    w->flush_sink = j.sink;
    pthread_cond_signal(&w->flush_work);
  }
  pthread_mutex_unlock(&w->lock);
  return taken;
}

// Waits (with the lock held) until no flush runs on a descriptor of owner's
// (owner null: of sink s): its descriptor may be closed next.
void await_flush(StoreWorker* w, const void* owner, const Sink* s) {
  while (w->flush_fd >= 0 && (owner != nullptr ? w->flush_owner == owner : w->flush_sink == s)) {
    pthread_cond_wait(&w->settled, &w->lock);
  }
}

// After job j wrote [offset, offset + len) to a body stored in a file: once
// kWritebackChunk bytes are written and not yet on their way to the disk,
// the system starts writing them back, without waiting. Written is not yet
// durable: a disk with a write cache holds what it took until it is told
// to flush, and a flush of a whole large body costs about as much as
// writing it. So every kSyncSpan bytes started, the flusher thread flushes
// the body so far (fdatasync) while this thread goes on writing: neither
// the receive loop nor the writes wait for the disk. The commit's flush
// still makes the whole body durable and reports any failure; these only
// leave it little to do.
void note_written(StoreWorker* w, const StoreJob& j) {
  const Sink* s = j.sink;
  const int fd = s->fd;
  if (fd < 0 || s->through || j.len == 0) return;
  Unflushed* u = unflushed_of(&w->writeback, s, fd);
  const std::uint64_t end = j.offset + j.len;
  if (u->lo == u->hi) {
    u->lo = j.offset;
    u->hi = end;
  } else {
    if (j.offset < u->lo) u->lo = j.offset;
    if (end > u->hi) u->hi = end;
  }
  if (u->hi - u->lo < kWritebackChunk) return;
  if (sync_file_range(fd, static_cast<off_t>(u->lo), static_cast<off_t>(u->hi - u->lo), SYNC_FILE_RANGE_WRITE) == 0) {
    g_writebacks.fetch_add(1);
  }
  u->unsynced += u->hi - u->lo;
  u->lo = u->hi = 0;
  if (u->unsynced >= kSyncSpan && offer_flush(w, j, fd)) u->unsynced = 0;
}

// A committed body is tracked no more.
void forget_written(Writeback* wb, const Sink* s) {
  for (Unflushed& u : wb->body) {
    if (u.sink == s) u = Unflushed{};
  }
}

// A commit flushes first, the long part, and renames only if the receive
// loop still wants it: a landing during the flush leaves the temporary for
// the landing to remove (a body written through has no temporary: its
// commit flushes what it can). The error of a failed flush is this one's to
// report (a second flush may not see it again); the caller removes the
// temporary then.
int run_commit(StoreWorker* w, Sink* s) {
  pthread_mutex_lock(&w->lock);
  await_flush(w, nullptr, s);
  pthread_mutex_unlock(&w->lock);
  if (s->fd >= 0 && !s->through && fsync(s->fd) != 0) return errno;
  if (stopping(w)) return ECANCELED;
  return commit_sink(s);
}

bool stop_asked(void* w) { return stopping(static_cast<StoreWorker*>(w)); }

// A tree's body is not renamed into place but unpacked from its temporary,
// which the receive loop removes after; a landing stops it between entries.
int run_unpack(StoreWorker* w, const StoreJob& j) {
  // The temporary was opened for writing only: it is read through a
  // descriptor of its own.
  const int fd = openat(j.sink->dir_fd, j.sink->temp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  TreeUnpackJob job = j.unpack;
  job.part_fd = fd;
  job.stop = stop_asked;
  job.stop_arg = w;
  const int e = unpack_tree(job, j.tally);
  close(fd);
  return e;
}

int run_job(StoreWorker* w, const StoreJob& j) {
  if (const StoreHold hold = g_hold.load(); hold != nullptr) hold(j.kind);
  if (j.kind == StoreKind::kUnpack) {
    // The tree's flushes so far end before it is read back; the syncfs of
    // the unpack makes it durable.
    forget_written(&w->writeback, j.sink);
    pthread_mutex_lock(&w->lock);
    await_flush(w, nullptr, j.sink);
    pthread_mutex_unlock(&w->lock);
    return run_unpack(w, j);
  }
  if (j.kind == StoreKind::kDigest) return resume_digest_prefix(j.sink->fd, j.len, j.digest);
  if (j.kind == StoreKind::kKeep) return run_keep(j.keep);
  if (j.kind == StoreKind::kCommit) {
    forget_written(&w->writeback, j.sink);
    return run_commit(w, j.sink);
  }
  const int e = write_sink(j.sink, j.data, j.len, j.offset);
  if (e == 0) note_written(w, j);
  return e;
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

// Flushes the file open at fd through a description of its own: the
// system reports a failed write-back once to each open description, so the
// commit's flush, on the body's own descriptor, still sees any failure this
// one met. True when it flushed.
bool flush_apart(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = open(path, O_RDONLY | O_CLOEXEC);
  if (own < 0) return false;
  const bool flushed = fdatasync(own) == 0;
  close(own);
  return flushed;
}

// The flusher's thread: system calls only, never the library. Its result
// is not reported: the commit's flush sees any failure again.
void* flusher_main(void* arg) {
  auto* w = static_cast<StoreWorker*>(arg);
  pthread_mutex_lock(&w->lock);
  for (;;) {
    while (!w->stop && w->flush_fd < 0) pthread_cond_wait(&w->flush_work, &w->lock);
    if (w->stop) break;
    const int fd = w->flush_fd;
    pthread_mutex_unlock(&w->lock);
    const bool flushed = flush_apart(fd);
    pthread_mutex_lock(&w->lock);
    if (flushed) g_syncs.fetch_add(1);
    w->flush_fd = -1;
    w->flush_owner = nullptr;
    w->flush_sink = nullptr;
    pthread_cond_broadcast(&w->settled);
  }
  pthread_mutex_unlock(&w->lock);
  return nullptr;
}

// Starts the threads with every signal blocked in them: signals are the
// receive loop's. Without a flusher the bodies are flushed at commit only.
int start(StoreWorker* w) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int e = pthread_create(&w->thread, nullptr, worker_main, w);
  if (e == 0) w->flusher_started = pthread_create(&w->flusher, nullptr, flusher_main, w) == 0;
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
  pthread_cond_init(&w->flush_work, nullptr);
  w->flush_fd = -1;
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
  await_flush(w, owner, nullptr);
  for (std::uint32_t i = 0; i < w->done_count; ++i) {
    if (w->done[i].owner == owner) w->done[i].owner = nullptr;
  }
  leave(w);
}

void store_stop(StoreWorker* w) {
  enter(w);
  const bool join = w->started;
  const bool join_flusher = w->flusher_started;
  // The thread ends after the job it runs, if any: nothing queued runs; the
  // flusher after the flush it runs.
  w->stop = true;
  w->started = false;
  w->flusher_started = false;
  w->done_count = 0;
  w->any_done.store(false);
  w->busy.store(false);
  pthread_cond_signal(&w->work);
  pthread_cond_signal(&w->flush_work);
  pthread_mutex_unlock(&w->lock);
  if (join) pthread_join(w->thread, nullptr);
  if (join_flusher) pthread_join(w->flusher, nullptr);
  // A flush asked for and not begun is not run: none is under way now.
  w->flush_fd = -1;
  w->flush_owner = nullptr;
  w->flush_sink = nullptr;
  pfm__enable_faults();
}

void store_destroy(StoreWorker* w) {
  if (w == nullptr) return;
  store_stop(w);
  pfm__inhibit_faults();
  pthread_cond_destroy(&w->flush_work);
  pthread_cond_destroy(&w->settled);
  pthread_cond_destroy(&w->work);
  pthread_mutex_destroy(&w->lock);
  std::free(w->jobs);
  std::free(w->done);
  std::free(w);
  pfm__enable_faults();
}

std::uint64_t store_writebacks() { return g_writebacks.load(); }
std::uint64_t store_syncs() { return g_syncs.load(); }

void store_set_hold(StoreHold hold) { g_hold.store(hold); }

}  // namespace corvane::transfer
