// Progress of the work under way, for a caller's periodic report. The engine
// only updates the counters; the caller's printer, run from the interval
// alarm once a second, reads them. Lock-free atomics only.
#ifndef CORVANE_TRANSFER_PROGRESS_H
#define CORVANE_TRANSFER_PROGRESS_H

#include <atomic>
#include <cstdint>

namespace corvane::transfer {

struct Progress {
  std::atomic<std::uint64_t> done{0};   // body bytes known arrived (or taken in)
  std::atomic<std::uint64_t> total{0};  // body bytes announced
  std::atomic<std::uint32_t> extra{0};  // resends (sender) or duplicates (listener)
  std::atomic<std::uint32_t> active{0};  // transfers under way (listener)
  std::atomic<std::int64_t> start_ns{0};
  std::atomic<bool> running{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "progress is read from a signal handler");

// A printer, run from the interval alarm: async-signal-safe work only.
using ProgressPrinter = void (*)(const Progress& p, std::int64_t now_ns);

// The process's one progress record.
Progress& progress();

// Starts the once-a-second report through printer (null: none).
void progress_begin(ProgressPrinter printer, std::uint64_t total);
// Stops it; safe to repeat and from a fault landing.
void progress_end();

}  // namespace corvane::transfer

#endif
