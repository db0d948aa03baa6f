// The listener's disk work, off its receive path: one worker thread writes
// body bytes into sinks and commits them (flush, rename), so that no
// activity's acknowledgements wait behind anyone's writes or fsync. The
// thread makes system calls only (through write_sink and commit_sink) and
// never calls into the library; the receive loop hands it jobs and collects
// what it finished.
//
// Everything a job points at (the sink, the bytes) belongs to the caller and
// must stay as it is until the job is done, settled or the worker stopped.
// Plain data in one heap record: a fault landing stops it (store_stop)
// whatever it was doing. The functions run on the receive loop's thread;
// those that take the lock do so with faults held off, so that a landing
// never finds it held.
#ifndef CORVANE_TRANSFER_STORE_WORKER_H
#define CORVANE_TRANSFER_STORE_WORKER_H

#include <cstddef>
#include <cstdint>

#include "transfer/body_digest.h"
#include "transfer/resume_store.h"
#include "transfer/sink.h"
#include "transfer/tree_unpack.h"

namespace corvane::transfer {

enum class StoreKind : std::uint8_t {
  kWrite,   // write_sink(sink, data, len, offset)
  kCommit,  // commit_sink(sink)
  kUnpack,  // unpack_tree(unpack, tally): a tree's stream, in the sink's temporary, into its directory
  kDigest,  // resume_digest_prefix(sink's descriptor, len, digest): a resumed body's stored prefix
  kKeep,    // run_keep(keep): an abandoned body's prefix kept for resuming
};

struct StoreJob {
  const void* owner;  // the caller's tag: settle and completions name it
  std::uint32_t slot;  // the caller's, given back with the completion
  StoreKind kind;
  Sink* sink;
  const unsigned char* data;
  std::size_t len;
  std::uint64_t offset;
  BodyDigest* digest = nullptr;   // kDigest: fed the prefix
  ResumeKeepJob* keep = nullptr;  // kKeep
  TreeUnpackJob unpack{};         // kUnpack
  TreeTally* tally = nullptr;
};

struct StoreDone {
  const void* owner;
  std::uint32_t slot;
  StoreKind kind;
  int err;  // 0 or errno
};

struct StoreWorker;

// A worker for at most `capacity` jobs queued or finished and not yet
// collected at once; null when there is no memory. The thread starts with
// the first job.
StoreWorker* store_create(std::uint32_t capacity);
// Queues a job; 0, or ENOBUFS when capacity jobs are outstanding, or the
// error that kept the thread from starting.
int store_push(StoreWorker* w, const StoreJob& j);
// Whether finished jobs wait to be collected: cheap, no lock.
bool store_any_done(const StoreWorker* w);
// Whether jobs are queued, running or waiting to be collected.
bool store_busy(const StoreWorker* w);
// Moves up to max finished jobs into out, in the order they finished;
// returns how many.
std::uint32_t store_collect(StoreWorker* w, StoreDone* out, std::uint32_t max);
// Forgets every job of owner: the queued ones are dropped, a running one is
// waited for, finished ones are not reported. Afterwards nothing of owner's
// is touched again.
void store_settle(StoreWorker* w, const void* owner);
// Drops every queued job, waits for the running one and ends the thread.
// Safe to repeat, and from a fault landing.
void store_stop(StoreWorker* w);
// Stops the worker and frees it; null is fine.
void store_destroy(StoreWorker* w);

// Write-backs the workers of this process have started: each time a body
// stored in a file (not one written through) has had kWritebackChunk bytes
// written since its last, the worker asks the system to start writing them
// to the disk; and flushes (fdatasync) of a body so far, one each
// kSyncSpan bytes whose write-back began: so that the commit's flush finds
// little left.
inline constexpr std::uint64_t kWritebackChunk = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kSyncSpan = std::uint64_t{32} << 20;
std::uint64_t store_writebacks();
std::uint64_t store_syncs();

// A seam for tests: when set, the worker calls it (on its own thread)
// before each job it runs. Null: none.
using StoreHold = void (*)(StoreKind kind);
void store_set_hold(StoreHold hold);

}  // namespace corvane::transfer

#endif
